#pragma once
// A viewer device a host lets in, its JSON form, and the host's operations on a list of them:
// replacing a device's entry, vouchers, invitation and email-approval flags, the devices others
// added, and the label of how an entry came about. Values only: every function is pure and safe
// from any thread; the host application serialises its own read, change and write of the list.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform/Bytes.hpp"
#include "core/trust/GrantMessage.hpp"
#include "core/trust/JSONValues.hpp"

namespace kelpo {

struct AuthorizedViewer {
    std::string name;
    /// The device's 65-byte P-256 key-agreement public key.
    Bytes agreementKey;
    /// SHA-256 of the device's signing public key; names the device.
    Bytes signingFingerprint;
    /// When this entry was made.
    TimePoint paired;
    std::optional<bool> requiresPIN;
    /// The signingFingerprint of the device that vouched for this one.
    std::optional<Bytes> addedBy;
    std::optional<bool> invited;
    std::optional<bool> emailApproved;

    using List = std::vector<AuthorizedViewer>;

    AuthorizedViewer() = default;
    /// A device paired at the host (no addedBy) or vouched for; paired = now, flags absent.
    AuthorizedViewer(std::string name, Bytes agreementKey, Bytes signingFingerprint,
                     std::optional<Bytes> addedBy = std::nullopt);
    /// The device a grant names: its name unchanged, its agreement key, SHA-256 of its signing key.
    static AuthorizedViewer fromGrant(const GrantMessage& grant, std::optional<Bytes> addedBy);
    /// A device admitted by an invitation under an already cleaned name: requiresPIN and invited true.
    static AuthorizedViewer invitedName(std::string name, Bytes agreementKey, Bytes signingFingerprint);
    /// A device admitted by email approval: requiresPIN, invited and emailApproved true, no addedBy.
    static AuthorizedViewer emailApprovedName(std::string name, Bytes agreementKey, Bytes signingFingerprint);

    /// requiresPIN, invited or emailApproved is true.
    bool mustTypePIN() const;
    bool isInvited() const { return invited == true; }
    bool isEmailApproved() const { return emailApproved == true; }

    /// Matches the device given by agreement key K or fingerprint F (either is enough).
    bool matches(ByteView agreementKey, ByteView signingFingerprint) const;
    /// Matches the device a grant names.
    bool matches(const GrantMessage& grant) const;

    bool operator==(const AuthorizedViewer&) const = default;

    // Operations on a list (the first argument); each returns a new value.

    struct Removal {
        List viewers;
        /// A left-out entry had requiresPIN true.
        bool requiresPIN = false;
    };
    /// The list without every entry matching (K, F).
    static Removal removingDevice(const List& list, ByteView agreementKey, ByteView signingFingerprint);
    /// The list with the viewer's earlier entries replaced by it, kept last; a PIN requirement stays.
    static List adding(AuthorizedViewer viewer, const List& list);
    /// The addedBy of the first entry matching the grant's device (possibly absent), else the voucher.
    static std::optional<Bytes> addedByForGrant(const List& list, const GrantMessage& grant, ByteView voucher);
    /// True when an entry matching the grant's device is invited; absent otherwise (never false).
    static std::optional<bool> invitedForGrant(const List& list, const GrantMessage& grant);
    /// `list` with the grant's device given the invitation (and email approval) it had in `old`.
    static List keepingInvitation(const List& list, const GrantMessage& grant, const List& old);
    /// The list after a device vouched for by `voucher` was granted access.
    static List granting(const List& list, const GrantMessage& grant, ByteView voucher);
    /// The entries added, directly or through others, by the roots; roots never included.
    static List added(const List& list, const List& roots);
    /// How `entry` came about, looked up in `list`; absent for a device paired at the host.
    static std::optional<std::string> addedByLabel(const List& list, const AuthorizedViewer& entry);
    /// The email-approved entry for the device, given the addedBy of its earlier entry, added last.
    static List addingEmailApproved(const List& list, std::string name, Bytes agreementKey,
                                    Bytes signingFingerprint);
    /// The list to store when the host removes its connection PIN: only invited devices keep requiring it.
    static List afterRemovingThePIN(const List& list);
};

/// JSON object with the field names as keys; optional members written only when set, read as absent
/// when missing or null. Byte fields base64, the date ISO-8601. Reading throws on a missing or
/// wrongly typed required member.
void to_json(nlohmann::json& out, const AuthorizedViewer& viewer);
void from_json(const nlohmann::json& in, AuthorizedViewer& viewer);

}  // namespace kelpo
