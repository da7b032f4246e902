/*
 * Checks how a host decides whether an emailed approval lets a viewer in, and what it stores when
 * it does. RequestFixture builds a request that passes, and each test spoils one part to see which
 * refusal comes back. The decision itself takes the list of used approvals as a value. The admit
 * step reads that list from a file, records the new approval and then stores the viewer, so a
 * second use of the same approval is refused. Times are measured against a fixed moment shared
 * with the test parties, not the system clock.
 */
#include "core/account/EmailApprovalDecision.hpp"

#include <gtest/gtest.h>

#include "core/platform/Text.hpp"
#include "EmailApprovalFixture.hpp"
#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"

namespace kelpo {
namespace {

using namespace std::chrono_literals;
using test::ApprovalParties;

// Approval lifetimes are judged against this value, so the results do not depend on when the tests
// run.
const TimePoint now = TimePoint(std::chrono::seconds(ApprovalParties::now));

// A request of the parties' viewer with its own valid proof.
struct RequestFixture {
    ApprovalParties parties;
    EmailApprovalRequest request;

    RequestFixture() { reseal(); }
    // The request holds copies made from the claims. A test that changes parties.claims has to
    // call this again, or document and proof still carry the old values.
    void reseal() {
        request = {randomBytes(16), parties.viewer->signingPublicKey(), parties.document(),
                   EmailApprovalProof::seal(parties.claims.nonce, *parties.viewer, parties.host->agreementPublicKey(),
                                            parties.host->fingerprint())};
    }
    // The defaults describe a host that accepts. A test turns off only the condition it wants to
    // see refused.
    EmailApprovalDecision decide(const SeenApproval::List& seen = {}, bool allowed = true, bool pinSet = true,
                                 bool withKey = true) const {
        std::optional<crypto::Ed25519PublicKey> key;
        if (withKey) key = parties.service.publicKey();
        return EmailApprovalDecision::decide(request, key, parties.host->fingerprint(), allowed, pinSet, seen, now,
                                             EmailApprovalDecision::opener(request, *parties.host));
    }
};

// Each entry has a random nonce, so it fills the list without matching the request, and expires a
// minute from now, so it counts as live.
SeenApproval::List liveEntries(size_t count) {
    SeenApproval::List list;
    for (size_t i = 0; i < count; ++i) list.push_back({hex(randomBytes(16)), now + 1min});
    return list;
}

TEST(EmailApprovalDecision, AcceptsAValidRequestUnderTheCleanedDeviceName) {
    RequestFixture f;
    auto decision = f.decide();
    // For a refusal the text is the reason, which makes a failure here readable. For an accepted
    // request it is the viewer's name.
    ASSERT_TRUE(decision.accepted()) << decision.text;
    EXPECT_EQ(decision, EmailApprovalDecision::accept(EmailApproval::parse(f.request.document), "Laptop"));
}

TEST(EmailApprovalDecision, ChecksInTheGivenOrder) {
    RequestFixture f;
    // Each call repairs one more condition than the one before, so the refusal moves on to the
    // next check in line.
    EXPECT_EQ(f.decide({}, false, false, false).text, "email approval is switched off on this computer");
    EXPECT_EQ(f.decide({}, true, false, false).text, "no connection PIN is set");
    EXPECT_EQ(f.decide({}, true, true, false).text, SiteKey::missingKeyText());

    // Already used comes before too many.
    auto full = liveEntries(SeenApproval::maxLive);
    EXPECT_EQ(f.decide(full).text, "too many recent approvals, try again in a few minutes");
    // The list is still full, but one entry now carries this request's nonce. The answer changes
    // to "already used", which proves that check runs first.
    full.back().nonce = hex(f.parties.claims.nonce);
    EXPECT_EQ(f.decide(full).text, "this approval was already used");
    // One entry below the limit is still accepted, so refusal starts exactly at maxLive.
    EXPECT_TRUE(f.decide(liveEntries(SeenApproval::maxLive - 1)).accepted());

    // The document comes before the list.
    RequestFixture other;
    // The full list alone would refuse this request too. Getting the document's reason shows that
    // the list is looked at later.
    other.parties.claims.hostFingerprint = randomBytes(32);
    other.reseal();
    EXPECT_EQ(other.decide(full).text, "the approval is for another computer");
}

TEST(EmailApprovalDecision, RefusesAnyProofThatDoesNotBindTheApprovedDevice) {
    RequestFixture f;
    // Replaces the real opener, so a test can hand back any result of opening the proof without
    // having to seal one.
    auto decideWith = [&](EmailApprovalDecision::Opener open) {
        return EmailApprovalDecision::decide(f.request, f.parties.service.publicKey(), f.parties.host->fingerprint(),
                                             true, true, {}, now, open);
    };
    auto invalid = EmailApprovalDecision::refuse("invalid proof");
    // The opener finds nothing here. The next two return one right value each: the right key with
    // another nonce, then another key with the right nonce. Both have to match the document.
    EXPECT_EQ(decideWith([](const EmailApproval&) { return std::nullopt; }), invalid);
    EXPECT_EQ(decideWith([](const EmailApproval& a) { return EmailApprovalProof::Opened{a.signingKey, randomBytes(16)}; }), invalid);
    EXPECT_EQ(decideWith([](const EmailApproval& a) {
                  return EmailApprovalProof::Opened{test::makeIdentity()->signingPublicKey(), a.nonce};
              }),
              invalid);
    // An empty opener counts as a proof that does not open. It must be refused and not called,
    // since calling an empty std::function throws.
    EXPECT_EQ(decideWith(nullptr), invalid);

    // A proof sealed by another device than the one whose agreement key the document names.
    RequestFixture swapped;
    // The document now names a foreign agreement key while the proof is still sealed by the
    // viewer's own identity.
    swapped.parties.claims.agreementKey = test::makeIdentity()->agreementPublicKey();
    swapped.reseal();
    EXPECT_EQ(swapped.decide(), invalid);

    // A request carrying no proof, or one for another nonce.
    f.request.proof.clear();
    EXPECT_EQ(f.decide(), invalid);
    // Properly sealed by the right device for the right host, but over a nonce other than the one
    // in the document.
    f.request.proof = EmailApprovalProof::seal(randomBytes(16), *f.parties.viewer, f.parties.host->agreementPublicKey(),
                                               f.parties.host->fingerprint());
    EXPECT_EQ(f.decide(), invalid);
}

TEST(EmailApprovalDecision, NamesTheViewerWithinSixtyFourBytes) {
    auto repeat = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    // 33 letters of two bytes each are cut to 32, on a character boundary.
    const std::pair<std::string, std::string> cases[] = {
        {"", "viewer"},
        {"\\u0007", "viewer"},
        {repeat("\\u00e9", 33), repeat("\xc3\xa9", 32)},
    };
    // An empty name and one of only a control character both fall back to "viewer". The escapes
    // are written out for the JSON text, so its reader decodes them. 33 letters of two bytes make
    // 66 bytes, and 32 of them fill the limit of 64 exactly.
    for (const auto& [written, name] : cases) {
        RequestFixture f;
        test::Members members = test::membersOf(f.parties.claims);
        test::setMember(members, "device", test::quote(written));
        // Only the document is replaced. The proof is sealed over the nonce and the keys, not the
        // device name, so it still fits.
        f.request.document = f.parties.document(members);
        auto decision = f.decide();
        ASSERT_TRUE(decision.accepted()) << decision.text;
        EXPECT_EQ(decision.text, name);
        EXPECT_LE(decision.text.size(), 64u);
    }
}

TEST(SeenApproval, EntriesStayLiveUntilFiveMinutesAfterExpiry) {
    // Expired 299 seconds ago, 300 seconds ago, and not yet. The entry at exactly 300 seconds is
    // already dropped.
    SeenApproval::List list{{"a", now - 299s}, {"b", now - 300s}, {"c", now + 1s}};
    auto live = SeenApproval::live(list, now);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].nonce, "a");
    EXPECT_EQ(live[1].nonce, "c");
    // The search covers the list as given, including entries that are no longer live, and compares
    // letter case.
    EXPECT_TRUE(SeenApproval::contains(list, "b"));
    EXPECT_FALSE(SeenApproval::contains(list, "B"));

    RequestFixture f;
    auto approval = EmailApproval::parse(f.request.document);
    auto recorded = SeenApproval::recording(list, approval, now);
    // Recording also clears out dead entries: "b" goes, "a" and "c" stay, and the new approval is
    // appended last.
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded.back(), (SeenApproval{approval.nonceHex(), TimePoint(std::chrono::seconds(approval.expires))}));

    nlohmann::json json = recorded.back();
    EXPECT_EQ(json.at("nonce"), approval.nonceHex());
    EXPECT_EQ(json.get<SeenApproval>(), recorded.back());
}

// Entries from a damaged file may carry the earliest or latest date the reader takes.
TEST(SeenApproval, LivenessHoldsAtTheEndsOfTheDatesAFileCanHold) {
    // Where time is counted in nanoseconds in a signed 64-bit number, these lie at the two ends of
    // its range. Five minutes added to the latest, or taken from the earliest, would not fit.
    const TimePoint earliest = fromISODate("1677-09-21T00:12:44Z").value();
    const TimePoint latest = fromISODate("2262-04-11T23:47:15Z").value();
    struct Case {
        const char* name;
        TimePoint expires;
        TimePoint at;
        bool live;
    };
    // The last row also spans the whole range, where the plain difference of the two times would
    // overflow as well. The check must give the right answer without such a sum or difference.
    const Case cases[] = {
        {"latest expiry, now", latest, now, true},
        {"latest expiry, at the latest", latest, latest, true},
        {"earliest expiry, now", earliest, now, false},
        {"earliest expiry, at the earliest", earliest, earliest, true},
        {"earliest expiry, at the latest", earliest, latest, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SeenApproval::live({{"a", c.expires}}, c.at).size(), c.live ? 1u : 0u) << c.name;
    }
}

struct HostFiles {
    // Declared first because the two file paths are built from it.
    test::TempFolder folder;
    JSONListFile<SeenApproval> used{folder / "used.json"};
    JSONListFile<AuthorizedViewer> viewers{folder / "viewers.json"};
};

TEST(EmailApprovalDecision, AdmitStoresTheUsedApprovalAndTheViewerAndRefusesAReplay) {
    RequestFixture f;
    HostFiles files;
    // Has the viewer's agreement key under an older name and fingerprint, so admitting must
    // replace it. The bystander has another key and must stay.
    AuthorizedViewer earlier("Old laptop", f.parties.viewer->agreementPublicKey(), Bytes(32, 9), Bytes(32, 7));
    AuthorizedViewer bystander("Desk", test::makeIdentity()->agreementPublicKey(), Bytes(32, 5));
    files.viewers.save({earlier, bystander});

    auto decision = EmailApprovalDecision::admit(f.request, *f.parties.host, f.parties.service.publicKey(), true, true,
                                                 now, files.used, files.viewers);
    ASSERT_TRUE(decision.accepted()) << decision.text;
    auto used = files.used.load();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].nonce, hex(f.parties.claims.nonce));
    auto viewers = files.viewers.load();
    // Still two entries: the old one was removed and the new one added at the end, behind the
    // bystander.
    ASSERT_EQ(viewers.size(), 2u);
    EXPECT_EQ(viewers[0].name, "Desk");
    const auto& admitted = viewers[1];
    EXPECT_EQ(admitted.name, "Laptop");
    EXPECT_EQ(admitted.agreementKey, f.parties.viewer->agreementPublicKey());
    EXPECT_EQ(admitted.signingFingerprint, f.parties.viewer->fingerprint());
    // The name and signing fingerprint are renewed, but addedBy is carried over from the replaced
    // entry.
    EXPECT_EQ(admitted.addedBy, earlier.addedBy);
    EXPECT_EQ(admitted.requiresPIN, true);
    EXPECT_EQ(admitted.invited, true);
    EXPECT_EQ(admitted.emailApproved, true);
    EXPECT_EQ(test::modeOf(files.used.url()), 0600u);
    EXPECT_EQ(test::modeOf(files.viewers.url()), 0600u);

    // The same request a second later. The approval has not run out, so it is the stored nonce
    // that refuses it, and the viewer list must stay as it was.
    auto again = EmailApprovalDecision::admit(f.request, *f.parties.host, f.parties.service.publicKey(), true, true,
                                              now + 1s, files.used, files.viewers);
    EXPECT_EQ(again, EmailApprovalDecision::refuse("this approval was already used"));
    EXPECT_EQ(files.viewers.load(), viewers);
}

TEST(EmailApprovalDecision, AdmitLetsNobodyInWhenTheUsedApprovalCannotBeStored) {
    RequestFixture f;
    test::TempFolder folder;
    // A plain file stands where the path below needs a folder.
    test::writeFile(folder / "plain", bytesOf("x"));
    JSONListFile<SeenApproval> used(folder / "plain" / "used.json");  // under a file: cannot be written
    JSONListFile<AuthorizedViewer> viewers(folder / "viewers.json");
    auto decision = EmailApprovalDecision::admit(f.request, *f.parties.host, f.parties.service.publicKey(), true, true,
                                                 now, used, viewers);
    EXPECT_EQ(decision, EmailApprovalDecision::refuse("this computer could not record the approval"));
    // The used approval is stored before the viewer. When that fails, the viewer list is not even
    // created, since a viewer let in without the record could use the approval again.
    EXPECT_FALSE(std::filesystem::exists(viewers.url()));
}

}  // namespace
}  // namespace kelpo
