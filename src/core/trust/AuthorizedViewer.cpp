/*
 * Builds and updates the host's list of authorized viewers, and converts records to and from JSON.
 * The list functions leave their input untouched and return new values, so a change takes effect
 * only when the caller keeps the result. A device is recognised by its agreement key or its
 * signing fingerprint, and adding it again replaces its old records. The functions that add
 * devices also carry marks over from the old records, so that a device does not lose its PIN
 * requirement or its invitation by being added again.
 */
#include "core/trust/AuthorizedViewer.hpp"

#include <algorithm>

#include "core/platform/Crypto.hpp"
#include "core/platform/Text.hpp"

namespace kelpo {

namespace {
// Passing both ends makes a difference in length count as unequal, instead of reading past the
// shorter view.
bool sameBytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
}  // namespace

// The pairing time is the moment of construction, so a device added again counts as newly paired
// when the notice of added devices is selected.
AuthorizedViewer::AuthorizedViewer(std::string name_, Bytes agreementKey_, Bytes signingFingerprint_,
                                   std::optional<Bytes> addedBy_)
    : name(std::move(name_)),
      agreementKey(std::move(agreementKey_)),
      signingFingerprint(std::move(signingFingerprint_)),
      paired(std::chrono::system_clock::now()),
      addedBy(std::move(addedBy_)) {}

// A grant carries the full signing key, but the record keeps only its SHA-256 hash. Other
// fingerprints must be made the same way to match.
AuthorizedViewer AuthorizedViewer::fromGrant(const GrantMessage& grant, std::optional<Bytes> addedBy) {
    return AuthorizedViewer(grant.name, grant.agreementKey, crypto::sha256(grant.signingKey), std::move(addedBy));
}

AuthorizedViewer AuthorizedViewer::invitedName(std::string name, Bytes agreementKey, Bytes signingFingerprint) {
    AuthorizedViewer viewer(std::move(name), std::move(agreementKey), std::move(signingFingerprint));
    viewer.requiresPIN = true;
    viewer.invited = true;
    return viewer;
}

AuthorizedViewer AuthorizedViewer::emailApprovedName(std::string name, Bytes agreementKey,
                                                     Bytes signingFingerprint) {
    // Building on invitedName sets all three marks. Code that tells the two kinds apart must
    // therefore test emailApproved before invited.
    AuthorizedViewer viewer = invitedName(std::move(name), std::move(agreementKey), std::move(signingFingerprint));
    viewer.emailApproved = true;
    return viewer;
}

// Any one mark is enough, so an invited record whose requiresPIN is unset still needs the PIN. An
// unset mark does not equal true.
bool AuthorizedViewer::mustTypePIN() const { return requiresPIN == true || invited == true || emailApproved == true; }

// One equal key suffices, so a device that returns with only its agreement key or only its signing
// key changed is still found.
bool AuthorizedViewer::matches(ByteView key, ByteView fingerprint) const {
    return sameBytes(agreementKey, key) || sameBytes(signingFingerprint, fingerprint);
}

bool AuthorizedViewer::matches(const GrantMessage& grant) const {
    return sameBytes(agreementKey, grant.agreementKey) || sameBytes(signingFingerprint, crypto::sha256(grant.signingKey));
}

// Splits off all records of one device and keeps the others in order. Several can match, one by
// each key, and a PIN requirement on any of them is reported.
AuthorizedViewer::Removal AuthorizedViewer::removingDevice(const List& list, ByteView key, ByteView fingerprint) {
    Removal removal;
    for (const auto& entry : list) {
        if (entry.matches(key, fingerprint)) {
            if (entry.requiresPIN == true) removal.requiresPIN = true;
        } else {
            removal.viewers.push_back(entry);
        }
    }
    return removal;
}

// Replaces the device's old records with the new one, placed at the end. Only requiresPIN is
// carried over here; invited and emailApproved are left to keepingInvitation.
AuthorizedViewer::List AuthorizedViewer::adding(AuthorizedViewer viewer, const List& list) {
    auto removal = removingDevice(list, viewer.agreementKey, viewer.signingFingerprint);
    if (removal.requiresPIN) viewer.requiresPIN = true;
    removal.viewers.push_back(std::move(viewer));
    // A member of a local object is not moved implicitly on return, so without the move the list
    // would be copied.
    return std::move(removal.viewers);
}

// A known device keeps its first matching record's addedBy, even an unset one, so a later grant
// does not change who added it. Only a device new to the list gets the voucher's fingerprint.
std::optional<Bytes> AuthorizedViewer::addedByForGrant(const List& list, const GrantMessage& grant, ByteView voucher) {
    for (const auto& entry : list) {
        if (entry.matches(grant)) return entry.addedBy;
    }
    return Bytes(voucher.begin(), voucher.end());
}

// Gives true or nothing, never false, so callers may test just whether a value is present.
std::optional<bool> AuthorizedViewer::invitedForGrant(const List& list, const GrantMessage& grant) {
    for (const auto& entry : list) {
        if (entry.matches(grant) && entry.invited == true) return true;
    }
    return std::nullopt;
}

// Copies the invitation marks from the records in old to those in list that match the grant. The
// two lists are separate because adding has already dropped the old records from list.
AuthorizedViewer::List AuthorizedViewer::keepingInvitation(const List& list, const GrantMessage& grant,
                                                           const List& old) {
    if (!invitedForGrant(old, grant)) return list;
    bool email = false;
    for (const auto& entry : old) {
        if (entry.matches(grant) && entry.emailApproved == true) email = true;
    }
    List result = list;
    for (auto& entry : result) {
        if (!entry.matches(grant)) continue;
        entry.invited = true;
        if (email) entry.emailApproved = true;
    }
    return result;
}

// Adds the device named in a grant that another device vouched for. The new record first gets back
// its own earlier marks, then takes on those of an invited voucher.
AuthorizedViewer::List AuthorizedViewer::granting(const List& list, const GrantMessage& grant, ByteView voucher) {
    auto entry = fromGrant(grant, addedByForGrant(list, grant, voucher));
    List result = keepingInvitation(adding(std::move(entry), list), grant, list);
    for (const auto& candidate : list) {
        // An invitation passes down the chain: if A is invited and vouches for B, B becomes
        // invited and needs a PIN, and so does a device C that B vouches for later.
        if (!sameBytes(candidate.signingFingerprint, voucher) || candidate.invited != true) continue;
        for (auto& granted : result) {
            if (!granted.matches(grant)) continue;
            granted.invited = true;
            granted.requiresPIN = true;
            if (candidate.emailApproved == true) granted.emailApproved = true;
        }
        break;
    }
    return result;
}

// Finds the devices that the roots added, directly or through others. If A is the root, A added B
// and B added C, the result is B and C without A.
AuthorizedViewer::List AuthorizedViewer::added(const List& list, const List& roots) {
    // Plain vectors, searched in turn: the lists are short. (A std::set<Bytes> here also makes GCC 12
    // at -O3 report a false -Wstringop-overread inside the vector comparison.)
    auto contains = [](const std::vector<Bytes>& keys, const Bytes& key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    std::vector<Bytes> seen;
    std::vector<Bytes> found;
    std::vector<Bytes> stack;
    for (const auto& root : roots) {
        // Roots count as seen from the start, so a root that another root added is not returned.
        // The same check ends the search when records point at each other in a circle.
        seen.push_back(root.signingFingerprint);
        stack.push_back(root.signingFingerprint);
    }
    while (!stack.empty()) {
        Bytes key = std::move(stack.back());
        stack.pop_back();
        for (const auto& entry : list) {
            if (!entry.addedBy || *entry.addedBy != key || contains(seen, entry.signingFingerprint)) continue;
            seen.push_back(entry.signingFingerprint);
            found.push_back(entry.signingFingerprint);
            stack.push_back(entry.signingFingerprint);
        }
    }
    // A second pass over the list returns the records in list order, not in the order of
    // discovery.
    List result;
    for (const auto& entry : list) {
        if (contains(found, entry.signingFingerprint)) result.push_back(entry);
    }
    return result;
}

std::optional<std::string> AuthorizedViewer::addedByLabel(const List& list, const AuthorizedViewer& entry) {
    if (entry.addedBy) {
        for (const auto& voucher : list) {
            if (voucher.signingFingerprint == *entry.addedBy) return "added by " + sanitizedName(voucher.name);
        }
        // The voucher's own record can be removed while the devices it added stay, and then there
        // is no name to show.
        return std::string("added by a device no longer paired");
    }
    if (entry.emailApproved == true) return std::string("added by email confirmation");
    if (entry.invited == true) return std::string("added by invitation");
    return std::nullopt;
}

AuthorizedViewer::List AuthorizedViewer::addingEmailApproved(const List& list, std::string name, Bytes agreementKey,
                                                             Bytes signingFingerprint) {
    auto viewer = emailApprovedName(std::move(name), std::move(agreementKey), std::move(signingFingerprint));
    for (const auto& entry : list) {
        // Compares with the new record's keys, since the parameters have been moved from by now.
        if (entry.matches(viewer.agreementKey, viewer.signingFingerprint)) {
            // Keeps who first added the device; adding would otherwise drop this with the old
            // record.
            viewer.addedBy = entry.addedBy;
            break;
        }
    }
    return adding(std::move(viewer), list);
}

AuthorizedViewer::List AuthorizedViewer::afterRemovingThePIN(const List& list) {
    List result = list;
    for (auto& entry : result) {
        // Invited devices keep their requirement. For others the mark becomes unset rather than
        // false.
        entry.requiresPIN = entry.invited == true ? std::optional<bool>(true) : std::nullopt;
    }
    return result;
}

void to_json(nlohmann::json& out, const AuthorizedViewer& viewer) {
    out = nlohmann::json::object();
    out["name"] = viewer.name;
    out["agreementKey"] = base64(viewer.agreementKey);
    out["signingFingerprint"] = base64(viewer.signingFingerprint);
    out["paired"] = isoDate(viewer.paired);
    json::setIfPresent(out, "requiresPIN", viewer.requiresPIN);
    json::setIfPresent(out, "addedBy", viewer.addedBy);
    json::setIfPresent(out, "invited", viewer.invited);
    json::setIfPresent(out, "emailApproved", viewer.emailApproved);
}

void from_json(const nlohmann::json& in, AuthorizedViewer& viewer) {
    // Reads into a separate record, so if a field throws, the caller's viewer stays as it was.
    AuthorizedViewer read;
    read.name = json::requiredString(in, "name");
    read.agreementKey = json::requiredBytes(in, "agreementKey");
    read.signingFingerprint = json::requiredBytes(in, "signingFingerprint");
    read.paired = json::requiredDate(in, "paired");
    read.requiresPIN = json::optionalBool(in, "requiresPIN");
    read.addedBy = json::optionalBytes(in, "addedBy");
    read.invited = json::optionalBool(in, "invited");
    read.emailApproved = json::optionalBool(in, "emailApproved");
    viewer = std::move(read);
}

}  // namespace kelpo
