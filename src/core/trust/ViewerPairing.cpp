#include "core/trust/ViewerPairing.hpp"

#include <exception>

#include "core/connection/Errors.hpp"
#include "core/connection/PairingProof.hpp"
#include "core/connection/Relay.hpp"
#include "core/platform/Text.hpp"

namespace kelpo::ViewerPairing {

namespace {

const KnownHost* firstWithFingerprint(const KnownHost::List& hosts, ByteView fingerprint) {
    for (const auto& host : hosts) {
        if (std::equal(host.hostFingerprint.begin(), host.hostFingerprint.end(), fingerprint.begin(), fingerprint.end()))
            return &host;
    }
    return nullptr;
}

}  // namespace

Bytes loginExtra(const PairingLink& link, std::string_view deviceName, const DeviceIdentity& identity) {
    Bytes proof = PairingProof::seal(link.code, sanitizedName(deviceName), identity, link.hostAgreementKey,
                                     link.hostFingerprint);
    Bytes extra = link.hostFingerprint;
    Bytes token = PairingProof::relayToken(link.code);
    extra.insert(extra.end(), token.begin(), token.end());
    const Bytes& agreement = identity.agreementPublicKey();
    extra.insert(extra.end(), agreement.begin(), agreement.end());
    extra.insert(extra.end(), proof.begin(), proof.end());
    return extra;
}

KnownHost pair(std::string_view linkText, std::string_view deviceName, const DeviceIdentity& identity,
               const JSONListFile<KnownHost>& hosts, std::stop_token stop) {
    PairingLink link = PairingLink::parse(linkText);
    checkNotConflicting(link, hosts.load());
    Bytes extra = loginExtra(link, deviceName, identity);

    auto connection = Relay::connect(link.relay, identity, RelayRole::pairViewer, extra, RelayLimits{}, stop);
    std::stop_callback closeOnStop(stop, [connection] { connection->close(); });
    Bytes result;
    try {
        result = connection->expect(RelayMessage::pairResult);
    } catch (...) {
        connection->close();
        throw;
    }
    if (result.empty() || result[0] != 1) {
        connection->close();
        throw DVError::rejected("the host refused the pairing (expired or already used code?)");
    }

    KnownHost host = KnownHost::fromLink(link);
    std::exception_ptr saveError;
    try {
        KnownHost::List updated{host};
        for (auto& known : hosts.load()) {
            if (known.hostFingerprint != host.hostFingerprint) updated.push_back(std::move(known));
        }
        hosts.save(updated);
    } catch (...) {
        saveError = std::current_exception();
    }
    connection->close();
    if (saveError) std::rethrow_exception(saveError);
    return host;
}

void checkNotConflicting(const PairingLink& link, const KnownHost::List& hosts) {
    const KnownHost* known = firstWithFingerprint(hosts, link.hostFingerprint);
    if (!known) return;
    if (known->hostAgreementKey == link.hostAgreementKey && known->relay.host == link.relay.host &&
        known->relay.port == link.relay.port && known->relay.pin == link.relay.pin)
        return;
    throw DVError::rejected("this link claims to be " + sanitizedName(known->name) +
                            " but with different keys or relay: forget that computer first if this is intended");
}

std::optional<KnownHost> namesake(const PairingLink& link, const KnownHost::List& hosts) {
    return KnownHost::namesake(hosts, link.hostName, link.hostFingerprint);
}

KnownHost::List addingAccountHost(const KnownHost& host, const KnownHost::List& hosts) {
    const KnownHost* known = firstWithFingerprint(hosts, host.hostFingerprint);
    if (!known) {
        KnownHost::List result{host};
        result.insert(result.end(), hosts.begin(), hosts.end());
        return result;
    }
    if (constantTimeEqual(known->hostAgreementKey, host.hostAgreementKey)) return hosts;
    throw DVError::rejected("the account answered with different keys for " + sanitizedName(known->name) +
                            ": the request was stopped. Forget that computer first if this is intended");
}

}  // namespace kelpo::ViewerPairing
