#pragma once
// TLS over the non-blocking streams of Socket.hpp, on OpenSSL. The client side replaces certificate
// checking with a key pin; the server side exists for loopback test doubles.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/Socket.hpp"

namespace kelpo::net {

/// TLS versions by their protocol numbers.
inline constexpr int tls12 = 0x0303;
inline constexpr int tls13 = 0x0304;

/// Client TLS settings. The certificate check is replaced entirely by `pin`: the connection is
/// accepted if and only if the base64 SHA-256 of the leaf key's raw form equals `pin` exactly
/// (no authority, name or date checks).
struct TlsClientOptions {
    int minVersion = tls13;
    /// Application protocols offered by ALPN, in order of preference.
    std::vector<std::string> protocols;
    std::string pin;
};

/// Everything a client connection is opened with: TCP options and, when present, TLS on top.
struct ConnectionParameters {
    TcpOptions tcp;
    std::optional<TlsClientOptions> tls;
};

/// Runs the client handshake on a connected stream. `serverName` is sent as SNI unless it is an
/// address literal. Throws NetworkError: `failed` with the TLS reason (a key that does not match the
/// pin fails here, before any application byte is read), `timedOut`, or `cancelled`.
std::unique_ptr<Stream> startTlsClient(std::unique_ptr<Stream> tcp, const TlsClientOptions& options,
                                       const std::string& serverName, Deadline deadline, const Waker& cancel);

/// Opens a client connection with `parameters`: resolution, TCP and, if asked, TLS, all within the
/// deadline. Throws NetworkError as connectTcp and startTlsClient do.
std::unique_ptr<Stream> connectStream(const std::string& host, uint16_t port, const ConnectionParameters& parameters,
                                      Deadline deadline, const Waker& cancel);

/// Server TLS settings (test doubles): PEM certificate and key, version bounds (0: library default),
/// the protocols the server accepts by ALPN (the first one the client also offers is chosen).
struct TlsServerOptions {
    std::string certificatePEM;
    std::string privateKeyPEM;
    int minVersion = 0;
    int maxVersion = 0;
    std::vector<std::string> protocols;
};

/// A server TLS context, made once and shared by every accepted connection; safe from any thread.
class TlsServerContext {
public:
    /// Throws NetworkError when the certificate or key cannot be loaded.
    explicit TlsServerContext(const TlsServerOptions& options);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    /// Runs the server handshake on an accepted stream. Throws NetworkError like startTlsClient.
    std::unique_ptr<Stream> accept(std::unique_ptr<Stream> tcp, Deadline deadline, const Waker& cancel) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace kelpo::net
