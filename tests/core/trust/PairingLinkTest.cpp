#include <gtest/gtest.h>

#include "core/connection/Errors.hpp"
#include "core/trust/PairingLink.hpp"

using namespace kelpo;

namespace {

// Bytes step by 7 and wrap at 256, so seq(3, 250) is 250, 1, 8. A different start for each item
// makes a mix-up between fields show in a comparison.
Bytes seq(size_t n, uint8_t start) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + i * 7);
    return out;
}

PairingLink sample() {
    return PairingLink{RelayEndpoint("relay.example", 443, base64(seq(32, 1))), seq(32, 2), seq(65, 3), seq(16, 4),
                       "Studio Mac"};
}

// The query items as already encoded text. text() joins them without any escaping, so a test can
// put in values that url() would not write.
struct Items {
    std::string r = "relay.example";
    std::string p = base64URL(seq(32, 1));
    std::string h = base64URL(seq(32, 2));
    std::string k = base64URL(seq(65, 3));
    std::string c = base64URL(seq(16, 4));
    std::string n = "Studio";
    std::string text(const std::string& prefix = "kelpo://pair") const {
        return prefix + "?r=" + r + "&p=" + p + "&h=" + h + "&k=" + k + "&c=" + c + "&n=" + n;
    }
};

std::string withPadding(const Bytes& b) { return base64(b); }

}  // namespace

TEST(PairingLink, WritesItemsInOrderAndParsesBackUnchanged) {
    auto link = sample();
    std::string url = link.url();
    EXPECT_EQ(url.rfind("kelpo://pair?r=relay.example&p=", 0), 0u) << url;
    EXPECT_NE(url.find("&n=Studio%20Mac"), std::string::npos) << url;
    EXPECT_EQ(PairingLink::parse(url), link);

    link.relay.port = 8443;
    // The name holds the characters that separate or escape query items, plus a non-ASCII letter.
    // If one were written raw, the name would be cut short or altered on the way back.
    link.hostName = "a&b=c+d%e #é";
    EXPECT_EQ(PairingLink::parse(link.url()), link);

    // An empty name can be written, but parsing replaces it with "host", so this link does not
    // come back equal.
    link.hostName = "";
    auto back = PairingLink::parse(link.url());
    EXPECT_EQ(back.hostName, "host");

    // A pin that does not decode is written as an empty item instead of making url() throw. The
    // error appears when the link is parsed.
    link.relay.pin = "not base64!";
    EXPECT_NE(link.url().find("&p=&h="), std::string::npos);
    EXPECT_THROW(PairingLink::parse(link.url()), DVError);
}

TEST(PairingLink, AcceptsTolerableVariants) {
    Items items;
    struct Case {
        std::string text;
        std::string name;
        uint16_t port;
    };
    Items port = items;
    port.r = "relay.example:8443";
    Items padded = items;
    padded.p = withPadding(seq(32, 1));  // standard alphabet with "="
    padded.k = withPadding(seq(65, 3));
    Items encoded = items;
    encoded.n = "Big%20room+1";
    Items noName = items;
    // Whitespace around the link is trimmed, including U+2028, and both base64 alphabets are read,
    // with or without padding. A plus sign in the name stays a plus. When an item is repeated the
    // first one counts, so the later c=AAAA cannot make the code too short. User, port, path,
    // fragment and unknown items are ignored.
    const Case cases[] = {
        {" \t\n" + items.text() + "\r\n\u2028", "Studio", 443},
        {port.text(), "Studio", 8443},
        {padded.text(), "Studio", 443},
        {encoded.text(), "Big room+1", 443},
        {noName.text().substr(0, noName.text().find("&n=")), "host", 443},
        {items.text() + "&n=Second", "Studio", 443},
        {items.text() + "&c=AAAA&x=1#fragment", "Studio", 443},
        {items.text("kelpo://user@pair:99/path"), "Studio", 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PairingLink link = PairingLink::parse(c.text);
        EXPECT_EQ(link.hostName, c.name);
        EXPECT_EQ(link.relay.port, c.port);
        EXPECT_EQ(link.relay.host, "relay.example");
        EXPECT_EQ(link.relay.pin, base64(seq(32, 1)));
        EXPECT_EQ(link.code, seq(16, 4));
    }
    Items emptyFirstName = items;
    // The text becomes "&n=&n=Later". The first n counts even though it is empty, so the result is
    // the default name and not "Later".
    emptyFirstName.n = "&n=Later";
    EXPECT_EQ(PairingLink::parse(emptyFirstName.text()).hostName, "host");
}

TEST(PairingLink, RefusesMalformedLinks) {
    Items ok;
    auto variant = [&](auto change) {
        Items items = ok;
        change(items);
        return items.text();
    };
    // Scheme and host are matched with case, and the lengths are exact: 32 bytes for p and h, 65
    // for k and 16 for c, each tried one byte short and one byte long. The port must fit 16 bits,
    // so 70000 fails. A name must be percent-encoded ASCII that decodes to valid UTF-8, so a raw
    // space or a raw accented letter is refused as well.
    const std::string bad[] = {
        "",
        "not a link",
        ok.text("Kelpo://pair"),
        ok.text("kelpo://Pair"),
        ok.text("kelpo:pair"),
        ok.text("kelpo:///pair"),
        ok.text("kelpo://pairs"),
        ok.text("http://pair"),
        "kelpo://pair",
        variant([](Items& i) { i.p = base64URL(seq(31, 1)); }),
        variant([](Items& i) { i.p = base64URL(seq(33, 1)); }),
        variant([](Items& i) { i.h = base64URL(seq(31, 2)); }),
        variant([](Items& i) { i.h = base64URL(seq(33, 2)); }),
        variant([](Items& i) { i.k = base64URL(seq(64, 3)); }),
        variant([](Items& i) { i.k = base64URL(seq(66, 3)); }),
        variant([](Items& i) { i.c = base64URL(seq(15, 4)); }),
        variant([](Items& i) { i.c = base64URL(seq(17, 4)); }),
        variant([](Items& i) { i.c = i.c.substr(0, 21); }),  // a length leaving remainder 1 never decodes
        variant([](Items& i) { i.c = "!" + i.c.substr(1); }),
        variant([](Items& i) { i.h = i.h.substr(0, 10) + "%20" + i.h.substr(10); }),
        variant([](Items& i) { i.r = ""; }),
        variant([](Items& i) { i.r = ":"; }),
        variant([](Items& i) { i.r = "relay:70000"; }),
        variant([](Items& i) { i.r = "relay:-1"; }),
        variant([](Items& i) { i.r = "relay:80:80"; }),
        variant([](Items& i) { i.n = "bad%FFname"; }),
        variant([](Items& i) { i.n = "broken%2"; }),
        variant([](Items& i) { i.n = "space inside"; }),
        variant([](Items& i) { i.n = "caf\xC3\xA9"; }),
        "kelpo://pair?r=relay.example&p&h=x",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        try {
            PairingLink::parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const DVError& error) {
            EXPECT_EQ(error.kind(), DVError::Kind::badPairingLink);
            EXPECT_STREQ(error.what(), "invalid pairing link");
        }
    }
}
