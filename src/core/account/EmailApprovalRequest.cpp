/*
 * Converts an approval request between its wire bytes and its fields; decode and payload must keep
 * the same field order.
 */
#include "core/account/EmailApprovalRequest.hpp"

#include <stdexcept>

#include "core/account/EmailApproval.hpp"
#include "core/connection/Protocol.hpp"
#include "core/platform/Crypto.hpp"
#include "core/platform/Text.hpp"

namespace kelpo {

EmailApprovalRequest EmailApprovalRequest::decode(ByteView payload) {
    ByteReader reader(payload);
    EmailApprovalRequest request;
    request.id = reader.take(16);
    request.signingKey = reader.take(65);
    uint16_t length = reader.u16();
    // Rejected before the document is read. The limit counts wire bytes; each U+FFFD put in takes
    // three, so the decoded text can be longer than length.
    if (length > EmailApproval::maxDocument) throw ProtocolError::truncated();
    request.document = decodeUTF8Lossy(reader.take(length));
    request.proof = reader.rest();
    return request;
}

Bytes EmailApprovalRequest::payload() const {
    // Also keeps the cast to 16 bits below lossless.
    if (document.size() > EmailApproval::maxDocument) throw std::length_error("approval document too long");
    ByteWriter writer;
    writer.bytes(id).bytes(signingKey).u16(static_cast<uint16_t>(document.size())).bytes(bytesOf(document)).bytes(proof);
    return std::move(writer.data);
}

std::string EmailApprovalRequest::deviceKey() const { return shortFingerprint(crypto::sha256(signingKey)); }

}  // namespace kelpo
