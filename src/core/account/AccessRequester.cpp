/*
 * Asks for access to a host through another device and follows the request by polling until it
 * ends. One loop maps the service's status to an action: an offer is checked, answered with the
 * nonce and shown as a code, and an approval becomes a host record. The host key taken from the
 * offer is remembered and ties the two together. Each report waits for the main thread, so polling
 * stands still while a step runs.
 */
#include "core/account/AccessRequester.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/account/AccessCode.hpp"
#include "core/account/AccountWaits.hpp"
#include "core/connection/Identity.hpp"
#include "core/platform/Crypto.hpp"
#include "core/platform/Text.hpp"

namespace kelpo::AccessRequester {
namespace {

/// Runs `step` on the main thread with `value` and waits until it has returned, or until `stop`.
void reportOnMain(const MainExecutor& main, const std::function<void(const Step&)>& step, Step value,
                  std::stop_token stop) {
    struct Handoff {
        std::mutex mutex;
        std::condition_variable_any done;
        bool delivered = false;
        bool abandoned = false;
    };
    // Shared ownership keeps the mutex and flags alive for the queued task even when the waiting
    // thread has already left.
    auto handoff = std::make_shared<Handoff>();
    main([handoff, step, value = std::move(value)] {
        {
            // The lock is released before the step runs, so a stop can still wake the waiting
            // thread meanwhile.
            std::lock_guard lock(handoff->mutex);
            if (handoff->abandoned) return;  // the run has gone: `step` may be gone with it
        }
        step(value);
        std::lock_guard lock(handoff->mutex);
        handoff->delivered = true;
        handoff->done.notify_all();
    });
    std::unique_lock lock(handoff->mutex);
    // The wait returns the state of the flag, so a step that was delivered counts as done even if
    // a stop arrives at the same moment.
    if (!handoff->done.wait(lock, stop, [&] { return handoff->delivered; })) {
        handoff->abandoned = true;
        throwCancelled();
    }
}

}  // namespace

void run(const AccountComputer& computer, AccountClient& client, const DeviceIdentity& identity,
         const std::function<void(const Step&)>& step, const MainExecutor& main, std::stop_token stop,
         const Options& options) {
    std::optional<Bytes> hostFingerprint = fromHex(computer.fingerprint);
    if (!hostFingerprint) throw AccountError::server(0, "bad computer");
    // The nonce stays on this device until a valid offer has come. Until then the service holds
    // only the commitment.
    Bytes nonce = randomBytes(16);
    Bytes commitment = AccessCode::commitment(nonce, identity.signingPublicKey(), identity.agreementPublicKey());
    std::string id = client.createRequest(*hostFingerprint, commitment, stop);
    reportOnMain(main, step, WaitingForApprover{}, stop);

    // Set once an offer has been accepted. It also marks that the nonce was revealed, so later
    // polls do not repeat that step.
    std::optional<Bytes> takenKey;
    for (;;) {
        if (stop.stop_requested()) throwCancelled();
        AccessRequest request = client.request(id, stop);
        const std::string& status = request.status;
        if (status == "denied") throw AccountError::denied();
        if (status == "expired") throw AccountError::expired();
        if (status == "approved") {
            // An approval with no accepted offer before it means that no code was ever shown for
            // comparison, so it is refused.
            if (!takenKey) throw AccountError::tampered();
            std::optional<Bytes> key = request.hostAgreementKey ? fromBase64(*request.hostAgreementKey) : std::nullopt;
            // The key to be stored must be the one that went into the code. A key swapped after
            // the comparison ends the run here.
            if (!key || !constantTimeEqual(*key, *takenKey)) throw AccountError::tampered();
            KnownHost host;
            host.name = sanitizedName(computer.name);
            host.relay = options.relay();
            host.hostFingerprint = *hostFingerprint;
            host.hostAgreementKey = *key;
            host.paired = std::chrono::system_clock::now();
            reportOnMain(main, step, Approved{std::move(host)}, stop);
            return;
        }
        // Polling may first see the request as "revealed", so that status is handled like
        // "offered" as long as no key was taken.
        if ((status == "offered" || status == "revealed") && !takenKey) {
            std::optional<Bytes> key = request.hostAgreementKey ? fromBase64(*request.hostAgreementKey) : std::nullopt;
            // The key and the approver's nonce are both checked before the reveal, so a malformed
            // offer never gets this device's nonce.
            if (!key || key->size() != 65 || !crypto::isValidP256PublicKey(*key)) throw AccountError::tampered();
            std::optional<Bytes> approverNonce = request.approverNonce ? fromBase64(*request.approverNonce) : std::nullopt;
            if (!approverNonce || approverNonce->size() != 16) throw AccountError::tampered();
            client.call("POST", AccountClient::objectPath("access-requests", id, "reveal"),
                        {{"requester_nonce", base64(nonce)}}, true, stop);
            // Takes the same values in the same order as the approver's side, so an altered key or
            // nonce shows up as differing codes.
            std::string code = AccessCode::sas(nonce, *approverNonce, identity.signingPublicKey(),
                                               identity.agreementPublicKey(), *hostFingerprint, *key);
            takenKey = std::move(key);
            reportOnMain(main, step, Confirm{code, request.approverName.value_or("your other device")}, stop);
        }
        pause(options.pollInterval, stop);
    }
}

}  // namespace kelpo::AccessRequester
