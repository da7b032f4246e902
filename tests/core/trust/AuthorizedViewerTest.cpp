/*
 * Checks how the list of authorized viewers changes when a device is paired, removed, vouched for
 * by another device or approved by email, and how entries turn into labels and JSON. An entry
 * names its voucher by signing fingerprint in addedBy; labels and the search for vouched devices
 * follow that link through the list. The list operations hand back their result, so each test
 * compares the returned list or value with the entries it built.
 */
#include <gtest/gtest.h>

#include "core/platform/Crypto.hpp"
#include "core/trust/AuthorizedViewer.hpp"

using namespace kelpo;

namespace {

// One tag fills a whole key or fingerprint, so entries with the same tag match on both and entries
// with different tags on neither.
Bytes key(uint8_t tag) { return Bytes(65, tag); }
Bytes fp(uint8_t tag) { return Bytes(32, tag); }

AuthorizedViewer viewer(const std::string& name, uint8_t tag) { return AuthorizedViewer(name, key(tag), fp(tag)); }

/// A grant whose device has agreement key key(tag); its fingerprint is SHA-256 of the signing key.
GrantMessage grant(uint8_t tag, const std::string& name = "New") {
    // The hash of this signing key differs from the fp() values used here, so a grant finds a
    // listed viewer through its agreement key alone.
    return GrantMessage{Bytes(65, static_cast<uint8_t>(tag + 100)), key(tag), name};
}

}  // namespace

TEST(AuthorizedViewer, AddingReplacesEveryMatchKeepsPINRequirementAndPutsNewLast) {
    auto a = viewer("A", 1);
    a.requiresPIN = true;
    a.invited = true;
    auto byFingerprint = viewer("A again", 9);
    byFingerprint.signingFingerprint = fp(2);
    AuthorizedViewer::List list{a, viewer("other", 3), byFingerprint};

    // Matches the first entry by agreement key and the third by signing fingerprint, so adding one
    // device removes two entries.
    AuthorizedViewer fresh("A new", key(1), fp(2));
    auto result = AuthorizedViewer::adding(fresh, list);

    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].name, "other");
    EXPECT_EQ(result[1].name, "A new");
    // One replaced entry with a PIN requirement is enough to carry it over, so pairing again
    // doesn't drop it. The invitation is not carried over.
    EXPECT_EQ(result[1].requiresPIN, std::optional<bool>(true));
    EXPECT_EQ(result[1].invited, std::nullopt);
}

TEST(AuthorizedViewer, RemovingDeviceCountsOnlyRequiresPIN) {
    auto invitedOnly = viewer("A", 1);
    invitedOnly.invited = true;
    invitedOnly.requiresPIN = false;
    // The fingerprint fp(7) matches nobody, so the agreement key alone is enough to remove the
    // entry. The returned flag reflects requiresPIN of what was removed; being invited doesn't set
    // it.
    auto removal = AuthorizedViewer::removingDevice({invitedOnly, viewer("B", 2)}, key(1), fp(7));
    EXPECT_FALSE(removal.requiresPIN);
    ASSERT_EQ(removal.viewers.size(), 1u);
    EXPECT_EQ(removal.viewers[0].name, "B");

    auto empty = AuthorizedViewer::removingDevice({}, key(1), fp(1));
    EXPECT_TRUE(empty.viewers.empty());
    EXPECT_FALSE(empty.requiresPIN);
}

TEST(AuthorizedViewer, AddedByForGrantKeepsFirstVoucherOrUsesTheNewOne) {
    auto g = grant(1);
    AuthorizedViewer::List listed{viewer("paired here", 1)};
    // A listed device without a voucher stays that way when another device grants it again.
    // Recording fp(5) would make added() report it as that device's addition.
    EXPECT_EQ(AuthorizedViewer::addedByForGrant(listed, g, fp(5)), std::nullopt);
    listed[0].addedBy = fp(4);
    EXPECT_EQ(AuthorizedViewer::addedByForGrant(listed, g, fp(5)), fp(4));
    // Only a device not yet in the list takes the granting device as its voucher.
    EXPECT_EQ(AuthorizedViewer::addedByForGrant({viewer("other", 2)}, g, fp(5)), fp(5));
}

TEST(AuthorizedViewer, InvitedForGrantIsTrueOrAbsent) {
    auto g = grant(1);
    auto entry = viewer("A", 1);
    // A stored false comes back as absent, so callers see either true or nothing.
    entry.invited = false;
    EXPECT_EQ(AuthorizedViewer::invitedForGrant({entry}, g), std::nullopt);
    entry.invited = true;
    EXPECT_EQ(AuthorizedViewer::invitedForGrant({entry}, g), std::optional<bool>(true));
}

TEST(AuthorizedViewer, KeepingInvitationCarriesEmailApprovalOnlyWithTheInvitation) {
    auto g = grant(1);
    auto old = viewer("A", 1);
    old.emailApproved = true;
    AuthorizedViewer::List fresh{viewer("A", 1), viewer("B", 2)};
    // Email approval without an invitation is not carried, so the list comes back unchanged.
    EXPECT_EQ(AuthorizedViewer::keepingInvitation(fresh, g, {old}), fresh);

    old.invited = true;
    // Only the entry of the grant's device takes the old flags; B must stay as it was.
    auto kept = AuthorizedViewer::keepingInvitation(fresh, g, {old});
    EXPECT_EQ(kept[0].invited, std::optional<bool>(true));
    EXPECT_EQ(kept[0].emailApproved, std::optional<bool>(true));
    EXPECT_EQ(kept[1], fresh[1]);
}

TEST(AuthorizedViewer, GrantingInheritsFromAnInvitedVoucherOnly) {
    auto g = grant(1, "Laptop");
    auto voucher = viewer("Voucher", 2);
    voucher.emailApproved = true;  // not invited: no inheritance
    // The last argument identifies the voucher, whose own entry in the list decides what the new
    // device inherits.
    auto plain = AuthorizedViewer::granting({voucher}, g, voucher.signingFingerprint);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[1].name, "Laptop");
    EXPECT_EQ(plain[1].signingFingerprint, crypto::sha256(g.signingKey));
    EXPECT_EQ(plain[1].addedBy, voucher.signingFingerprint);
    EXPECT_FALSE(plain[1].mustTypePIN());

    voucher.invited = true;
    // An invited voucher passes on its invitation and email approval, and the new device must also
    // type the PIN, although the voucher's own requiresPIN was never set.
    auto inherited = AuthorizedViewer::granting({voucher}, g, voucher.signingFingerprint);
    EXPECT_EQ(inherited[1].invited, std::optional<bool>(true));
    EXPECT_EQ(inherited[1].requiresPIN, std::optional<bool>(true));
    EXPECT_EQ(inherited[1].emailApproved, std::optional<bool>(true));
    EXPECT_TRUE(inherited[1].mustTypePIN());
}

TEST(AuthorizedViewer, AddedByWalksTransitivelyAndEndsOnCycles) {
    auto a = viewer("A", 1), b = viewer("B", 2), c = viewer("C", 3), d = viewer("D", 4);
    b.addedBy = a.signingFingerprint;
    c.addedBy = b.signingFingerprint;
    // C stands before B, the device that vouched for it, so a single pass down the list would miss
    // C. Results keep list order, not the order of discovery, and D has no link to A.
    AuthorizedViewer::List list{c, a, d, b};
    auto found = AuthorizedViewer::added(list, {a});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "C");
    EXPECT_EQ(found[1].name, "B");
    EXPECT_TRUE(AuthorizedViewer::added(list, {}).empty());

    // A and B now vouch for each other. The walk must still end, and A is not reported because it
    // is a starting device.
    a.addedBy = b.signingFingerprint;
    auto cycle = AuthorizedViewer::added({a, b}, {a});
    ASSERT_EQ(cycle.size(), 1u);
    EXPECT_EQ(cycle[0].name, "B");
}

TEST(AuthorizedViewer, LabelsTellHowAnEntryCameAbout) {
    auto voucher = viewer("  \t ", 2);
    auto entry = viewer("E", 1);
    entry.emailApproved = true;
    // Both flags are set to show that email approval wins over the invitation; further down, a
    // voucher wins over both.
    entry.invited = true;
    EXPECT_EQ(AuthorizedViewer::addedByLabel({}, entry), "added by email confirmation");
    entry.emailApproved.reset();
    EXPECT_EQ(AuthorizedViewer::addedByLabel({}, entry), "added by invitation");
    entry.addedBy = voucher.signingFingerprint;
    // A voucher name that is blank after cleaning is shown as "viewer", so the label doesn't end
    // in nothing.
    EXPECT_EQ(AuthorizedViewer::addedByLabel({voucher}, entry), "added by viewer");
    // The link outlives the voucher's entry: when the fingerprint is no longer in the list, the
    // label says so instead of falling back to the invitation.
    EXPECT_EQ(AuthorizedViewer::addedByLabel({}, entry), "added by a device no longer paired");
    voucher.name = "Bob\x07's Mac";
    EXPECT_EQ(AuthorizedViewer::addedByLabel({voucher}, entry), "added by Bob's Mac");
    EXPECT_EQ(AuthorizedViewer::addedByLabel({}, viewer("plain", 3)), std::nullopt);
}

TEST(AuthorizedViewer, EmailApprovedEntryTakesEarlierVoucherAndPINRequirement) {
    auto earlier = viewer("Old", 1);
    earlier.addedBy = fp(8);
    earlier.requiresPIN = true;
    // The earlier entry is replaced and the new one goes last, hence index 1. The name is new,
    // while voucher and PIN requirement come from the earlier entry. The invitation is set too,
    // which keepingInvitation needs before it carries an email approval.
    auto list = AuthorizedViewer::addingEmailApproved({earlier, viewer("B", 2)}, "New", key(1), fp(1));
    ASSERT_EQ(list.size(), 2u);
    const auto& entry = list[1];
    EXPECT_EQ(entry.name, "New");
    EXPECT_EQ(entry.addedBy, fp(8));
    EXPECT_TRUE(entry.isEmailApproved());
    EXPECT_TRUE(entry.isInvited());
    EXPECT_EQ(entry.requiresPIN, std::optional<bool>(true));

    auto alone = AuthorizedViewer::addingEmailApproved({}, "New", key(1), fp(1));
    EXPECT_EQ(alone[0].addedBy, std::nullopt);
}

TEST(AuthorizedViewer, RemovingThePINKeepsItForInvitedDevicesOnly) {
    auto invited = viewer("I", 1);
    invited.invited = true;
    auto required = viewer("R", 2);
    required.requiresPIN = true;
    // Invited devices get requiresPIN set to true even if it was absent; for others it is cleared
    // to absent, not to false.
    auto list = AuthorizedViewer::afterRemovingThePIN({invited, required});
    EXPECT_EQ(list[0].requiresPIN, std::optional<bool>(true));
    EXPECT_EQ(list[1].requiresPIN, std::nullopt);
    EXPECT_EQ(list[1].name, "R");
}

TEST(AuthorizedViewerJSON, OptionalFieldsAreLeftOutWhenAbsentAndRoundTrip) {
    auto entry = viewer("A", 1);
    // The JSON date is written in whole seconds, so the test uses a time without a fraction to get
    // an equal entry back.
    entry.paired = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
    nlohmann::json j = entry;
    EXPECT_EQ(j.size(), 4u);
    EXPECT_EQ(j["paired"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(j.get<AuthorizedViewer>(), entry);

    auto withFalse = entry;
    withFalse.requiresPIN = false;
    nlohmann::json k = withFalse;
    EXPECT_EQ(k["requiresPIN"], false);
    // False and absent are different values: false is written out and read back as false, so the
    // entry no longer equals the one without the field.
    EXPECT_NE(k.get<AuthorizedViewer>(), entry);

    auto full = entry;
    full.addedBy = fp(3);
    full.invited = true;
    full.emailApproved = true;
    EXPECT_EQ(nlohmann::json(full).get<AuthorizedViewer>(), full);
}

TEST(AuthorizedViewerJSON, MalformedRecordsFailToRead) {
    const std::string good = R"("name":"A","agreementKey":"AAEC","signingFingerprint":"AAEC","paired":"2025-01-31T09:15:00Z")";
    // Null counts as absent for optional fields, and unknown members are skipped.
    auto nullFlags = nlohmann::json::parse("{" + good + R"(,"invited":null,"addedBy":null,"other":1})");
    EXPECT_EQ(nullFlags.get<AuthorizedViewer>().invited, std::nullopt);

    // Optional fields may be missing or null but not of the wrong type. Required ones must be
    // present, and Base64 text with a space or a date with month 13 is refused, not repaired.
    const char* bad[] = {
        R"({"agreementKey":"AAEC","signingFingerprint":"AAEC","paired":"2025-01-31T09:15:00Z"})",
        R"({"name":1,"agreementKey":"AAEC","signingFingerprint":"AAEC","paired":"2025-01-31T09:15:00Z"})",
        R"({"name":"A","agreementKey":"AA EC","signingFingerprint":"AAEC","paired":"2025-01-31T09:15:00Z"})",
        R"({"name":"A","agreementKey":"AAEC","signingFingerprint":"AAEC","paired":"2025-13-31T09:15:00Z"})",
        R"({"name":"A","agreementKey":"AAEC","signingFingerprint":"AAEC","paired":12})",
        R"({"name":"A","agreementKey":"AAEC","signingFingerprint":"AAEC","paired":"2025-01-31T09:15:00Z","invited":"yes"})",
        R"({"name":"A","agreementKey":"AAEC","signingFingerprint":"AAEC","paired":"2025-01-31T09:15:00Z","addedBy":"!"})",
        R"(["not an object"])",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        auto j = nlohmann::json::parse(text);
        // Date and Base64 failures also arrive as the JSON library's base exception, so a caller
        // needs just one catch for a bad record.
        EXPECT_THROW(j.get<AuthorizedViewer>(), nlohmann::json::exception);
    }
}
