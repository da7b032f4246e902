#pragma once
// The check a computer's keys pass before it becomes a known host or a grant is built for it.

#include "core/platform/Bytes.hpp"

namespace kelpo {

/// True when `fingerprint` is exactly 32 bytes and `agreementKey` is a valid P-256 point in the
/// 65-byte uncompressed form. Pure, safe from any thread.
bool hasValidHostKeys(ByteView fingerprint, ByteView agreementKey);

}  // namespace kelpo
