/*
 * Decides on the host whether an email approval lets a device in, and stores the result. admit
 * loads the used approvals once and hands them to decide with an opener bound to the request;
 * files are written after an acceptance, never by decide. That one loaded list serves both the
 * duplicate check and the save, so overlapping admit calls could accept the same approval twice:
 * they must run one after another.
 */
#include "core/account/EmailApprovalDecision.hpp"

#include "core/platform/Log.hpp"
#include "core/platform/Text.hpp"

namespace kelpo {

EmailApprovalDecision::Opener EmailApprovalDecision::opener(const EmailApprovalRequest& request,
                                                            const DeviceIdentity& identity) {
    // The agreement key comes from the verified document, not from the request, so the proof is
    // tied to what the service signed. Turning exceptions into nothing lets decide answer "invalid
    // proof" instead of throwing.
    return [&request, &identity](const EmailApproval& verified) -> std::optional<EmailApprovalProof::Opened> {
        try {
            return EmailApprovalProof::open(request.proof, verified.agreementKey, identity, identity.fingerprint());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
}

EmailApprovalDecision EmailApprovalDecision::decide(const EmailApprovalRequest& request,
                                                    const std::optional<crypto::Ed25519PublicKey>& siteKey,
                                                    ByteView hostFingerprint, bool allowed, bool pinSet,
                                                    const SeenApproval::List& seen, TimePoint now, const Opener& open) {
    if (!allowed) return refuse("email approval is switched off on this computer");
    if (!pinSet) return refuse("no connection PIN is set");
    if (!siteKey) return refuse(SiteKey::missingKeyText());

    // Flooring keeps an approval current until its expiry second begins: with expires 1000, a
    // clock at 999.9 gives 999 and passes, while 1000.0 fails.
    int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    std::optional<EmailApproval> approval;
    try {
        approval = EmailApproval::verify(request.document, *siteKey, hostFingerprint, request.signingKey, seconds);
    } catch (const EmailApproval::Failure& failure) {
        return refuse(failure.description());
    }

    // Both list checks use the live entries, so what live() leaves out neither blocks a request
    // nor counts toward the limit. The duplicate check runs first, so a reused approval is named
    // as such even when the list is full.
    SeenApproval::List live = SeenApproval::live(seen, now);
    if (SeenApproval::contains(live, approval->nonceHex())) return refuse("this approval was already used");
    if (live.size() >= SeenApproval::maxLive) return refuse("too many recent approvals, try again in a few minutes");

    // Calling an empty std::function would throw; here a missing opener ends in a refusal.
    auto opened = open ? open(*approval) : std::nullopt;
    if (!opened || !constantTimeEqual(opened->signingKey, approval->signingKey) ||
        !constantTimeEqual(opened->nonce, approval->nonce))
        return refuse("invalid proof");

    // The name is read in its own statement because accept moves the approval away and argument
    // evaluation order is not fixed.
    std::string name = approvalName(approval->device);
    return accept(std::move(*approval), std::move(name));
}

EmailApprovalDecision EmailApprovalDecision::admit(const EmailApprovalRequest& request, const DeviceIdentity& identity,
                                                   const std::optional<crypto::Ed25519PublicKey>& siteKey, bool allowed,
                                                   bool pinSet, TimePoint now, const JSONListFile<SeenApproval>& used,
                                                   const JSONListFile<AuthorizedViewer>& viewers) {
    SeenApproval::List seen = used.load();
    EmailApprovalDecision decision =
        decide(request, siteKey, identity.fingerprint(), allowed, pinSet, seen, now, opener(request, identity));
    if (!decision.accepted()) return decision;

    const EmailApproval& approval = *decision.approval;
    try {
        used.save(SeenApproval::recording(seen, approval, now));
    } catch (const std::exception& error) {
        logDiagnostic(std::string("email approval: the used approvals could not be stored: ") + error.what());
        return refuse("this computer could not record the approval");
    }
    // A failure from here on leaves the approval recorded as used, so a retry with the same
    // document is refused while that entry is live. Loading inside the try turns a failed read
    // into a refusal too.
    try {
        viewers.save(AuthorizedViewer::addingEmailApproved(viewers.load(), decision.text, approval.agreementKey,
                                                           crypto::sha256(approval.signingKey)));
    } catch (const std::exception& error) {
        logDiagnostic(std::string("email approval: the authorized viewers could not be stored: ") + error.what());
        return refuse("this computer could not add the device");
    }
    return decision;
}

}  // namespace kelpo
