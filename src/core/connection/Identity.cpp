#include "core/connection/Identity.hpp"

#include <nlohmann/json.hpp>

#include "core/platform/SecureFile.hpp"

namespace kelpo {

namespace {

using Json = nlohmann::ordered_json;

// Wipes the key members of a parsed or built JSON object when it goes out of scope.
struct JsonScrubber {
    Json& json;
    ~JsonScrubber() {
        if (!json.is_object()) return;
        for (const char* member : {"signing", "agreement"}) {
            auto it = json.find(member);
            if (it != json.end() && it->is_string()) wipe(it->get_ref<std::string&>());
        }
    }
};

crypto::P256PrivateKey storedKey(const Json& json, const char* member) {
    auto it = json.find(member);
    if (it == json.end() || !it->is_string()) {
        throw IdentityError(std::string("identity.json: member \"") + member + "\" is missing or not text");
    }
    std::optional<Bytes> raw = fromBase64(it->get_ref<const std::string&>());
    if (!raw) throw IdentityError(std::string("identity.json: member \"") + member + "\" is not base64");
    try {
        crypto::P256PrivateKey key = crypto::P256PrivateKey::fromRaw(*raw);
        wipe(*raw);
        return key;
    } catch (const CryptoError&) {
        wipe(*raw);
        throw IdentityError(std::string("identity.json: member \"") + member + "\" is not a P-256 private key");
    }
}

std::shared_ptr<const DeviceIdentity> decode(Bytes& text) {
    Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    wipe(text);
    JsonScrubber scrub{json};
    if (json.is_discarded() || !json.is_object()) throw IdentityError("identity.json is not a JSON object");
    auto kind = json.find("kind");
    if (kind == json.end() || !kind->is_string()) throw IdentityError("identity.json: member \"kind\" is missing or not text");
    // Only the exact word selects the enclave kind; anything else is read as software keys.
    if (kind->get_ref<const std::string&>() == "enclave") {
        throw IdentityError("identity.json holds Secure Enclave keys, which cannot be used on this computer");
    }
    crypto::P256PrivateKey signing = storedKey(json, "signing");
    crypto::P256PrivateKey agreement = storedKey(json, "agreement");
    return std::make_shared<const DeviceIdentity>(std::move(signing), std::move(agreement));
}

Bytes encode(const DeviceIdentity& identity) {
    Json json = Json::object();
    JsonScrubber scrub{json};
    json["kind"] = "software";
    {
        Bytes raw = identity.signingKey().rawRepresentation();
        json["signing"] = base64(raw);
        wipe(raw);
    }
    {
        Bytes raw = identity.agreementKey().rawRepresentation();
        json["agreement"] = base64(raw);
        wipe(raw);
    }
    std::string text = json.dump();
    Bytes out = bytesOf(text);
    wipe(text);
    return out;
}

}  // namespace

DeviceIdentity::DeviceIdentity(crypto::P256PrivateKey signingKey, crypto::P256PrivateKey agreementKey)
    : signingKey_(std::move(signingKey)), agreementKey_(std::move(agreementKey)) {}

std::shared_ptr<const DeviceIdentity> DeviceIdentity::loadOrCreate(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / fileName;
    // A second round is needed only when another process creates the file between our read and write,
    // and a third only if it is then removed again at once.
    for (int round = 0; round < 3; ++round) {
        if (std::optional<Bytes> text = SecureFile::readIfPresent(path)) return decode(*text);

        auto identity = std::make_shared<const DeviceIdentity>(crypto::P256PrivateKey::generate(),
                                                               crypto::P256PrivateKey::generate());
        Bytes text = encode(*identity);
        bool created = false;
        try {
            created = SecureFile::writeIfAbsent(text, path);
        } catch (...) {
            wipe(text);
            throw;
        }
        wipe(text);
        if (created) return identity;
        // Another process stored its identity first: use that one, so that every process shares the keys on disk.
    }
    throw IdentityError("identity.json keeps appearing and disappearing");
}

Bytes DeviceIdentity::sign(ByteView message) const { return signingKey_.signDER(message); }

crypto::HpkeSender DeviceIdentity::hpkeSender(ByteView recipientAgreementKey, ByteView info) const {
    return crypto::HpkeSender(recipientAgreementKey, info, agreementKey_);
}

Bytes DeviceIdentity::fingerprint() const { return crypto::sha256(signingKey_.publicKey()); }

}  // namespace kelpo
