#pragma once
// What the relay hands a host in an email-approval request (130), and the value the host decides on:
// id (16) ‖ viewer signing key (65) ‖ u16 big-endian document length (at most 2048) ‖ document ‖ proof.

#include <string>

#include "core/platform/Bytes.hpp"

namespace kelpo {

struct EmailApprovalRequest {
    /// The relay's opaque identifier of this request (16 bytes).
    Bytes id;
    /// The requesting viewer's signing public key, as the relay authenticated it (65 bytes).
    Bytes signingKey;
    /// The approval document's text.
    std::string document;
    /// The viewer's approval proof (may be empty).
    Bytes proof;

    bool operator==(const EmailApprovalRequest&) const = default;

    /// Reads a 130 payload front to back; the document is decoded as UTF-8 with U+FFFD for invalid
    /// sequences. Throws ProtocolError::truncated for a short payload or a length above 2048.
    static EmailApprovalRequest decode(ByteView payload);
    /// The same layout, written. Throws std::length_error for a document over 2048 bytes, which no
    /// reader accepts.
    Bytes payload() const;
    /// The first 6 bytes of SHA-256 of signingKey as 12 lower-case hex digits.
    std::string deviceKey() const;
};

}  // namespace kelpo
