#include "core/trust/RelayFeatures.hpp"

namespace kelpo::RelayFeatures {

const Bytes& ask() {
    // Never destroyed: a connection may still ask while exit handlers run.
    static const Bytes* const bytes = new Bytes(bytesOf("KP1 features"));
    return *bytes;
}

uint32_t flags(ByteView authOK) {
    if (authOK.size() < 4) return 0;
    return (uint32_t{authOK[0]} << 24) | (uint32_t{authOK[1]} << 16) | (uint32_t{authOK[2]} << 8) | authOK[3];
}

bool supportsInvitations(ByteView authOK) { return (flags(authOK) & invitations) != 0; }
bool supportsEmailApproval(ByteView authOK) { return (flags(authOK) & emailApproval) != 0; }

}  // namespace kelpo::RelayFeatures
