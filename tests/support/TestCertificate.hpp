#pragma once
// Self-signed certificates made at test time for the loopback TLS doubles.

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

    /// A fresh P-256 key and a self-signed certificate for it, issued to `commonName`; with `expired`,
    /// its validity ended a day ago. `altNames` are subject alternative names in OpenSSL's form
    /// ("IP:127.0.0.1,DNS:localhost"), for clients that check the host name.
    static TestCertificate generate(const std::string& commonName = "loopback relay", bool expired = false,
                                    const std::string& altNames = "");
};

}  // namespace kelpo::test
