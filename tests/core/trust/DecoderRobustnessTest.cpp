/*
 * Feeds decoders thousands of random payloads, plus a valid notice and a valid pairing link with
 * one byte overwritten, to show that bad input ends in a normal return or the expected error.
 * Decoders called bare must not throw, since an escaping exception fails the test. The two that
 * may throw are wrapped, and any other exception type still gets out.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/connection/Errors.hpp"
#include "core/trust/AddedDevices.hpp"
#include "core/trust/ConnectionPIN.hpp"
#include "core/trust/GrantMessage.hpp"
#include "core/trust/InviteDecision.hpp"
#include "core/trust/PairOutcome.hpp"
#include "core/trust/PairingLink.hpp"
#include "core/trust/RelayFeatures.hpp"

using namespace kelpo;

// Arbitrary bytes, and mutations of valid messages, either decode or fail with the documented error.
TEST(TrustDecoders, SurviveArbitraryAndMutatedInput) {
    // The fixed seed gives the same inputs on every run, so a failing round can be repeated.
    std::mt19937 random(20251217);
    auto randomBytes = [&](size_t max) {
        Bytes out(random() % (max + 1));
        for (auto& b : out) b = static_cast<uint8_t>(random());
        return out;
    };
    Bytes notice = AddedDevices::encode({AddedDevices::Entry{AddedDevices::Method::invitation,
                                                             std::chrono::sys_seconds(std::chrono::seconds(5)),
                                                             Bytes(6, 1), "Laptop"}});
    // Drops the five bytes ahead of the payload, because decode takes the payload alone.
    notice.erase(notice.begin(), notice.begin() + 5);
    const std::string link =
        PairingLink{RelayEndpoint("relay.example", 8443, base64(Bytes(32, 1))), Bytes(32, 2), Bytes(65, 3), Bytes(16, 4), "Mac"}
            .url();
    PendingPings pings;
    for (int round = 0; round < 3000; ++round) {
        Bytes input = randomBytes(400);
        Bytes mutated = notice;
        // Length stays the same, and the new byte can equal the old one, so a few rounds decode
        // the intact notice.
        mutated[random() % mutated.size()] = static_cast<uint8_t>(random());
        std::string text = link;
        text[random() % text.size()] = static_cast<char>(random());

        (void)AddedDevices::decode(input);
        (void)AddedDevices::decode(mutated);
        (void)ConnectionPIN::decodeAnswer(input);
        (void)ConnectionPIN::decodeResult(input);
        (void)GrantMessage::decode(input);
        (void)GrantMessage::decodeResult(input);
        (void)RelayFeatures::flags(input);
        (void)PairOutcome::read(static_cast<uint8_t>(120 + round % 7), input, Bytes(16, 0), pings);
        try {
            (void)InviteRequest::decode(input);
        } catch (const ProtocolError&) {
        }
        // A successful parse is fine here; only the kind of a thrown error is checked.
        for (const std::string& candidate : {text, std::string(input.begin(), input.end())}) {
            try {
                (void)PairingLink::parse(candidate);
            } catch (const DVError& error) {
                EXPECT_EQ(error.kind(), DVError::Kind::badPairingLink);
            }
        }
    }
}
