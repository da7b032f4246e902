#pragma once
// Device identities with fixed keys, so the seeds sealed for a host by a viewer still open in every run.

#include "core/connection/Identity.hpp"

namespace kelpo::fuzz {

const DeviceIdentity& hostIdentity();
const DeviceIdentity& viewerIdentity();

}  // namespace kelpo::fuzz
