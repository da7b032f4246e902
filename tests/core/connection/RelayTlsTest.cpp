/*
 * Exercises the TLS client side of a relay connection against a real listener on the loopback
 * address, with certificates generated on the spot. Each test turns a pin into client parameters
 * through Relay::tlsParameters and opens a connection, which either carries frames both ways or
 * has to fail in a particular manner. Opening blocks until the handshake ends, so where the server
 * takes part its accept runs on a second thread and the test collects the result from a future.
 * The last test works one layer lower, on the raw stream, to count writes.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <future>
#include <stop_token>
#include <vector>

#include "core/connection/Relay.hpp"
#include "core/platform/Crypto.hpp"
#include "support/LoopbackServer.hpp"
#include "support/TestCertificate.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

// Builds the listener's side of the handshake from a generated certificate. Only the TLS 1.2 test
// passes maxVersion; the others leave it at 0.
net::TlsServerOptions serverOptions(const test::TestCertificate& cert, int maxVersion = 0) {
    net::TlsServerOptions options;
    options.certificatePEM = cert.certificatePEM;
    options.privateKeyPEM = cert.privateKeyPEM;
    options.maxVersion = maxVersion;
    options.protocols = {"kp1"};
    return options;
}

}  // namespace

TEST(RelayTls, PinnedKeyIsAcceptedWhateverNameAndDatesAndKp1IsOffered) {
    // Both rounds use a certificate whose name does not match the address, and the second one has
    // also expired. The pin alone has to carry the connection.
    for (bool expired : {false, true}) {
        auto cert = test::TestCertificate::generate("some other name", expired);
        test::LoopbackListener listener(serverOptions(cert));
        auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
        auto client = FramedConnection::open("127.0.0.1", listener.port(), Relay::tlsParameters(cert.pin), 5s);
        // Waiting on the future here also rethrows whatever went wrong in the server's handshake.
        auto server = FramedConnection::adopt(accepted.get());
        EXPECT_EQ(server->offeredProtocols(), std::vector<std::string>{"kp1"});
        server->send(frameMessage(100, bytesOf("hello")));
        EXPECT_EQ(stringOf(client->expect(100, 5s)), "hello");
        client->send(frameMessage(101, bytesOf("back")));
        EXPECT_EQ(stringOf(server->expect(101, 5s)), "back");
    }
}

TEST(RelayTls, PinIsTheUncompressedPointWhateverFormTheCertificateStores) {
    // The last argument asks for a key stored as a compressed point, while cert.pin goes to the
    // client as in the other tests.
    auto cert = test::TestCertificate::generate("relay", false, "", std::chrono::hours(1), true);
    {
        // Length -1 makes OpenSSL measure the text with strlen, so it must end in a null byte. The
        // BIO reads the string in place, so cert has to outlive it.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(cert.certificatePEM.data(), -1), BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                          X509_free);
        ASSERT_TRUE(x509);
        // With a null output pointer the call just returns the length: 33 is one prefix byte plus
        // a 32-byte coordinate, where an uncompressed point would take 1 + 32 + 32 = 65. Without
        // this check the test could pass on an ordinary certificate.
        ASSERT_EQ(i2d_PublicKey(X509_get0_pubkey(x509.get()), nullptr), 33);  // the compressed form
    }
    test::LoopbackListener listener(serverOptions(cert));
    auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
    auto client = FramedConnection::open("127.0.0.1", listener.port(), Relay::tlsParameters(cert.pin), 5s);
    auto server = FramedConnection::adopt(accepted.get());
    server->send(frameMessage(100, bytesOf("hello")));
    EXPECT_EQ(stringOf(client->expect(100, 5s)), "hello");
}

TEST(RelayTls, KeyNotMatchingThePinIsRefusedDuringTheHandshake) {
    auto cert = test::TestCertificate::generate();
    auto other = test::TestCertificate::generate();
    test::LoopbackListener listener(serverOptions(cert));
    // The server would send a frame at once; the client must never get that far.
    auto served = std::async(std::launch::async, [&] {
        auto stream = listener.accept();
        test::writeAll(*stream, frameMessage(100, bytesOf("challenge")));
    });
    try {
        // The pin belongs to a second, unrelated key, so nothing but the pin comparison separates
        // this from a good connection.
        FramedConnection::open("127.0.0.1", listener.port(), Relay::tlsParameters(other.pin), 5s);
        FAIL() << "opened";
    } catch (const net::NetworkError& e) {
        EXPECT_EQ(e.kind(), net::NetworkError::Kind::failed);
        // The text must mention the pin, which tells this refusal apart from other handshake
        // failures of the same kind.
        EXPECT_NE(std::string(e.what()).find("pin"), std::string::npos) << e.what();
    }
    EXPECT_ANY_THROW(served.get());  // the server's handshake fails on the client's alert
}

TEST(RelayTls, ServerBelowTls13IsRefused) {
    auto cert = test::TestCertificate::generate();
    // The server tops out at TLS 1.2 although its key matches the pin, so the version alone causes
    // the refusal.
    test::LoopbackListener listener(serverOptions(cert, net::tls12));
    auto served = std::async(std::launch::async, [&] { return listener.accept(); });
    EXPECT_THROW(FramedConnection::open("127.0.0.1", listener.port(), Relay::tlsParameters(cert.pin), 5s),
                 net::NetworkError);
    EXPECT_ANY_THROW(served.get());
}

TEST(RelayTls, OpenFailsWithTimeoutWhenTheHandshakeStalls) {
    auto cert = test::TestCertificate::generate();
    test::LoopbackListener listener(serverOptions(cert));  // never accepts: TCP connects, TLS never answers
    auto started = std::chrono::steady_clock::now();
    try {
        FramedConnection::open("127.0.0.1", listener.port(), Relay::tlsParameters(cert.pin), 100ms);
        FAIL() << "opened";
    } catch (const DVError& e) {
        EXPECT_EQ(e.kind(), DVError::Kind::timeout);
    }
    // A loose upper bound for slow machines: it shows that the 100 ms limit ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(RelayTls, OpenIsCancelledByItsStopToken) {
    auto cert = test::TestCertificate::generate();
    test::LoopbackListener listener(serverOptions(cert));
    std::stop_source stop;
    auto opening = std::async(std::launch::async, [&] {
        try {
            // The 60 s limit is far beyond the 5 s the test waits below, so a prompt end can only
            // come from the stop token.
            FramedConnection::open("127.0.0.1", listener.port(), Relay::tlsParameters(cert.pin), 60s, stop.get_token());
        } catch (const DVError& e) {
            return e.kind();
        }
        // Reached when open returns without throwing; the value differs from the expected closed,
        // so the final check fails.
        return DVError::Kind::notPaired;
    });
    // Still pending after 50 ms, so the stop below interrupts a wait that is under way.
    EXPECT_EQ(opening.wait_for(50ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(opening.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(opening.get(), DVError::Kind::closed);
}

// One write encrypts a batch of many records and sends them together (one system call and one reader
// wake-up for a batch, not for every 16 KiB record); the bytes arrive intact and in order.
TEST(RelayTls, OneWriteSendsABatchOfRecords) {
    auto cert = test::TestCertificate::generate();
    test::LoopbackListener listener(serverOptions(cert));
    auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
    // Nothing signals this waker; it just fills the parameter that could interrupt a wait.
    net::Waker never;
    auto client = net::connectStream("127.0.0.1", listener.port(), Relay::tlsParameters(cert.pin),
                                     net::Clock::now() + 5s, never);
    auto server = accepted.get();
    // The reader must run alongside the writer, since a full socket buffer would otherwise stall
    // the writes for good.
    auto received = std::async(std::launch::async, [&] { return test::readUntilEnd(*server, 10s); });

    const Bytes bytes = randomBytes(1024 * 1024);
    std::vector<size_t> steps;
    ByteView rest(bytes);
    while (!rest.empty()) {
        auto result = client->write(rest);
        // Without this stop, an ended stream would keep the loop going with nothing left to make
        // progress.
        ASSERT_NE(result.status, net::IoResult::Status::ended);
        if (result.status == net::IoResult::Status::progressed) {
            steps.push_back(result.bytes);
            rest = rest.subspan(result.bytes);
        } else {
            // TLS may need to read before it can write on, so the wait follows the direction the
            // stream asked for.
            net::waitFor(*client, result.status == net::IoResult::Status::wantWrite ? net::writable : net::readable,
                         never);
        }
    }
    // Ends the stream, which is what lets readUntilEnd return.
    client->shutdown();
    // 1 MiB is 64 records of 16 KiB, so four writes means an average of at least 16 records in
    // each.
    EXPECT_LE(steps.size(), 4u) << "a MiB took " << steps.size() << " writes";
    EXPECT_EQ(received.get(), bytes);
}
