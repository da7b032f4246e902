#pragma once
// The host's stored form of its connection PIN: a salted PBKDF2-HMAC-SHA256 digest of the normalised
// PIN. A value; every operation is safe from any thread, and creating or checking one blocks for the
// whole derivation.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/platform/Bytes.hpp"

namespace kelpo {

struct PINVerifier {
    /// Iteration counts outside this range are refused: stored verifiers carry an unsigned 32-bit count.
    static constexpr int64_t minIterations = 1;
    static constexpr int64_t maxIterations = 4'294'967'295;

    Bytes salt;
    int64_t iterations = 0;
    Bytes hash;

    PINVerifier() = default;
    PINVerifier(Bytes salt_, int64_t iterations_, Bytes hash_)
        : salt(std::move(salt_)), iterations(iterations_), hash(std::move(hash_)) {}

    /// A verifier of the normalised PIN with 16 fresh random bytes of salt. Throws std::invalid_argument
    /// for an iteration count outside 1...2^32-1, CryptoError when the derivation fails.
    static PINVerifier make(std::string_view pin, int64_t iterations);
    /// The 32-byte PBKDF2-HMAC-SHA256 of the text's UTF-8 bytes as given (not normalised). Throws like make.
    static Bytes derive(std::string_view text, ByteView salt, int64_t iterations);
    /// Whether the typed PIN, normalised, is the stored one (constant-time comparison). False for an
    /// out-of-range iteration count or a failed derivation.
    bool matches(std::string_view pin) const;

    /// The compact JSON text of the record, members in the order "salt", "iterations", "hash".
    std::string encodedJSON() const;

    bool operator==(const PINVerifier&) const = default;
};

/// {"salt": base64, "iterations": integer, "hash": base64}, written in that order (only an ordered
/// JSON value keeps it, so there is no writer into nlohmann::json); reading requires all three with
/// those kinds and checks no lengths (throws nlohmann::json::exception).
void to_json(nlohmann::ordered_json& out, const PINVerifier& verifier);
void from_json(const nlohmann::json& in, PINVerifier& verifier);
void from_json(const nlohmann::ordered_json& in, PINVerifier& verifier);

}  // namespace kelpo
