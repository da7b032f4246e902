#pragma once
// Self-signed certificates made at test time for the loopback TLS doubles.

#include <chrono>
#include <string>

#include "core/platform/Bytes.hpp"

namespace kelpo::test {

struct TestCertificate {
    std::string certificatePEM;
    std::string privateKeyPEM;
    /// The 65-byte uncompressed public point of the key.
    Bytes publicKey;
    /// base64 of the SHA-256 of publicKey: what a client pins.
    std::string pin;

    /// A fresh P-256 key and a self-signed certificate for it, issued to `commonName`, valid from an hour
    /// ago until `lifetime` from now; with `expired`, its validity ended a day ago. `altNames` are
    /// subject alternative names in OpenSSL's form ("IP:127.0.0.1,DNS:localhost"), for clients that
    /// check the host name. With `compressedPoint`, the certificate stores the key's point in compressed
    /// form (33 bytes); publicKey and pin stay those of the uncompressed point.
    static TestCertificate generate(const std::string& commonName = "loopback relay", bool expired = false,
                                    const std::string& altNames = "",
                                    std::chrono::seconds lifetime = std::chrono::hours(1),
                                    bool compressedPoint = false);
    /// A kept certificate and its P-256 key, with the public point and pin computed. Throws
    /// std::runtime_error when either does not read, the key is not P-256, or they do not belong together.
    static TestCertificate fromPEM(std::string certificatePEM, std::string privateKeyPEM);
};

}  // namespace kelpo::test
