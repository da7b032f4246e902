/*
 * Runs TLS over an already connected stream with OpenSSL: clients check the server by a key pin,
 * servers present a certificate and choose an ALPN protocol. Both ends build a TlsStream and drive
 * its handshake to the end before handing it out as a plain Stream. Reads go from the socket
 * straight into OpenSSL, but what OpenSSL writes collects in a buffer that the stream then sends
 * over the TCP stream itself. So after any OpenSSL call that may write, the collected records
 * still have to be sent. Setup and handshake failures surface as NetworkError.
 */
#include "core/platform/Tls.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kelpo::net {
namespace {

struct SslCtxDeleter {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// Empties OpenSSL's per-thread error queue, oldest entry first, and joins the reasons with "; ". A
// second call right after it therefore finds nothing and answers "unknown error".
std::string lastSslError() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        if (!text.empty()) text += "; ";
        text += reason != nullptr ? reason : "error " + std::to_string(code);
    }
    return text.empty() ? "unknown error" : text;
}

// The uncompressed point (0x04, X, Y) of an elliptic-curve key, whatever form its certificate stored.
std::optional<Bytes> uncompressedPoint(EVP_PKEY* key) {
    // Both start null so that OpenSSL allocates them, and so that the frees at the end also hold
    // when a lookup failed, since BN_free accepts null.
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    std::optional<Bytes> point;
    // Bytes per coordinate, rounded up: a 256-bit key gives 32 and so a 65-byte point, a 521-bit
    // key gives 66 and 133 bytes.
    const int size = (EVP_PKEY_get_bits(key) + 7) / 8;
    if (size > 0 && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1) {
        Bytes bytes(1 + 2 * static_cast<size_t>(size));
        bytes[0] = 0x04;
        // The padded form keeps leading zero bytes. Without it a coordinate that happens to be
        // short would shift the layout and change the pin of the same key.
        if (BN_bn2binpad(x, bytes.data() + 1, size) == size && BN_bn2binpad(y, bytes.data() + 1 + size, size) == size) {
            point = std::move(bytes);
        }
    }
    BN_free(x);
    BN_free(y);
    return point;
}

// The raw form of a public key: the uncompressed point of an elliptic-curve key, the PKCS #1
// structure of RSA.
std::optional<Bytes> rawPublicKey(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) return uncompressedPoint(key);
    // The first call only measures. The second one writes and moves the pointer it is given past
    // the end, hence the separate variable `out`.
    int length = i2d_PublicKey(key, nullptr);
    if (length <= 0) return std::nullopt;
    Bytes raw(static_cast<size_t>(length));
    unsigned char* out = raw.data();
    if (i2d_PublicKey(key, &out) != length) return std::nullopt;
    return raw;
}

// The pin is the base64 of the SHA-256 over the raw key alone, without the algorithm identifier
// that a SubjectPublicKeyInfo would add, so pins computed over that structure do not match. Empty
// when the key cannot be encoded or hashed.
std::optional<std::string> pinOf(EVP_PKEY* key) {
    auto raw = rawPublicKey(key);
    if (!raw) return std::nullopt;
    Bytes digest(32);
    unsigned int size = 0;
    if (EVP_Digest(raw->data(), raw->size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return std::nullopt;
    return base64(digest);
}

// Per-connection state the pin check reads and reports through.
struct PinCheck {
    std::string pin;
    bool mismatch = false;
};

// Stands in for OpenSSL's own chain verification, so the pin alone decides: issuer, expiry and
// host name are not looked at here. A missing certificate or a key that cannot be hashed counts as
// a mismatch. The flag lets handshake() name the cause instead of a generic OpenSSL reason.
int verifyPin(X509_STORE_CTX* store, void* arg) {
    auto* check = static_cast<PinCheck*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    EVP_PKEY* key = leaf != nullptr ? X509_get0_pubkey(leaf) : nullptr;
    auto pin = key != nullptr ? pinOf(key) : std::nullopt;
    if (pin && *pin == check->pin) return 1;
    check->mismatch = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Builds the ALPN wire form, each name after one length byte: "h2" and "http/1.1" become 2, "h2",
// 8, "http/1.1", 12 bytes in all. Names that are empty or longer than 255 bytes have no valid
// length byte and are left out.
Bytes alpnWire(const std::vector<std::string>& protocols) {
    Bytes wire;
    for (const auto& p : protocols) {
        if (p.empty() || p.size() > 255) continue;
        wire.push_back(static_cast<uint8_t>(p.size()));
        wire.insert(wire.end(), p.begin(), p.end());
    }
    return wire;
}

// A write-only BIO that appends what TLS writes to a Bytes buffer (its data pointer). The stream sends
// that buffer itself, so many records reach the socket in one system call and wake the reader once.
BIO_METHOD* collectingBioMethod() {
    // Built once, on first use, and kept for the life of the process. A failed creation is
    // remembered as null too, and the TlsStream constructor then throws.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelpo collected records");
        if (m == nullptr) return m;
        BIO_meth_set_write_ex(m, [](BIO* bio, const char* data, size_t size, size_t* written) -> int {
            auto* out = static_cast<Bytes*>(BIO_get_data(bio));
            const auto* bytes = reinterpret_cast<const uint8_t*>(data);
            // Takes every byte offered, so OpenSSL never sees a short or blocked write; waiting
            // for the socket is left to sendCollected().
            out->insert(out->end(), bytes, bytes + size);
            *written = size;
            return 1;
        });
        // OpenSSL flushes its write BIO during the handshake and takes zero for a flush that has
        // to be retried, so flush must answer 1 although nothing is sent here.
        BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
        BIO_meth_set_create(m, [](BIO* bio) -> int {
            // A BIO that is not marked initialized refuses writes.
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

// Owns both the TCP stream and the SSL. The write BIO and the SSL's extra data hold raw pointers
// into this object, so it must stay at one address; it is created on the heap and passed around by
// pointer.
class TlsStream final : public Stream {
public:
    TlsStream(std::unique_ptr<Stream> tcp, SSL* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {
        // BIO_NOCLOSE leaves the descriptor to tcp_, which would otherwise see it closed by
        // SSL_free.
        BIO* readBio = BIO_new_socket(tcp_->fd(), BIO_NOCLOSE);
        BIO* writeBio = collectingBioMethod() != nullptr ? BIO_new(collectingBioMethod()) : nullptr;
        if (readBio == nullptr || writeBio == nullptr) {
            BIO_free(readBio);
            BIO_free(writeBio);
            // The destructor does not run when the constructor throws, so the SSL taken over from
            // the caller is freed here.
            SSL_free(ssl_);
            throw NetworkError(NetworkError::Kind::failed, "TLS setup failed: " + lastSslError());
        }
        BIO_set_data(writeBio, &collected_);
        SSL_set_bio(ssl_, readBio, writeBio);
        // Slot 0 is how selectProtocol() gets from the SSL back to this stream.
        SSL_set_ex_data(ssl_, 0, this);
    }
    // Runs before the members are destroyed, so the buffer and the pin check that OpenSSL points
    // to outlive the SSL.
    ~TlsStream() override { SSL_free(ssl_); }

    SSL* ssl() const { return ssl_; }

    // Drives the handshake to its end within the deadline.
    void handshake(Deadline deadline, const Waker& cancel) {
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
            // call could turn a plain "want read" into a failure.
            ERR_clear_error();
            int r = SSL_do_handshake(ssl_);
            int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
            if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                // Saved first, because sending the alert may change errno.
                int code = errno;
                sendCollectedBestEffort();  // the alert, if any
                std::string reason = pin_ && pin_->mismatch ? "server key does not match the pin"
                                     : error == SSL_ERROR_SYSCALL && code != 0 ? std::strerror(code)
                                     : error == SSL_ERROR_SYSCALL             ? "connection closed"
                                                                              : lastSslError();
                ERR_clear_error();
                throw NetworkError(NetworkError::Kind::failed, "TLS handshake failed: " + reason);
            }
            while (!sendCollected("TLS handshake failed")) waitReady(tcp_->fd(), writable, deadline, cancel);
            // Checked only after the records are sent: the last handshake step can itself leave
            // records the peer still waits for. For the same reason sending comes before waiting
            // to read, or both ends could wait for each other.
            if (error == SSL_ERROR_NONE) return;
            waitReady(tcp_->fd(), error == SSL_ERROR_WANT_READ ? readable : writable, deadline, cancel);
        }
    }

    // Read-ahead can leave further records inside OpenSSL that the socket no longer shows as
    // readable, so a caller should read until wantRead before it waits on fd(). The result is
    // worked out before anything is sent, since sending could disturb errno.
    IoResult read(std::span<uint8_t> buffer) override {
        ERR_clear_error();
        size_t n = 0;
        int r = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
        IoResult result = r == 1 ? IoResult{n, IoResult::Status::progressed} : status(r, "TLS receive failed");
        // Reading may produce records to send (rare after the handshake); they go now or with the next write.
        if (!collected_.empty()) sendCollectedBestEffort();
        return result;
    }

    // Encrypts up to writeBatch bytes and sends the records. When the socket takes them only in part,
    // answers wantWrite; the caller then calls again with the same bytes, as with OpenSSL's own retry
    // rule, and the count is reported once every record is sent.
    IoResult write(ByteView bytes) override {
        // Nonzero means an earlier call already encrypted these bytes; encrypting them again would
        // send them twice. With 307200 bytes, the first call encrypts 262144 and may answer
        // wantWrite; the repeated call only sends the rest, then reports 262144, and the caller
        // goes on with the remaining 45056.
        if (unreported_ == 0) {
            // Records left over from the handshake or a read go first, so a new batch is not
            // encrypted while the socket is still blocked.
            if (!sendCollected("TLS send failed")) return {0, IoResult::Status::wantWrite};
            if (bytes.empty()) return {0, IoResult::Status::progressed};
            ERR_clear_error();
            size_t n = 0;
            int r = SSL_write_ex(ssl_, bytes.data(), std::min(bytes.size(), writeBatch), &n);
            if (r != 1) return status(r, "TLS send failed");
            unreported_ = n;
        }
        if (!sendCollected("TLS send failed")) return {0, IoResult::Status::wantWrite};
        return {std::exchange(unreported_, 0), IoResult::Status::progressed};
    }

    // Queues the close_notify alert, tries once to send it and then shuts TCP down, without
    // waiting for the peer's own alert.
    void shutdown() noexcept override {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
        sendCollectedBestEffort();
        tcp_->shutdown();
    }

    int fd() const noexcept override { return tcp_->fd(); }
    std::vector<std::string> offeredProtocols() const override { return offered_; }

    std::vector<std::string> offered_;
    // The pin the client checks the server's key against; lives as long as the SSL that reads it.
    std::unique_ptr<PinCheck> pin_;

private:
    // Plaintext taken by one SSL_write: about 16 full records per system call.
    static constexpr size_t writeBatch = 256 * 1024;

    // Sends the collected records; false when the socket would block first. Throws NetworkError
    // (named by `what`) when the socket fails.
    bool sendCollected(const char* what) {
        // If 1000 bytes are collected and the socket takes 600, sent_ stays at 600 and the next
        // call resumes there. The buffer is cleared only once all of it has gone.
        while (sent_ < collected_.size()) {
            IoResult result;
            try {
                result = tcp_->write(ByteView(collected_).subspan(sent_));
            } catch (const NetworkError& e) {
                throw NetworkError::fromErrno(what, e.code());
            }
            if (result.status != IoResult::Status::progressed) return false;
            sent_ += result.bytes;
        }
        collected_.clear();
        sent_ = 0;
        return true;
    }

    void sendCollectedBestEffort() noexcept {
        try {
            sendCollected("TLS send failed");
        } catch (const NetworkError&) {
        }
    }

    // Must directly follow the failed SSL call, as it depends on that call's errno and error
    // queue.
    IoResult status(int r, const char* what) {
        int error = SSL_get_error(ssl_, r);
        switch (error) {
            case SSL_ERROR_WANT_READ: return {0, IoResult::Status::wantRead};
            case SSL_ERROR_WANT_WRITE: return {0, IoResult::Status::wantWrite};
            case SSL_ERROR_ZERO_RETURN: return {0, IoResult::Status::ended};
            case SSL_ERROR_SYSCALL:
                // No errno means the connection closed without a system error, which counts as the
                // end of the stream.
                if (errno == 0) return {0, IoResult::Status::ended};
                throw NetworkError::fromErrno(what, errno);
            default: {
                std::string reason = lastSslError();
                throw NetworkError(NetworkError::Kind::failed, std::string(what) + ": " + reason);
            }
        }
    }

    std::unique_ptr<Stream> tcp_;
    SSL* ssl_;
    Bytes collected_;        // records written by TLS, sent from sent_ on
    size_t sent_ = 0;
    size_t unreported_ = 0;  // plaintext bytes encrypted into collected_ and not yet reported written
};

// The buffer has the size of an IPv6 address and so holds an IPv4 one as well.
bool isAddressLiteral(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

void commonOptions(SSL_CTX* ctx) {
    // With the first option, a peer that closes TCP without close_notify reads as an ordinary end,
    // so `ended` does not tell the two apart.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // Read whatever the socket holds in one system call, not one call per TLS record.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 128 * 1024);
    // No partial-write mode: with it, SSL_write returns after every record. The collecting BIO never
    // blocks, so one SSL_write_ex encrypts a whole batch and it leaves in one system call.
}

int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void* arg) {
    // The server's order of preference wins: the outer loop runs over the accepted names, the
    // inner one over the client's offer.
    const auto& accepted = *static_cast<const std::vector<std::string>*>(arg);
    auto* stream = static_cast<TlsStream*>(SSL_get_ex_data(ssl, 0));
    std::vector<std::pair<const unsigned char*, unsigned char>> offered;
    for (unsigned int i = 0; i < inLength;) {
        unsigned char length = in[i];
        // An empty name or a length running past the end stops the parsing; the names read before
        // it still count.
        if (length == 0 || i + 1 + length > inLength) break;
        offered.emplace_back(in + i + 1, length);
        if (stream != nullptr) stream->offered_.emplace_back(reinterpret_cast<const char*>(in + i + 1), length);
        i += 1 + length;
    }
    for (const auto& want : accepted) {
        for (const auto& [name, length] : offered) {
            if (want.size() == length && std::memcmp(want.data(), name, length) == 0) {
                *out = name;
                *outLength = length;
                return SSL_TLSEXT_ERR_OK;
            }
        }
    }
    // Without a common protocol the handshake goes on, with no ALPN answer to the client.
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::unique_ptr<Stream> startTlsClient(std::unique_ptr<Stream> tcp, const TlsClientOptions& options,
                                       const std::string& serverName, Deadline deadline, const Waker& cancel) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) throw NetworkError(NetworkError::Kind::failed, "TLS setup failed: " + lastSslError());
    commonOptions(ctx.get());
    // SSL_new copies the version limit, verify mode and ALPN list from the context, so they have
    // to be set before it.
    SSL_CTX_set_min_proto_version(ctx.get(), options.minVersion);
    // With SSL_VERIFY_PEER, a zero from verifyPin ends the handshake; a client without it would
    // carry on.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    Bytes alpn = alpnWire(options.protocols);
    // Unlike most OpenSSL setters, this one returns 0 on success.
    if (!alpn.empty() && SSL_CTX_set_alpn_protos(ctx.get(), alpn.data(), static_cast<unsigned>(alpn.size())) != 0) {
        throw NetworkError(NetworkError::Kind::failed, "TLS setup failed: ALPN");
    }
    SSL* ssl = SSL_new(ctx.get());
    if (ssl == nullptr) throw NetworkError(NetworkError::Kind::failed, "TLS setup failed: " + lastSslError());
    // From here on the stream owns the SSL, so a throwing handshake frees both it and the TCP
    // stream.
    auto stream = std::make_unique<TlsStream>(std::move(tcp), ssl);
    stream->pin_ = std::make_unique<PinCheck>(PinCheck{options.pin, false});
    // OpenSSL reads this callback from the context during the handshake, so setting it after
    // SSL_new still works. The SSL keeps its own reference to the context, which therefore
    // survives the end of this function.
    SSL_CTX_set_cert_verify_callback(ctx.get(), verifyPin, stream->pin_.get());
    // Server name indication carries host names only, not IP addresses.
    if (!serverName.empty() && !isAddressLiteral(serverName)) {
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(serverName.c_str()));
    }
    SSL_set_connect_state(ssl);
    stream->handshake(deadline, cancel);
    return stream;
}

// One deadline covers both the TCP connect and the TLS handshake.
std::unique_ptr<Stream> connectStream(const std::string& host, uint16_t port, const ConnectionParameters& parameters,
                                      Deadline deadline, const Waker& cancel) {
    auto tcp = connectTcp(host, port, parameters.tcp, deadline, cancel);
    if (!parameters.tls) return tcp;
    return startTlsClient(std::move(tcp), *parameters.tls, host, deadline, cancel);
}

// OpenSSL keeps a pointer to `protocols`, so the list must neither move nor go before the last
// handshake made from this context has finished.
struct TlsServerContext::State {
    SslCtxPtr ctx;
    std::vector<std::string> protocols;
};

TlsServerContext::TlsServerContext(const TlsServerOptions& options) : state_(std::make_unique<State>()) {
    state_->protocols = options.protocols;
    state_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = state_->ctx.get();
    if (ctx == nullptr) throw NetworkError(NetworkError::Kind::failed, "TLS setup failed: " + lastSslError());
    commonOptions(ctx);
    // Keeps a TLS 1.3 server from sending session tickets after the handshake.
    SSL_CTX_set_num_tickets(ctx, 0);
    // Zero leaves the library's own limit in place.
    if (options.minVersion != 0) SSL_CTX_set_min_proto_version(ctx, options.minVersion);
    if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, options.maxVersion);

    BIO* certBio = BIO_new_mem_buf(options.certificatePEM.data(), static_cast<int>(options.certificatePEM.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(options.privateKeyPEM.data(), static_cast<int>(options.privateKeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    // The certificate goes in first, so that setting the key also fails when the two do not belong
    // together.
    bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds its own references, so these are released on success and failure alike;
    // both free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw NetworkError(NetworkError::Kind::failed, "TLS certificate or key unusable: " + lastSslError());
    SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, &state_->protocols);
}

TlsServerContext::~TlsServerContext() = default;

std::unique_ptr<Stream> TlsServerContext::accept(std::unique_ptr<Stream> tcp, Deadline deadline,
                                                 const Waker& cancel) const {
    SSL* ssl = SSL_new(state_->ctx.get());
    if (ssl == nullptr) throw NetworkError(NetworkError::Kind::failed, "TLS setup failed: " + lastSslError());
    // The stream must exist before the handshake starts, because selectProtocol() records the
    // client's offer in it.
    auto stream = std::make_unique<TlsStream>(std::move(tcp), ssl);
    SSL_set_accept_state(ssl);
    stream->handshake(deadline, cancel);
    return stream;
}

}  // namespace kelpo::net
