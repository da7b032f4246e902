/*
 * Checks the life of an invitation from creation to use: its token hash, its open period, the
 * payload announced to the relay, its JSON form, and the decision on an incoming request. Times
 * are passed in as arguments, so no test waits on a real clock. The invitation helper derives the
 * hash from a code, which lets matching, removal and decisions find the entry by that code again.
 * The last tests cover the relay's feature flags.
 */
#include <gtest/gtest.h>

#include "core/connection/Errors.hpp"
#include "core/platform/Crypto.hpp"
#include "core/trust/Invitation.hpp"
#include "core/trust/InviteDecision.hpp"
#include "core/trust/RelayFeatures.hpp"
#include "support/AfterExit.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {
// A whole second, so that the rounding of creation times can be seen against it.
const TimePoint t0 = std::chrono::sys_days(std::chrono::year{2025} / 3 / 3) + 14h;
const Bytes code(16, 0x42);

// The id is the same for each call; tests that need to tell invitations apart set their own.
Invitation invitation(const Bytes& c, TimePoint created, std::chrono::seconds life = 86'400s) {
    return Invitation{"00000000", Invitation::tokenHashFor(c), created, created + life};
}
}  // namespace

TEST(Invitation, MakeRoundsCreationDownAndHashesTheRelayToken) {
    auto [made, returned] = Invitation::make(t0 + 300ms, code);
    EXPECT_EQ(returned, code);
    EXPECT_EQ(made.created, t0);
    EXPECT_EQ(made.expires, t0 + 86'400s);
    EXPECT_EQ(made.id.size(), 8u);
    EXPECT_EQ(made.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The code is hashed twice: label plus code gives the token, and the invitation keeps only the
    // hash of that token.
    Bytes token = crypto::sha256(bytesOf(std::string("KP1 relay token") + std::string(16, 0x42)));
    EXPECT_EQ(made.tokenHash, crypto::sha256(token));

    // 86,399.7 seconds remain and the fraction is dropped, which also takes the text down to 23 h
    // 59 min.
    EXPECT_EQ(made.secondsLeft(t0 + 300ms), 86'399u);
    EXPECT_EQ(made.timeLeftText(t0 + 300ms), "23 h 59 min");
    EXPECT_EQ(made.secondsLeft(t0), 86'400u);
    EXPECT_EQ(made.timeLeftText(t0), "24 h 0 min");
}

TEST(Invitation, OpenFromCreationUntilJustBeforeExpiry) {
    auto inv = invitation(code, t0);
    struct Case {
        TimePoint at;
        bool open;
        uint32_t seconds;
        const char* text;
    };
    // The expiry moment itself is already closed. One second before creation 86,401 seconds
    // remain, so the invitation is closed, yet the count shown is capped at 86,400. Text drops the
    // hours below 3,600 seconds and never rounds minutes up, so one second left reads "0 min".
    const Case cases[] = {
        {t0 - 1s, false, 86'400, "24 h 0 min"},
        {t0 + 86'399s, true, 1, "0 min"},
        {t0 + 86'400s, false, 0, "0 min"},
        {t0 + 90'000s, false, 0, "0 min"},
        {t0 + 82'800s, true, 3600, "1 h 0 min"},
        {t0 + 82'801s, true, 3599, "59 min"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inv.isOpen(c.at), c.open);
        EXPECT_EQ(inv.secondsLeft(c.at), c.seconds);
        EXPECT_EQ(inv.timeLeftText(c.at), c.text);
    }
    // An invitation with more than 24 hours left is not open, even after its creation. Here 86,401
    // seconds remain at the first check and exactly 86,400 at the second.
    auto twoDays = invitation(code, t0, 172'800s);
    EXPECT_FALSE(twoDays.isOpen(t0 + 86'399s));
    EXPECT_TRUE(twoDays.isOpen(t0 + 86'400s));
}

TEST(Invitation, ListOperationsAnnounceMatchAndRemove) {
    // The first two share a code and so a token hash, differing only in id. The expired one ended
    // 13,600 seconds before t0.
    auto first = invitation(code, t0);
    first.id = "first";
    auto second = invitation(code, t0);
    second.id = "second";
    auto other = invitation(Bytes(16, 7), t0);
    auto expired = invitation(Bytes(16, 8), t0 - 100'000s);
    Invitation::List list{expired, first, second, other};

    EXPECT_EQ(Invitation::open(list, t0 + 10s).size(), 3u);
    // Two entries fit the code; the earlier one in the list is returned.
    EXPECT_EQ(Invitation::matching(list, code, t0 + 10s), first);
    EXPECT_EQ(Invitation::matching(list, Bytes(16, 8), t0), std::nullopt);
    // Removing one also takes out its twin with the other id, while the expired entry stays.
    EXPECT_EQ(Invitation::removing(list, first), (Invitation::List{expired, other}));

    Bytes payload = Invitation::relayPayload(list, t0 + 10s);
    // Two entries of 36 bytes, each a 32-byte hash and the seconds left as four bytes, high byte
    // first. Three invitations are open, but the two with the same hash are announced once.
    ASSERT_EQ(payload.size(), 72u);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 32), first.tokenHash);
    EXPECT_EQ(Bytes(payload.begin() + 32, payload.begin() + 36), (Bytes{0, 1, 0x51, 0x76}));  // 86,390
    EXPECT_TRUE(Invitation::relayPayload(list, t0 - 1s).empty());
    EXPECT_TRUE(Invitation::relayPayload({}, t0).empty());
}

TEST(Invitation, JSONNeedsAllFourFields) {
    auto inv = invitation(code, t0);
    nlohmann::json j = inv;
    EXPECT_EQ(j["created"], "2025-03-03T14:00:00Z");
    EXPECT_EQ(j.get<Invitation>(), inv);
    for (const char* key : {"id", "tokenHash", "created", "expires"}) {
        auto missing = j;
        missing.erase(key);
        EXPECT_THROW(missing.get<Invitation>(), nlohmann::json::exception) << key;
    }
    auto badDate = j;
    // Well formed, but February has no 30th; a bad date must raise the same exception family as a
    // missing field.
    badDate["expires"] = "2025-02-30T00:00:00Z";
    EXPECT_THROW(badDate.get<Invitation>(), nlohmann::json::exception);
}

TEST(InviteRequest, ParsesFieldsAndRefusesShortPayloads) {
    // 16 bytes of id and two 65-byte keys. Each byte holds its own index, so a field read from a
    // shifted offset can't compare equal.
    Bytes payload(146, 0);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    auto request = InviteRequest::decode(payload);
    EXPECT_EQ(request.id, Bytes(payload.begin(), payload.begin() + 16));
    EXPECT_EQ(request.signingKey, Bytes(payload.begin() + 16, payload.begin() + 81));
    EXPECT_EQ(request.agreementKey, Bytes(payload.begin() + 81, payload.end()));
    EXPECT_TRUE(request.proof.empty());
    EXPECT_EQ(request.deviceKey(), shortFingerprint(crypto::sha256(request.signingKey)));

    payload.push_back(0xEE);
    EXPECT_EQ(InviteRequest::decode(payload).proof, Bytes{0xEE});
    // Sizes at the field edges 16 and 81, one byte below each, and one byte short of the full 146.
    for (size_t size : {0u, 15u, 16u, 80u, 81u, 145u}) {
        EXPECT_THROW(InviteRequest::decode(ByteView(payload).first(size)), ProtocolError) << size;
    }
}

// Order of the rules: the proof must open and carry the requester's signing key, then an open
// invitation must match its code, then a PIN must be set. The case without a PIN still uses up the
// invitation, unlike the refusals before it.
TEST(InviteDecision, FirstApplyingRuleWins) {
    const Bytes signing(65, 4);
    auto inv = invitation(code, t0);
    Invitation::List list{inv};
    OpenedProof proof{code, signing, "  Office\tlaptop \n"};
    auto otherKey = proof;
    otherKey.signingKey = Bytes(65, 5);
    auto unknownCode = proof;
    unknownCode.code = Bytes(16, 1);
    auto blank = proof;
    blank.name = " \x01 ";

    struct Case {
        std::optional<OpenedProof> opened;
        TimePoint at;
        bool pinSet;
        InviteDecision expected;
    };
    const Case cases[] = {
        {std::nullopt, t0, true, InviteDecision::refuse("invalid proof")},
        {otherKey, t0, true, InviteDecision::refuse("invalid proof")},
        {unknownCode, t0, true, InviteDecision::refuse("no open invitation with this code")},
        {proof, t0 + 86'400s, true, InviteDecision::refuse("no open invitation with this code")},
        {proof, t0, false, InviteDecision::refuseConsumed(inv, "no connection PIN is set")},
        {proof, t0, true, InviteDecision::accept(inv, "Officelaptop")},
        {blank, t0, true, InviteDecision::accept(inv, "viewer")},
    };
    for (const auto& c : cases) {
        auto decision = InviteDecision::decide(c.opened, signing, list, c.at, c.pinSet);
        EXPECT_EQ(decision, c.expected) << decision.text;
        // Consumed holds an invitation for accept and refuseConsumed, and nothing for a plain
        // refusal.
        EXPECT_EQ(decision.consumed().has_value(), c.expected.kind != InviteDecision::Kind::refuse);
    }
}

TEST(RelayFeatures, FlagsComeFromTheFirstFourBytesOfAuthOK) {
    EXPECT_EQ(RelayFeatures::ask(), bytesOf("KP1 features"));
    // Fewer than four bytes count as no flags. The four bytes are read high byte first, so both
    // flags sit in the last one: bit 0 for invitations, bit 1 for email approval. 0xFE has bit 0
    // clear although every other bit is set.
    EXPECT_EQ(RelayFeatures::flags(Bytes{0, 0, 3}), 0u);
    EXPECT_TRUE(RelayFeatures::supportsInvitations(Bytes{0, 0, 0, 3}));
    EXPECT_TRUE(RelayFeatures::supportsEmailApproval(Bytes{0, 0, 0, 3, 0xFF}));
    EXPECT_FALSE(RelayFeatures::supportsInvitations(Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_FALSE(RelayFeatures::supportsEmailApproval(Bytes{0, 0, 0, 1}));
}

TEST(RelayFeatures, TheAskStaysInAnExitHandlerThatRunsWhileTheProcessEnds) {
    test::useFreshProcessesForDeathTests();
    auto asked = [] { return stringOf(RelayFeatures::ask()) == "KP1 features"; };  // no allocation to reuse its memory
    // The statement runs in a child process, and exit code 0 is what reports success to this one.
    EXPECT_EXIT(test::exitAndCheckAfterStaticsAreDestroyed(asked, asked), ::testing::ExitedWithCode(0), "");
}
