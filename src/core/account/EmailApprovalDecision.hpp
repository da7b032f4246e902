#pragma once
// Host side: the decision on an email-approval request, and the host's handling of an accepted one with
// its lists on disk. `decide` is pure: it checks the host's settings, the document (signature, fields,
// time, host, device), the used approvals and the viewer's proof, and answers accept or refuse.

#include <functional>
#include <optional>
#include <string>

#include "core/account/EmailApproval.hpp"
#include "core/account/EmailApprovalProof.hpp"
#include "core/account/EmailApprovalRequest.hpp"
#include "core/account/SeenApproval.hpp"
#include "core/connection/Identity.hpp"
#include "core/trust/AuthorizedViewer.hpp"
#include "core/trust/JSONListFile.hpp"

namespace kelpo {

struct EmailApprovalDecision {
    enum class Kind { refuse, accept };

    Kind kind = Kind::refuse;
    /// The verified approval, for accept.
    std::optional<EmailApproval> approval;
    /// The refusal text, or for accept the name to list the viewer under.
    std::string text;

    static EmailApprovalDecision refuse(std::string reason) { return {Kind::refuse, std::nullopt, std::move(reason)}; }
    static EmailApprovalDecision accept(EmailApproval approval, std::string name) {
        return {Kind::accept, std::move(approval), std::move(name)};
    }
    bool accepted() const { return kind == Kind::accept; }

    bool operator==(const EmailApprovalDecision&) const = default;

    /// Opens the request's proof for the verified approval: the signing key and nonce sealed in it, or
    /// nothing when it does not open.
    using Opener = std::function<std::optional<EmailApprovalProof::Opened>(const EmailApproval&)>;

    /// The library's opener: EmailApprovalProof::open of the request's proof with the approval's
    /// agreement key, for the host `identity`; every failure gives nothing. It refers to `request` and
    /// `identity`, which must outlive it.
    static Opener opener(const EmailApprovalRequest& request, const DeviceIdentity& identity);

    /// The first failing check refuses, in this order: email approval switched off (`allowed` false),
    /// no connection PIN, no service key, the document (EmailApproval::verify at `now` rounded down to a
    /// whole second; the failure's text), an approval already among the live `seen` entries, 64 live
    /// entries, a proof that does not open or names another signing key or nonce ("invalid proof").
    /// Otherwise accept under approvalName of the document's device name. Changes nothing.
    static EmailApprovalDecision decide(const EmailApprovalRequest& request,
                                        const std::optional<crypto::Ed25519PublicKey>& siteKey,
                                        ByteView hostFingerprint, bool allowed, bool pinSet,
                                        const SeenApproval::List& seen, TimePoint now, const Opener& open);

    /// The host's whole handling of one request: decide against the used approvals in `used` and, on
    /// accept, store the used approvals with this one recorded before the viewer is added to `viewers`
    /// (email-approved, under the accepted name), so no viewer is let in by an approval that is not on
    /// disk as used. When a store fails, the answer is a refusal and the viewer is not let in. Blocking
    /// file I/O; the caller runs one request at a time.
    static EmailApprovalDecision admit(const EmailApprovalRequest& request, const DeviceIdentity& identity,
                                       const std::optional<crypto::Ed25519PublicKey>& siteKey, bool allowed,
                                       bool pinSet, TimePoint now, const JSONListFile<SeenApproval>& used,
                                       const JSONListFile<AuthorizedViewer>& viewers);
};

}  // namespace kelpo
