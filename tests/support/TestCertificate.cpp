/*
 * Builds the certificate, key, public point and pin that a TLS test needs, either fresh in
 * generate() or from kept PEM text in fromPEM(). Both take the uncompressed point through
 * publicPoint() and hash it for the pin, so the pin does not depend on how the certificate stores
 * the point. OpenSSL objects sit in unique_ptrs with their own free functions, so a throw on the
 * way releases them.
 */
#include "support/TestCertificate.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "core/platform/Crypto.hpp"

namespace kelpo::test {
namespace {

std::string drain(BIO* bio) {
    char* data = nullptr;
    // data points into memory the BIO owns, so the text is copied out before the caller frees the
    // BIO.
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

/// The key's 65-byte uncompressed public point.
Bytes publicPoint(EVP_PKEY* key) {
    size_t length = 0;
    // The first call, without a buffer, only asks for the length; the second fills the point.
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length);
    Bytes point(length);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), length, &length);
    // An uncompressed P-256 point is the byte 0x04 and two 32-byte coordinates, 65 bytes; a
    // compressed one has 33 and is refused here.
    if (point.size() != 65 || point[0] != 0x04) throw std::runtime_error("unexpected point form");
    return point;
}

}  // namespace

TestCertificate TestCertificate::generate(const std::string& commonName, bool expired, const std::string& altNames,
                                          std::chrono::seconds lifetime, bool compressedPoint) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("cannot make a test key");
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Seconds from now: an expired certificate runs from two days ago to one day ago, and lifetime
    // is then ignored.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -172800 : -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -86400 : static_cast<long>(lifetime.count()));
    // Read before the key may be switched to the compressed form, which publicPoint would refuse.
    // The switch in turn must precede X509_set_pubkey, which encodes the point into the
    // certificate.
    const Bytes point = publicPoint(key.get());
    if (compressedPoint &&
        EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed") != 1) {
        throw std::runtime_error("cannot compress the test key's point");
    }
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // Issuer and subject are the same name, as self-signing calls for. The name is copied, so the
    // common name has to be in it already.
    X509_set_issuer_name(cert.get(), name);
    if (!altNames.empty()) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, altNames.c_str());
        if (extension == nullptr || X509_add_ext(cert.get(), extension, -1) == 0) {
            X509_EXTENSION_free(extension);
            throw std::runtime_error("cannot add the alternative names " + altNames);
        }
        // X509_add_ext stores a copy, so the extension is still ours to free.
        X509_EXTENSION_free(extension);
    }
    // The signature covers the fields set above, so signing comes last.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");

    TestCertificate out;
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(certBio.get(), cert.get());
    out.certificatePEM = drain(certBio.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher is given, so the key is written unencrypted and can be loaded without a password.
    PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.privateKeyPEM = drain(keyBio.get());
    out.publicKey = point;
    out.pin = base64(crypto::sha256(out.publicKey));
    return out;
}

TestCertificate TestCertificate::fromPEM(std::string certificatePEM, std::string privateKeyPEM) {
    // The BIO reads the string in place without copying it, so the strings are moved into the
    // result only after both have been parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(certificatePEM.data(), static_cast<int>(certificatePEM.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!cert || !key) throw std::runtime_error("the certificate or its key does not read");
    // This admits other EC curves too; a P-384 key, with a 97-byte point, is turned down later by
    // publicPoint.
    if (!EVP_PKEY_is_a(key.get(), "EC") || X509_check_private_key(cert.get(), key.get()) != 1) {
        throw std::runtime_error("the key is not the certificate's P-256 key");
    }
    TestCertificate out;
    out.certificatePEM = std::move(certificatePEM);
    out.privateKeyPEM = std::move(privateKeyPEM);
    out.publicKey = publicPoint(key.get());
    out.pin = base64(crypto::sha256(out.publicKey));
    return out;
}

}  // namespace kelpo::test
