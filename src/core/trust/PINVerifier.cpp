/*
 * Derives a salted digest from a PIN, checks typed PINs against it and stores it as JSON. Both
 * make and matches normalise the PIN before calling derive, which hashes its text as given, so a
 * direct caller of derive must normalise for itself. Salt and iteration count are kept beside the
 * hash because the same digest can only be derived again with both.
 */
#include "core/trust/PINVerifier.hpp"

#include <stdexcept>

#include "core/platform/Crypto.hpp"
#include "core/trust/ConnectionPIN.hpp"
#include "core/trust/JSONValues.hpp"

namespace kelpo {

PINVerifier PINVerifier::make(std::string_view pin, int64_t iterations) {
    Bytes salt = randomBytes(16);
    Bytes hash = derive(ConnectionPIN::normalized(pin), salt, iterations);
    return PINVerifier(std::move(salt), iterations, std::move(hash));
}

Bytes PINVerifier::derive(std::string_view text, ByteView salt, int64_t iterations) {
    // Guards the narrowing cast below: 2^32 would otherwise become 0 iterations.
    if (iterations < minIterations || iterations > maxIterations)
        throw std::invalid_argument("PIN verifier iteration count out of range");
    Bytes password = bytesOf(text);
    Bytes out = crypto::pbkdf2SHA256(password, salt, static_cast<uint32_t>(iterations), 32);
    wipe(password);
    return out;
}

bool PINVerifier::matches(std::string_view pin) const {
    // A default-built verifier has 0 iterations and therefore matches no PIN.
    if (iterations < minIterations || iterations > maxIterations) return false;
    try {
        Bytes derived = derive(ConnectionPIN::normalized(pin), salt, iterations);
        return constantTimeEqual(derived, hash);
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
// Generic over the JSON type, but member order survives only with ordered_json, which both callers
// pass.
template <class Json>
void write(Json& out, const PINVerifier& verifier) {
    out = Json::object();
    out["salt"] = base64(verifier.salt);
    out["iterations"] = verifier.iterations;
    out["hash"] = base64(verifier.hash);
}

template <class Json>
void read(const Json& in, PINVerifier& verifier) {
    auto bytes = [&](const char* key) {
        if (!in.is_object() || !in.contains(key) || !in.at(key).is_string())
            json::fail(std::string("\"") + key + "\" missing or not a string");
        auto decoded = fromBase64(in.at(key).template get<std::string>());
        if (!decoded) json::fail(std::string("\"") + key + "\" is not base64");
        return *decoded;
    };
    PINVerifier read;
    read.salt = bytes("salt");
    if (!in.contains("iterations") || !in.at("iterations").is_number_integer())
        json::fail("\"iterations\" missing or not an integer");
    // An unsigned value above INT64_MAX would wrap to a negative number in the signed read below.
    if (in.at("iterations").is_number_unsigned() &&
        in.at("iterations").template get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        json::fail("\"iterations\" out of range");
    // The range 1 to 2^32-1 is not checked here. A record with 0 iterations reads without error,
    // and matches then returns false for it.
    read.iterations = in.at("iterations").template get<int64_t>();
    read.hash = bytes("hash");
    // Assigned last, so a failed read leaves the caller's verifier unchanged.
    verifier = std::move(read);
}
}  // namespace

void to_json(nlohmann::ordered_json& out, const PINVerifier& verifier) { write(out, verifier); }

std::string PINVerifier::encodedJSON() const {
    nlohmann::ordered_json out;
    write(out, *this);
    return out.dump();
}
void from_json(const nlohmann::json& in, PINVerifier& verifier) { read(in, verifier); }
void from_json(const nlohmann::ordered_json& in, PINVerifier& verifier) { read(in, verifier); }

}  // namespace kelpo
