/*
 * Runs the viewer's side of an email approval: checks the document locally, logs in to the relay
 * with it, verifies the host's card, sends the proof and waits for the host's answer. Errors
 * raised after the login are held until the watchdog has ended and the connection is closed, then
 * thrown in mapped form. A requested stop takes precedence over them and over a success.
 */
#include "core/account/EmailApprovalRequester.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/account/AccountError.hpp"
#include "core/account/EmailApproval.hpp"
#include "core/account/EmailApprovalProof.hpp"
#include "core/account/HostCard.hpp"
#include "core/connection/ConnectionWatchdog.hpp"
#include "core/connection/Errors.hpp"
#include "core/platform/Text.hpp"

namespace kelpo::EmailApprovalRequester {

namespace {

// The four-iterator form also compares lengths, so a shorter value never matches as a prefix.
bool sameBytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The error `run` throws for one raised after the login.
std::exception_ptr mapped(std::exception_ptr error, const std::string& name) {
    // Rethrowing lets the catch clauses sort the error by type. An AccountError already carries
    // its final text, such as a refusal by the host or by checkKnown, and passes unchanged.
    try {
        std::rethrow_exception(error);
    } catch (const AccountError&) {
        return error;
    } catch (const DVError& failure) {
        if (failure.kind() == DVError::Kind::rejected) {
            // The relay's reason is the whole text, unless nothing of it would show.
            const std::string& reason = failure.detail();
            return std::make_exception_ptr(
                AccountError::server(0, isBlank(reason) ? name + " could not be reached: rejected" : reason));
        }
        return std::make_exception_ptr(AccountError::server(0, name + " could not be reached: " + failure.what()));
    } catch (const std::exception& failure) {
        return std::make_exception_ptr(AccountError::server(0, name + " could not be reached: " + failure.what()));
    } catch (...) {
        return std::make_exception_ptr(AccountError::server(0, name + " could not be reached"));
    }
}

}  // namespace

KnownHost run(const AccountComputer& computer, const std::string& document, const DeviceIdentity& identity,
              const KnownHost::List& knownHosts, const RelayEndpoint& relay, const Options& options,
              std::stop_token stop) {
    const std::string name = sanitizedName(computer.name);
    auto fingerprint = fromHex(computer.fingerprint);
    if (!fingerprint || fingerprint->size() != 32) throw AccountError::server(0, "bad computer");
    // parse does not check the signature, which is left to the host. The comparisons below stop a
    // document meant for another computer or device before anything is sent.
    EmailApproval approval = EmailApproval::parse(document);
    if (!sameBytes(approval.hostFingerprint, *fingerprint) || !sameBytes(approval.signingKey, identity.signingPublicKey()) ||
        !sameBytes(approval.agreementKey, identity.agreementPublicKey()))
        throw AccountError::tampered();

    // The login carries the 32 fingerprint bytes followed directly by the document text.
    Bytes extra = *fingerprint;
    Bytes documentBytes = bytesOf(document);
    extra.insert(extra.end(), documentBytes.begin(), documentBytes.end());
    if (stop.stop_requested()) throw Cancelled();
    std::shared_ptr<FramedConnection> connection;
    try {
        connection = Relay::connect(relay, identity, RelayRole::emailApproval, extra, options.relayLimits, stop);
    } catch (...) {
        // A failed connect is reported as Cancelled if a stop was requested; otherwise its error
        // leaves unmapped.
        if (stop.stop_requested()) throw Cancelled();
        throw;
    }

    std::jthread watchdog = closeAfter(connection, options.watchdog);
    // If the stop came after connect returned, the callback runs at once in this constructor, so
    // it is not missed. The captured shared_ptr keeps the connection alive for it.
    std::stop_callback closeOnStop(stop, [connection] { connection->close(); });
    std::optional<KnownHost> host;
    std::exception_ptr error;
    try {
        Bytes card = connection->expect(RelayMessage::hostCard);
        Bytes hostAgreementKey = HostCard::verify(card, *fingerprint);
        // Must come before seal, so that no proof goes to a computer whose agreement key differs
        // from the known one.
        checkKnown(knownHosts, *fingerprint, hostAgreementKey);
        Bytes proof = EmailApprovalProof::seal(approval.nonce, identity, hostAgreementKey, *fingerprint);
        connection->send(RelayMessage::emailApprovalProof, proof);
        Bytes result = connection->expect(RelayMessage::pairResult);
        // Acceptance is a first byte of 1; an empty answer counts as a refusal and later bytes are
        // ignored.
        if (result.empty() || result[0] != 1) throw AccountError::server(0, name + " did not accept this device");
        host = KnownHost{name, relay, *fingerprint, hostAgreementKey, std::chrono::system_clock::now(), true,
                         std::nullopt};
    } catch (...) {
        error = mapped(std::current_exception(), name);
    }
    watchdog.request_stop();
    watchdog.join();
    connection->close();
    // Cancelled is thrown even if the host has already accepted, so the host may list this device
    // while the caller gets no KnownHost.
    if (stop.stop_requested()) throw Cancelled();
    if (error) std::rethrow_exception(error);
    // host is set here, because the try block either filled it or left an error that was thrown
    // above.
    return std::move(*host);
}

// A computer not in the list passes, which allows a first contact. Otherwise the first entry with
// this fingerprint decides: the same agreement key returns, a different one throws, and later
// entries are not looked at.
void checkKnown(const KnownHost::List& hosts, ByteView fingerprint, ByteView agreementKey) {
    for (const auto& known : hosts) {
        if (!sameBytes(known.hostFingerprint, fingerprint)) continue;
        if (constantTimeEqual(known.hostAgreementKey, agreementKey)) return;
        throw AccountError::server(0, sanitizedName(known.name) +
                                          " answered with different keys than the ones this device knows: stopped. "
                                          "Forget that computer first if this is intended.");
    }
}

}  // namespace kelpo::EmailApprovalRequester
