/*
 * Checks the arithmetic behind the short code two devices compare: known answers from a JSON
 * fixture, the cut from digest to six digits, and the order of the inputs. The tests share no
 * state and need no service.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/account/AccessCode.hpp"

namespace kelpo {
namespace {

// The fixture must hold valid hex, since the optional is dereferenced directly; a missing key
// throws from at().
Bytes member(const nlohmann::json& vector, const char* key) { return *fromHex(vector.at(key).get<std::string>()); }

// Expected values come from tests/fixtures/access-code-vectors.py (Python hashlib).
TEST(AccessCode, MatchesKnownAnswers) {
    std::ifstream in(std::string(KELPO_TEST_FIXTURES_DIR) + "/access-code-vectors.json");
    nlohmann::json vectors = nlohmann::json::parse(in);
    ASSERT_EQ(vectors.size(), 4u);
    for (const auto& v : vectors) {
        Bytes nonce = member(v, "requester_nonce");
        Bytes signing = member(v, "signing_key");
        Bytes agreement = member(v, "agreement_key");
        EXPECT_EQ(hex(AccessCode::commitment(nonce, signing, agreement)), v.at("commitment").get<std::string>());
        EXPECT_EQ(AccessCode::sas(nonce, member(v, "approver_nonce"), signing, agreement, member(v, "host_fingerprint"),
                                  member(v, "host_agreement_key")),
                  v.at("code").get<std::string>());
    }
}

TEST(AccessCode, CodeOfDigestKeepsLeadingZeros) {
    struct Case {
        Bytes digest;
        const char* code;
    };
    // The first four bytes, read big-endian, are taken modulo 1,000,000 and padded to six digits:
    // 0xFFFFFFFF is 4,294,967,295, which leaves 967295. The fifth byte of the first case has no
    // effect.
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x2A, 0xFF}, "000 042"},
        {{0x00, 0x0F, 0x42, 0x40}, "000 000"},   // 1,000,000
        {{0x00, 0x0F, 0x42, 0x3F}, "999 999"},   // 999,999
        {{0xFF, 0xFF, 0xFF, 0xFF}, "967 295"},
    };
    for (const Case& c : cases) EXPECT_EQ(AccessCode::codeOfDigest(c.digest), c.code);
}

TEST(AccessCode, InputsAreNotSorted) {
    Bytes a(16, 1), b(16, 2), s(65, 3), g(65, 4), f(32, 5), h(65, 6);
    std::string code = AccessCode::sas(a, b, s, g, f, h);
    EXPECT_EQ(code.size(), 7u);
    EXPECT_EQ(code[3], ' ');
    EXPECT_EQ(AccessCode::sas(a, b, s, g, f, h), code);
    // Swapping two inputs of equal length must change the result, so both devices have to pass
    // them in the same order.
    EXPECT_NE(AccessCode::sas(b, a, s, g, f, h), code);
    EXPECT_NE(AccessCode::sas(a, b, g, s, f, h), code);
    EXPECT_NE(AccessCode::commitment(a, g, s), AccessCode::commitment(a, s, g));
}

}  // namespace
}  // namespace kelpo
