/*
 * Checks how account records are read from JSON, compared and turned into display text, and which
 * texts the account errors carry. Required members must be present with the right type, while
 * optional ones may be missing or null but not of another type. Reading checks only the types: a
 * malformed fingerprint or date is accepted as text and yields nothing when it is later decoded.
 * Each test works on values alone, with no service or files.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/account/AccountError.hpp"
#include "core/account/AccountRecords.hpp"
#include "core/platform/Locale.hpp"
#include "core/trust/JSONValues.hpp"

namespace kelpo {
namespace {

using nlohmann::json;

TEST(AccountRecords, ComputerFollowsTheReadingRules) {
    struct Case {
        const char* name;
        const char* text;
        bool decodes;
    };
    // Name, fingerprint and online are required. The two email approval members may be absent or
    // null, but a wrong type in them rejects the whole record instead of reading as unset.
    const Case cases[] = {
        {"required only", R"({"name":"Desk","fingerprint":"ab","online":true})", true},
        {"nulls read as unset", R"({"name":"Desk","fingerprint":"ab","online":false,"email_approval":null,"email_approval_until":null})", true},
        {"other members ignored", R"({"name":"Desk","fingerprint":"ab","online":true,"colour":3})", true},
        {"no online", R"({"name":"Desk","fingerprint":"ab"})", false},
        {"online as text", R"({"name":"Desk","fingerprint":"ab","online":"yes"})", false},
        {"null name", R"({"name":null,"fingerprint":"ab","online":true})", false},
        {"fingerprint as number", R"({"name":"Desk","fingerprint":12,"online":true})", false},
        {"optional of the wrong type", R"({"name":"Desk","fingerprint":"ab","online":true,"email_approval":"yes"})", false},
        {"until as number", R"({"name":"Desk","fingerprint":"ab","online":true,"email_approval_until":5})", false},
        {"not an object", R"(["Desk"])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.decodes) {
            EXPECT_NO_THROW(json::parse(c.text).get<AccountComputer>());
        } else {
            // json::exception is the base of the library's errors, so this covers a missing member
            // as well as one of the wrong type.
            EXPECT_THROW(json::parse(c.text).get<AccountComputer>(), json::exception);
        }
    }
    auto computer = json::parse(R"({"name":"Desk","fingerprint":"AB01","online":true})").get<AccountComputer>();
    // The fingerprint keeps the letter case it was written in, and id() returns that same text.
    // Decoding "AB01" gives the two bytes AB and 01.
    EXPECT_EQ(computer, (AccountComputer{"Desk", "AB01", true, std::nullopt, std::nullopt}));
    EXPECT_EQ(computer.id(), "AB01");
    EXPECT_EQ(computer.fingerprintData(), (Bytes{0xAB, 0x01}));
    // An odd number of digits, or a character that is not hex, gives no bytes at all and not a
    // shortened result.
    EXPECT_FALSE((AccountComputer{"Desk", "abc", true}).fingerprintData());
    EXPECT_FALSE((AccountComputer{"Desk", "zz", true}).fingerprintData());
    // An approval of false and an unset one are different values, so equality must tell them
    // apart.
    EXPECT_NE((AccountComputer{"Desk", "ab", true, false}), (AccountComputer{"Desk", "ab", true}));
}

TEST(AccountRecords, AccessRequestNeedsFourMembers) {
    auto minimal = json::parse(R"({"id":"r1","status":"pending","host_fingerprint":"ab","host_name":"Desk"})")
                       .get<AccessRequest>();
    // Only the four required members are filled in. The comparison therefore also proves that the
    // members missing from the JSON stay as a new record has them.
    AccessRequest expected;
    expected.id = "r1";
    expected.status = "pending";
    expected.hostFingerprint = "ab";
    expected.hostName = "Desk";
    EXPECT_EQ(minimal, expected);

    auto full = json::parse(R"({"id":"r1","status":"offered","host_fingerprint":"ab","host_name":"Desk",
        "requester_name":"Laptop","requester_platform":"linux","requester_signing_key":"s","requester_agreement_key":"a",
        "commitment":"c","requester_nonce":"rn","approver_name":"Phone","approver_nonce":"an",
        "host_agreement_key":"h","approver_is_me":true})")
                    .get<AccessRequest>();
    EXPECT_EQ(full.requesterPlatform, "linux");
    EXPECT_EQ(full.hostAgreementKey, "h");
    EXPECT_EQ(full.approverIsMe, true);

    // In turn: a required member is missing, an optional text is a number, and an optional flag is
    // a text.
    for (const char* text : {R"({"status":"pending","host_fingerprint":"ab","host_name":"Desk"})",
                             R"({"id":"r1","status":"pending","host_fingerprint":"ab","host_name":"Desk","commitment":7})",
                             R"({"id":"r1","status":"pending","host_fingerprint":"ab","host_name":"Desk","approver_is_me":"no"})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(json::parse(text).get<AccessRequest>(), json::exception);
    }
}

TEST(AccountRecords, SessionIsTwoTexts) {
    AccountSession session{"me@example.com", "t0k"};
    // The library writes object members in alphabetical order by default, so the exact text can be
    // compared.
    EXPECT_EQ(json(session).dump(), R"({"email":"me@example.com","token":"t0k"})");
    EXPECT_EQ(json::parse(json(session).dump()).get<AccountSession>(), session);
    // Neither half is optional: a session without a token, or with a number as token, is rejected.
    EXPECT_THROW(json::parse(R"({"email":"me@example.com"})").get<AccountSession>(), json::exception);
    EXPECT_THROW(json::parse(R"({"email":"me@example.com","token":1})").get<AccountSession>(), json::exception);
}

TEST(AccountRecords, EmailApprovalUntilText) {
    auto computer = [](std::optional<bool> approval, std::optional<std::string> until) {
        return AccountComputer{"Desk", "ab", true, approval, std::move(until)};
    };
    // A text needs an approval that is true and an end that reads as a full date and time. A false
    // or unset approval gives none even with a valid end, and a date without a time is not enough.
    EXPECT_FALSE(computer(false, "2030-03-04T10:00:00Z").emailApprovalUntilText());
    EXPECT_FALSE(computer(std::nullopt, "2030-03-04T10:00:00Z").emailApprovalUntilText());
    EXPECT_FALSE(computer(true, std::nullopt).emailApprovalUntilText());
    EXPECT_FALSE(computer(true, "2030-03-04").emailApprovalUntilText());
    EXPECT_FALSE(computer(true, "soon").emailApprovalUntilText());

    // An end on another day is shown with day and month. This one is long past and still gives a
    // text, so the function does not judge whether the approval has run out.
    TimePoint otherDay = *fromISODate("2020-03-04T10:00:00Z");
    std::string expected = "available until " + localizedDate(otherDay, "d MMM HH:mm");
    EXPECT_EQ(computer(true, "2020-03-04T10:00:00Z").emailApprovalUntilText(), expected);
    // A fraction of a second does not change the text, and 11:00 at an offset of +01:00 is the
    // same moment as 10:00 UTC.
    EXPECT_EQ(computer(true, "2020-03-04T10:00:00.250Z").emailApprovalUntilText(), expected);
    EXPECT_EQ(computer(true, "2020-03-04T11:00:00+01:00").emailApprovalUntilText(), expected);

    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // An end on the current day is shown by hour and minute only.
    EXPECT_EQ(computer(true, isoDate(now)).emailApprovalUntilText(), "available until " + localizedDate(now, "HH:mm"));
}

TEST(AccountError, Descriptions) {
    // Server errors pass on the given text unchanged through both what() and description(). The
    // status is kept separately and does not appear in the text.
    EXPECT_STREQ(AccountError::server(0, "unexpected answer").what(), "unexpected answer");
    EXPECT_EQ(AccountError::server(503, "down for a moment").description(), "down for a moment");
    EXPECT_EQ(AccountError::server(503, "x").status(), 503);
    EXPECT_STREQ(AccountError::notSignedIn().what(), "Sign in to your Kelpo account first.");
    EXPECT_STREQ(AccountError::tampered().what(), "The codes did not match up: the request was stopped. Try again.");
    EXPECT_STREQ(AccountError::denied().what(), "The request was declined.");
    EXPECT_STREQ(AccountError::expired().what(), "The request expired. Try again.");
}

}  // namespace
}  // namespace kelpo
