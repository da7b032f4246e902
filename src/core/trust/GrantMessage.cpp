/*
 * Lays a grant out as two keys and a name without length fields, so decode relies on fixed
 * offsets: bytes 0 to 64, 65 to 129, and the rest as name. The result message is a status byte
 * followed by its reason.
 */
#include "core/trust/GrantMessage.hpp"

#include "core/connection/Protocol.hpp"
#include "core/platform/Text.hpp"

namespace kelpo {

namespace {
constexpr size_t keyLength = 65;
constexpr size_t maxNameBytes = 64;
}  // namespace

Bytes GrantMessage::encoded() const {
    Bytes cleaned = bytesOf(approvalName(name));
    ByteWriter w;
    // Key lengths are not checked here; a key of another length than 65 would shift what decode
    // reads after it.
    w.reserve(signingKey.size() + agreementKey.size() + cleaned.size()).bytes(signingKey).bytes(agreementKey).bytes(cleaned);
    return frameMessage(grant, w.data);
}

std::optional<GrantMessage> GrantMessage::decode(ByteView payload) {
    if (payload.size() < 2 * keyLength || payload.size() > 2 * keyLength + maxNameBytes) return std::nullopt;
    auto signing = payload.first(keyLength);
    auto agreement = payload.subspan(keyLength, keyLength);
    // 0x04 marks an uncompressed point. Only this prefix is tested, not whether the point is on
    // the curve.
    if (signing[0] != 0x04 || agreement[0] != 0x04) return std::nullopt;
    return GrantMessage{Bytes(signing.begin(), signing.end()), Bytes(agreement.begin(), agreement.end()),
                        sanitizedName(decodeUTF8Lossy(payload.subspan(2 * keyLength)))};
}

Bytes GrantMessage::encodeResult(bool ok, std::string_view reason) {
    ByteWriter w;
    w.reserve(1 + reason.size()).u8(ok ? 1 : 0).bytes(bytesOf(reason));
    return frameMessage(result, w.data);
}

std::optional<GrantMessage::Result> GrantMessage::decodeResult(ByteView payload) {
    if (payload.empty()) return std::nullopt;
    return Result{payload[0] == 1, decodeUTF8Lossy(payload.subspan(1))};
}

}  // namespace kelpo
