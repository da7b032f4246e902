#pragma once
// Host side: asking the relay which host features it supports, and reading its answer from the
// payload of authOK (102). Pure functions, safe from any thread.

#include <cstdint>

#include "core/platform/Bytes.hpp"

namespace kelpo::RelayFeatures {

/// The extra data of a host's relay login that asks for the feature flags: "KP1 features".
const Bytes& ask();

inline constexpr uint32_t invitations = 1;
inline constexpr uint32_t emailApproval = 2;

/// The first 4 bytes of the authOK payload, big-endian; 0 when shorter.
uint32_t flags(ByteView authOK);
bool supportsInvitations(ByteView authOK);
bool supportsEmailApproval(ByteView authOK);

}  // namespace kelpo::RelayFeatures
