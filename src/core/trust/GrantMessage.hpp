#pragma once
// What an approving device hands to a host for a new device: its two public keys and its name, and the
// codecs of the two inner messages of a grant: the grant itself (60, approving viewer to host) and the
// host's result (61). Both travel sealed inside the end-to-end channel. Pure functions, safe from any
// thread; none throws, failure is the absent result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/Bytes.hpp"

namespace kelpo {

struct GrantMessage {
    /// Inner message numbers.
    static constexpr uint8_t grant = 60;
    static constexpr uint8_t result = 61;

    /// The new device's 65-byte uncompressed P-256 signing public key.
    Bytes signingKey;
    /// Its 65-byte uncompressed P-256 key-agreement public key.
    Bytes agreementKey;
    std::string name;

    bool operator==(const GrantMessage&) const = default;

    /// The framed message 60: both keys as they are, then the name cleaned with approvalName (at most
    /// 64 characters and 64 bytes, whole characters only; "viewer" when nothing is left).
    Bytes encoded() const;

    /// Host side: the grant of a message-60 payload, or nothing unless it has 130 to 194 bytes and both
    /// keys begin with 0x04. The name is read as lossy UTF-8 and cleaned with sanitizedName.
    static std::optional<GrantMessage> decode(ByteView payload);

    struct Result {
        bool ok = false;
        std::string reason;
        bool operator==(const Result&) const = default;
    };
    /// Host side: the framed message 61: 1 for ok else 0, then the reason's bytes unchanged.
    static Bytes encodeResult(bool ok, std::string_view reason);
    /// The result of a message-61 payload; nothing when it is empty. ok only for a first byte of 1;
    /// the reason is the rest as lossy UTF-8.
    static std::optional<Result> decodeResult(ByteView payload);
};

}  // namespace kelpo
