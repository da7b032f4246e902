/*
 * Checks the notice that tells a connecting device which other devices a computer has accepted:
 * which stored viewers are picked, how they are packed into a frame, how the payload is read back,
 * and what the banner says. The encoder returns a whole frame while the decoder takes the payload
 * alone, so round trips strip the five-byte header in between. Payloads the encoder would not
 * produce are assembled by hand. Selection tests pass in a fixed current time, which keeps the age
 * limits independent of the clock.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/connection/Protocol.hpp"
#include "core/trust/AddedDevices.hpp"

using namespace kelpo;
using namespace std::chrono_literals;
using AddedDevices::Entry;
using AddedDevices::Method;

namespace {

// The fixed six-byte fingerprint is what the banner test expects to see printed as 0a1b2c3d4e5f.
Entry entry(Method method, std::string name, int64_t seconds = 1'700'000'000) {
    return Entry{method, std::chrono::sys_seconds(std::chrono::seconds(seconds)), Bytes{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f},
                 std::move(name)};
}

// Skips the type byte and the four-byte length; the frame must hold at least those five bytes.
Bytes payloadOf(const Bytes& frame) { return Bytes(frame.begin() + 5, frame.end()); }

// Writes one entry without the encoder's clamping. The length byte is given separately from the
// name, so the two can disagree. The fixed part takes 1 + 8 + 6 + 1 = 16 bytes before the name.
Bytes rawEntry(uint8_t method, uint64_t seconds, uint8_t nameLength, std::string_view name) {
    ByteWriter w;
    w.u8(method).u64(seconds).bytes(Bytes(6, 0xAA)).u8(nameLength).bytes(bytesOf(name));
    return w.data;
}

// The count is written as passed in, not taken from the entries, so a test can announce more
// entries than follow or append stray bytes.
Bytes notice(uint8_t count, std::initializer_list<Bytes> entries) {
    Bytes out{count};
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}

}  // namespace

TEST(AddedDevicesNotice, EncodesTheWireLayoutAndDecodesItBack) {
    EXPECT_EQ(AddedDevices::encode({}), (Bytes{90, 0, 0, 0, 1, 0}));
    EXPECT_EQ(AddedDevices::decode(Bytes{0}), std::vector<Entry>{});

    auto one = entry(Method::invitation, "Office laptop", 0x0102030405);
    Bytes frame = AddedDevices::encode({one});
    // The length 30 is 1 count byte, 16 fixed bytes and 13 name bytes. The date is eight bytes
    // with the highest first, so 0x0102030405 shows up as three zeros and then 1 to 5.
    Bytes expected{90, 0, 0, 0, 30, 1, 3, 0, 0, 0, 1, 2, 3, 4, 5, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 13};
    auto name = bytesOf("Office laptop");
    expected.insert(expected.end(), name.begin(), name.end());
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(AddedDevices::decode(payloadOf(frame)), std::vector<Entry>{one});
}

TEST(AddedDevicesNotice, EncoderClampsWhatItsDecoderWouldRefuse) {
    // Twenty entries exceed the limit of 16, and the 80-byte names exceed the limit of 64. The
    // next lines make the first four break other limits.
    std::vector<Entry> many(20, entry(Method::pairedHere, std::string(80, 'x')));
    many[0].name = "";
    many[1].name.clear();
    // Forty two-byte characters make 80 bytes; the cut at 64 leaves 32 whole ones.
    for (int i = 0; i < 40; ++i) many[1].name += "\xC3\xA9";
    many[2].added = std::chrono::sys_seconds(-5s);
    many[3].shortFingerprint = Bytes{1, 2};
    auto decoded = AddedDevices::decode(payloadOf(AddedDevices::encode(many)));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 16u);
    EXPECT_EQ((*decoded)[0].name, "viewer");
    EXPECT_EQ((*decoded)[1].name.size(), 64u);
    EXPECT_EQ((*decoded)[1].name.substr(0, 2), "\xC3\xA9");
    // The date travels unsigned, so a time before 1970 is raised to 0 instead of wrapping to a
    // huge value.
    EXPECT_EQ((*decoded)[2].added.time_since_epoch().count(), 0);
    // A short fingerprint is filled with zeros at its end, which keeps the name length at its
    // fixed offset.
    EXPECT_EQ((*decoded)[3].shortFingerprint, (Bytes{1, 2, 0, 0, 0, 0}));
    EXPECT_EQ((*decoded)[4].name, std::string(64, 'x'));
}

TEST(AddedDevicesNotice, DecoderRepairsFieldsAndRefusesMalformedNotices) {
    const uint64_t big = (uint64_t{1} << 40) + 5;
    // Bad field values don't cost the reader the notice: methods 0 and 9 fall back to
    // addedByDevice, a date above 2^40 is lowered to 2^40, and a name with nothing printable
    // becomes "viewer". The 0xEE after the last announced entry is ignored.
    auto repaired = AddedDevices::decode(notice(3, {rawEntry(0, 1, 2, "ab"), rawEntry(9, big, 3, " \x01 "),
                                                    rawEntry(4, 2, 3, "a\xFF" "b"), Bytes{0xEE}}));
    ASSERT_TRUE(repaired);
    ASSERT_EQ(repaired->size(), 3u);
    EXPECT_EQ((*repaired)[0].method, Method::addedByDevice);
    EXPECT_EQ((*repaired)[1].method, Method::addedByDevice);
    EXPECT_EQ((*repaired)[1].added.time_since_epoch().count(), int64_t{1} << 40);
    EXPECT_EQ((*repaired)[1].name, "viewer");
    EXPECT_EQ((*repaired)[2].name, "a\xEF\xBF\xBD" "b");

    // Broken structure refuses the whole notice, with no partial list: a missing count, a count
    // above 16, fewer entries than announced, a name length above 64 or past the end, and an entry
    // cut inside its fixed part.
    const Bytes malformed[] = {
        {},
        notice(17, {}),
        notice(3, {rawEntry(1, 1, 1, "a"), rawEntry(1, 1, 1, "b")}),
        notice(1, {rawEntry(1, 1, 65, std::string(65, 'a'))}),
        notice(1, {rawEntry(1, 1, 5, "abc")}),
        notice(1, {Bytes{1, 0, 0, 0}}),
        Bytes{255},
    };
    for (const auto& payload : malformed) EXPECT_EQ(AddedDevices::decode(payload), std::nullopt) << hex(payload);
}

TEST(AddedDevicesNotice, MethodsAndLabels) {
    // An unknown raw value gives no method here; falling back to addedByDevice is the decoder's
    // choice.
    EXPECT_EQ(AddedDevices::methodFromRaw(0), std::nullopt);
    EXPECT_EQ(AddedDevices::methodFromRaw(5), std::nullopt);
    EXPECT_EQ(AddedDevices::methodFromRaw(4), Method::emailCode);
    EXPECT_EQ(AddedDevices::label(Method::pairedHere), "paired at the computer");
    EXPECT_EQ(AddedDevices::label(Method::addedByDevice), "added by another device");
    EXPECT_EQ(AddedDevices::label(Method::invitation), "invitation");
    EXPECT_EQ(AddedDevices::label(Method::emailCode), "email code");
}

TEST(AddedDevicesNotice, BannerListsEveryDeviceWithCleanedHostName) {
    EXPECT_EQ(AddedDevices::banner("Studio", {}), std::nullopt);
    // The literal is split because "d" would otherwise be read as another hex digit of the escape.
    auto text = AddedDevices::banner(" Stu\x1b" "dio\n", {entry(Method::invitation, "Office laptop"),
                                                         entry(Method::emailCode, "Phone")});
    ASSERT_TRUE(text);
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    // The date text after the method is not compared.
    EXPECT_EQ(text->rfind("Added to Studio since your last visit: Office laptop (invitation, ", 0), 0u) << *text;
    EXPECT_NE(text->find(", 0a1b2c3d4e5f), Phone (email code, "), std::string::npos) << *text;
    const std::string tail = ", 0a1b2c3d4e5f). If one isn't yours, remove it on that computer and change its connection PIN.";
    EXPECT_EQ(text->substr(text->size() - tail.size()), tail);
}

namespace {
AuthorizedViewer device(std::string name, uint8_t tag, TimePoint paired) {
    AuthorizedViewer v(std::move(name), Bytes(65, tag), Bytes(32, tag));
    v.paired = paired;
    return v;
}
}  // namespace

// The connecting device is the newest in the list, yet it is skipped by its signing fingerprint.
TEST(AddedDevicesSelection, ListsNewerDevicesNewestFirstWithoutTheConnectingOne) {
    const TimePoint now = std::chrono::sys_days(std::chrono::year{2025} / 6 / 1);
    auto self = device("Me", 1, now - 1h);
    auto recent = device(" Recent\t", 2, now - 29 * 24h);
    auto old = device("Old", 3, now - 31 * 24h);
    auto atCutoff = device("Cutoff", 4, now - 30 * 24h);
    recent.addedBy = Bytes(32, 9);
    recent.invited = true;

    // Without an earlier date to start from, the window is 30 days and its edge is excluded: 29
    // days is listed, exactly 30 and 31 are not.
    auto found = AddedDevices::entries({self, old, recent, atCutoff}, self.signingFingerprint, std::nullopt, now);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "Recent");
    EXPECT_EQ(found[0].method, Method::addedByDevice);
    EXPECT_EQ(found[0].shortFingerprint, Bytes(6, 2));
    EXPECT_EQ(found[0].added, std::chrono::floor<std::chrono::seconds>(recent.paired));

    EXPECT_TRUE(AddedDevices::entries({self}, self.signingFingerprint, std::nullopt, now).empty());
    // A given start date replaces the 30-day window, so a device 60 days old is listed when the
    // start lies 90 days back.
    auto since = AddedDevices::entries({device("Sixty", 5, now - 60 * 24h)}, self.signingFingerprint, now - 90 * 24h, now);
    EXPECT_EQ(since.size(), 1u);
}

TEST(AddedDevicesSelection, KeepsTheSixteenNewestInStableOrder) {
    const TimePoint now = std::chrono::sys_days(std::chrono::year{2025} / 6 / 1);
    AuthorizedViewer::List list;
    // Each device is an hour older than the one before, so D16 to D19 are the ones dropped. Tags
    // start at 10, so no fingerprint equals the all-zero one passed as the connecting device.
    for (int i = 0; i < 20; ++i) list.push_back(device("D" + std::to_string(i), static_cast<uint8_t>(i + 10), now - std::chrono::hours(i)));
    list[5].paired = list[4].paired;  // equal dates keep stored order
    auto found = AddedDevices::entries(list, Bytes(32, 0), std::nullopt, now);
    ASSERT_EQ(found.size(), 16u);
    EXPECT_EQ(found[0].name, "D0");
    EXPECT_EQ(found[4].name, "D4");
    EXPECT_EQ(found[5].name, "D5");
    EXPECT_EQ(found[15].name, "D15");
}

// Fields are set from the weakest rule to the strongest and stay set, so each step shows the new
// one overriding the earlier ones: addedBy, then emailApproved, then invited, then pairedHere.
TEST(AddedDevicesSelection, MethodFollowsTheFirstRuleThatHolds) {
    AuthorizedViewer v("A", Bytes(65, 1), Bytes(32, 1));
    EXPECT_EQ(AddedDevices::method(v), Method::pairedHere);
    v.invited = true;
    EXPECT_EQ(AddedDevices::method(v), Method::invitation);
    v.emailApproved = true;
    EXPECT_EQ(AddedDevices::method(v), Method::emailCode);
    v.addedBy = Bytes(32, 2);
    EXPECT_EQ(AddedDevices::method(v), Method::addedByDevice);
}
