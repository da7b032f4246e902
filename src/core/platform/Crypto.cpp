/*
 * Wraps OpenSSL's EVP and EC interfaces for hashing, MACs, key derivation, AES-256-GCM, Ed25519
 * checks and P-256 keys. Shared algorithm objects come from algorithms(); working contexts are
 * made per call, except in Sha256 and AES256GCM, which keep theirs between calls. One-shot and
 * keyed AES-GCM run through the same gcmSeal and gcmOpenInto, and HKDF is built on hmacSHA256.
 * Library errors mostly leave through fail as CryptoError, while a tag or signature that does not
 * verify comes back as nothing or false. Copies of a P-256 private key share one State, whose
 * signing key object is built on first use.
 */
#include "core/platform/Crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <cstdlib>

namespace kelpo {

namespace {

// The tag follows the ciphertext, so 100 bytes of text seal to 116 and an empty text to 16.
constexpr size_t kTagLength = 16;
constexpr size_t kNonceLength = 12;
constexpr size_t kScalarLength = 32;
// The format byte 0x04, then x and y of 32 bytes each: 1 + 32 + 32 = 65.
constexpr size_t kPointLength = 65;

// Empties this thread's OpenSSL error queue before throwing, so that a stale entry is not taken
// for the outcome of a later call.
[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw CryptoError(what);
}

// The free function is a template argument, so the deleter carries no state. Objects made before a
// fail() are released as the exception unwinds.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// Algorithms fetched once per process and shared read-only by every thread.
struct Algorithms {
    // No destructor frees these handles; they are held for the life of the process.
    EVP_MD* sha256 = nullptr;
    EVP_CIPHER* aes256gcm = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_MAC_CTX* hmacTemplate = nullptr;  // HMAC with SHA-256 chosen; duplicated per use
    EC_GROUP* p256 = nullptr;

    Algorithms() {
        sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        aes256gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        // A failed fetch leaves the template null as well, so the check below needs to test only
        // the template.
        if (hmac != nullptr) hmacTemplate = EVP_MAC_CTX_new(hmac);
        p256 = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        if (sha256 == nullptr || aes256gcm == nullptr || hmacTemplate == nullptr || p256 == nullptr) {
            std::abort();  // the crypto library is unusable; nothing can work
        }
        // The parameter constructor takes a non-const pointer, hence the writable array; the
        // length 0 makes OpenSSL measure the string.
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (EVP_MAC_CTX_set_params(hmacTemplate, params) != 1) std::abort();
    }
};

// The first caller builds the static while other threads wait for it, so no start-up call is
// needed.
const Algorithms& algorithms() {
    static const Algorithms instance;
    return instance;
}

// The EVP update calls take int lengths; a size above INT_MAX would otherwise be narrowed to a
// wrong value.
int intLength(size_t n) {
    if (n > static_cast<size_t>(INT_MAX)) fail("input too large");
    return static_cast<int>(n);
}

// The public point as an EVP_PKEY; nothing when the bytes are not a valid uncompressed P-256 point.
PkeyPtr publicKeyObject(ByteView point) {
    // A bad point returns null while a failure of OpenSSL itself throws, so null tells the caller
    // something about the input alone.
    if (!crypto::isValidP256PublicKey(point)) return nullptr;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        fail("P-256 public key import failed");
    }
    // The builder only points at the pushed data until this call copies it into one array, so
    // `point` must stay alive up to here.
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        fail("P-256 public key import failed");
    }
    return PkeyPtr(raw);
}

// Needs a context already initialised with key and nonce. The additional data must go in before
// the text, because GCM authenticates them in that order.
void gcmSeal(EVP_CIPHER_CTX* ctx, ByteView aad, ByteView plaintext, Bytes& out) {
    out.resize(plaintext.size() + kTagLength);
    int len = 0;
    // A null output buffer marks the bytes as additional data: authenticated, but not encrypted.
    if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), intLength(aad.size())) != 1) {
        fail("AES-256-GCM seal failed");
    }
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), intLength(plaintext.size())) != 1) {
            fail("AES-256-GCM seal failed");
        }
        written = len;
    }
    // GCM works as a stream, so the final call adds no bytes. The tag can be read only after it
    // and is placed right behind the ciphertext.
    if (EVP_EncryptFinal_ex(ctx, out.data() + written, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength),
                            out.data() + plaintext.size()) != 1) {
        fail("AES-256-GCM seal failed");
    }
}

// Decrypts straight into `out` (exactly the text's size, never zero-filled first) and checks the tag.
bool gcmOpenInto(EVP_CIPHER_CTX* ctx, ByteView aad, ByteView sealed, std::span<uint8_t> out) {
    // Callers have checked that `sealed` holds at least a tag; a shorter input would make this
    // subtraction wrap. An input of 48 bytes leaves 32 of text.
    const size_t textLength = sealed.size() - kTagLength;
    int len = 0;
    bool ok = aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), intLength(aad.size())) == 1;
    int written = 0;
    if (ok && textLength > 0) {
        // The text is written before the tag is checked, so `out` must not be used until this
        // function has returned true.
        ok = EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), intLength(textLength)) == 1;
        written = len;
    }
    std::array<uint8_t, kTagLength> tag;
    std::copy(sealed.end() - kTagLength, sealed.end(), tag.begin());
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength), tag.data()) == 1;
    // When decrypting, the final call compares the tags: a wrong key, nonce, additional data or a
    // changed byte shows up here.
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + written, &len) == 1;
    if (!ok) {
        // Unauthenticated plaintext never stays behind.
        if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
        ERR_clear_error();
    }
    return ok;
}

// The buffer gets the exact text size; on failure gcmOpenInto has cleansed it before it is
// released.
std::optional<Bytes> gcmOpen(EVP_CIPHER_CTX* ctx, ByteView aad, ByteView sealed) {
    Bytes out(sealed.size() - kTagLength);
    if (!gcmOpenInto(ctx, aad, sealed, out)) return std::nullopt;
    return out;
}

// `digest` is null for Ed25519, which does its own hashing, and "SHA256" for ECDSA. OpenSSL
// reports a mismatch and an internal error with different values, and comparing with 1 turns both
// into false.
bool verifyDigestSignature(EVP_PKEY* key, const char* digest, ByteView signature, ByteView message) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    if (!ok) ERR_clear_error();
    return ok;
}

}  // namespace

Bytes randomBytes(size_t count) {
    Bytes out(count);
    // Aborting keeps a caller from going on with the zero-filled buffer as if it were random.
    if (count > 0 && RAND_bytes(out.data(), intLength(count)) != 1) std::abort();
    return out;
}

// Covers size() bytes and keeps the length. Spare capacity is not touched, which is why hkdfExpand
// clears its surplus before it shrinks.
void wipe(Bytes& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

void releaseThreadCryptoState() { OPENSSL_thread_stop(); }

namespace crypto {

Bytes sha256(ByteView data) {
    Bytes out(32);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, algorithms().sha256, nullptr) != 1) {
        fail("SHA-256 failed");
    }
    return out;
}

// Defined here so that the header needs no OpenSSL types.
struct Sha256::State {
    MdCtxPtr context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), algorithms().sha256, nullptr) != 1) {
        fail("SHA-256 failed");
    }
}

// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from hasher
// holds no state and must be assigned to before update or finish is called on it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

void Sha256::update(ByteView data) {
    if (EVP_DigestUpdate(state_->context.get(), data.data(), data.size()) != 1) fail("SHA-256 failed");
}

Bytes Sha256::finish() {
    Bytes out(32);
    unsigned int len = 0;
    // A finalised context takes no more data, so it is initialised again at once. A second
    // finish() straight after the first gives the digest of the empty input.
    if (EVP_DigestFinal_ex(state_->context.get(), out.data(), &len) != 1 ||
        EVP_DigestInit_ex(state_->context.get(), algorithms().sha256, nullptr) != 1) {
        fail("SHA-256 failed");
    }
    return out;
}

Bytes hmacSHA256(ByteView key, ByteView data) {
    // HMAC pads a short key with zeros, so the empty key equals one zero byte; OpenSSL refuses an empty key.
    static const uint8_t zero = 0;
    if (key.empty()) key = ByteView(&zero, 1);
    // Each call works on its own copy with SHA-256 already chosen, so threads never write to the
    // shared template and only the key is left to supply.
    MacCtxPtr ctx(EVP_MAC_CTX_dup(algorithms().hmacTemplate));
    Bytes out(32);
    size_t len = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
        fail("HMAC-SHA256 failed");
    }
    return out;
}

// The salt acts as the HMAC key and the key material as the message; an empty salt is handled by
// the zero-byte replacement in hmacSHA256.
Bytes hkdfExtract(ByteView salt, ByteView ikm) { return hmacSHA256(salt, ikm); }

Bytes hkdfExpand(ByteView prk, ByteView info, size_t length) {
    // The block counter is one byte, which allows 255 blocks of 32 bytes, 8160 in all. At that
    // limit the size check ends the loop before the counter, by then wrapped to 0, is used.
    if (length > 255 * 32) fail("HKDF output too long");
    Bytes out;
    // Whole blocks are appended, so `out` can overshoot by up to 31 bytes; the extra room avoids a
    // reallocation that would leave key bytes in freed memory.
    out.reserve(length + 32);
    Bytes block;
    Bytes input;
    input.reserve(32 + info.size() + 1);  // no reallocation leaves a copy of a block behind
    // Each block is the HMAC of the previous block, `info` and the counter; the first has no
    // predecessor. For a length of 42, two rounds give 64 bytes, and the last 22 are cleansed and
    // cut off below.
    for (uint8_t counter = 1; out.size() < length; ++counter) {
        input.assign(block.begin(), block.end());
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(counter);
        // `input` already holds the old block, and the assignment below would give up its buffer
        // without cleansing it.
        wipe(block);
        block = hmacSHA256(prk, input);
        out.insert(out.end(), block.begin(), block.end());
    }
    wipe(block);
    wipe(input);
    // Shrinking keeps the capacity; wipe the tail first.
    OPENSSL_cleanse(out.data() + length, out.size() - length);
    out.resize(length);
    return out;
}

Bytes hkdfSHA256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
    // The argument order differs: extract takes the salt first, this function the key material.
    // Both are byte views, so the compiler would not notice a swap.
    Bytes prk = hkdfExtract(salt, ikm);
    Bytes out = hkdfExpand(prk, info, length);
    wipe(prk);
    return out;
}

Bytes pbkdf2SHA256(ByteView password, ByteView salt, uint32_t iterations, size_t length) {
    // Tested before the length, so a count of 0 throws even when no output is asked for.
    if (iterations == 0) fail("PBKDF2 iteration count out of range");
    Bytes out(length);
    if (length == 0) return out;
    // EVP_KDF takes the whole unsigned 32-bit count (PKCS5_PBKDF2_HMAC stops at INT_MAX).
    KdfPtr kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
    // A failed fetch leaves the context null too, so the one check before deriving covers both.
    KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    // An empty view may carry a null pointer; the password is then passed as a valid address with
    // length 0.
    static const unsigned char empty = 0;
    // The parameter array stores the address of this widened copy, so it has to live until the
    // derivation has run.
    uint64_t rounds = iterations;
    int pkcs5 = 1;  // no SP 800-132 minimums: the stored count and salt decide
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<unsigned char*>(password.empty() ? &empty : password.data()),
                                          password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &rounds),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        wipe(out);
        fail("PBKDF2-HMAC-SHA256 failed");
    }
    return out;
}

Bytes aes256gcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    if (key.size() != 32 || nonce.size() != kNonceLength) fail("AES-256-GCM key or nonce of wrong length");
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), algorithms().aes256gcm, key.data(), nonce.data(), nullptr) != 1) {
        fail("AES-256-GCM seal failed");
    }
    Bytes out;
    gcmSeal(ctx.get(), aad, plaintext, out);
    return out;
}

std::optional<Bytes> aes256gcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertextAndTag) {
    // Wrong lengths count as a record that does not open and give nothing, whereas sealing throws
    // for them.
    if (key.size() != 32 || nonce.size() != kNonceLength || ciphertextAndTag.size() < kTagLength) {
        return std::nullopt;
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), algorithms().aes256gcm, key.data(), nonce.data(), nullptr) != 1) {
        fail("AES-256-GCM open failed");
    }
    return gcmOpen(ctx.get(), aad, ciphertextAndTag);
}

// A cipher context is set up for one direction, so each has its own, and sealing does not disturb
// the context for opening.
struct AES256GCM::Contexts {
    CipherCtxPtr seal;
    CipherCtxPtr open;
};

AES256GCM::AES256GCM(ByteView key) : contexts_(std::make_unique<Contexts>()) {
    if (key.size() != 32) fail("AES-256-GCM key of wrong length");
    contexts_->seal.reset(EVP_CIPHER_CTX_new());
    contexts_->open.reset(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = algorithms().aes256gcm;
    // The key goes in without a nonce: its schedule is computed once here, and every seal or open
    // must set a nonce before processing data.
    if (!contexts_->seal || !contexts_->open ||
        EVP_EncryptInit_ex2(contexts_->seal.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(contexts_->open.get(), cipher, key.data(), nullptr, nullptr) != 1) {
        fail("AES-256-GCM set-up failed");
    }
}

AES256GCM::~AES256GCM() = default;  // EVP_CIPHER_CTX_free cleanses the key schedule

// The caller chooses the nonce and must not repeat it under the same key, since GCM then loses
// both secrecy and authenticity. Used nonces are not tracked here.
Bytes AES256GCM::seal(ByteView nonce, ByteView aad, ByteView plaintext) {
    if (nonce.size() != kNonceLength) fail("AES-256-GCM nonce of wrong length");
    EVP_CIPHER_CTX* ctx = contexts_->seal.get();
    // Only the nonce changes; the key schedule stays.
    if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) fail("AES-256-GCM seal failed");
    Bytes out;
    gcmSeal(ctx, aad, plaintext, out);
    return out;
}

std::optional<Bytes> AES256GCM::open(ByteView nonce, ByteView aad, ByteView ciphertextAndTag) {
    if (nonce.size() != kNonceLength || ciphertextAndTag.size() < kTagLength) return std::nullopt;
    EVP_CIPHER_CTX* ctx = contexts_->open.get();
    // Setting the nonce starts a new message, so a record that failed to open does not affect the
    // next one.
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) fail("AES-256-GCM open failed");
    return gcmOpen(ctx, aad, ciphertextAndTag);
}

bool AES256GCM::openInto(ByteView nonce, ByteView aad, ByteView ciphertextAndTag, std::span<uint8_t> out) {
    // The tag-length test comes before the subtraction, which would wrap for a shorter input. An
    // input of 116 bytes needs an `out` of exactly 100.
    if (nonce.size() != kNonceLength || ciphertextAndTag.size() < kTagLength ||
        out.size() != ciphertextAndTag.size() - kTagLength) {
        return false;
    }
    EVP_CIPHER_CTX* ctx = contexts_->open.get();
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) fail("AES-256-GCM open failed");
    return gcmOpenInto(ctx, aad, ciphertextAndTag, out);
}

bool ed25519Verify(ByteView publicKey, ByteView signature, ByteView message) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, publicKey.data(), publicKey.size()));
    if (!key) {
        ERR_clear_error();
        return false;
    }
    // No digest is named because Ed25519 takes the message itself, and OpenSSL refuses a separate
    // digest for it.
    return verifyDigestSignature(key.get(), nullptr, signature, message);
}

// The key object serves only to learn whether OpenSSL accepts the bytes. The raw form is what is
// kept, and ed25519Verify builds a key object from it for each check.
std::optional<Ed25519PublicKey> Ed25519PublicKey::fromRaw(ByteView raw) {
    if (raw.size() != 32) return std::nullopt;
    PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, raw.data(), raw.size()));
    if (!key) {
        ERR_clear_error();
        return std::nullopt;
    }
    return Ed25519PublicKey(Bytes(raw.begin(), raw.end()));
}

bool isValidP256PublicKey(ByteView publicKey) {
    // Testing the length first keeps publicKey[0] from being read on an empty view. Compressed
    // points, 33 bytes starting with 0x02 or 0x03, are refused.
    if (publicKey.size() != kPointLength || publicKey[0] != 0x04) return false;
    const EC_GROUP* group = algorithms().p256;
    PointPtr point(EC_POINT_new(group));
    BnCtxPtr bnctx(BN_CTX_new());
    // oct2point refuses coordinates >= p and points off the curve; P-256 has cofactor 1.
    bool ok = point && bnctx &&
              EC_POINT_oct2point(group, point.get(), publicKey.data(), publicKey.size(), bnctx.get()) == 1 &&
              EC_POINT_is_on_curve(group, point.get(), bnctx.get()) == 1;
    if (!ok) ERR_clear_error();
    return ok;
}

bool ecdsaP256Verify(ByteView publicKey, ByteView derSignature, ByteView message) {
    PkeyPtr key = publicKeyObject(publicKey);
    if (!key) return false;
    // OpenSSL hashes the message during the check, so callers pass it whole and not its digest.
    return verifyDigestSignature(key.get(), "SHA256", derSignature, message);
}

// The scalar and its public point. The EVP key that signing needs is built on the first signature only:
// importing it costs as much as an ECDH, and ephemeral keys never sign.
struct P256PrivateKey::State {
    BnPtr scalar;  // secure memory, BN_FLG_CONSTTIME, cleared on free
    Bytes publicKey;
    // Lets threads that share a const State build the signing key once. If the build throws, the
    // flag stays unset and the next signature tries again.
    mutable std::once_flag signingOnce;
    mutable PkeyPtr signingKey;

    EVP_PKEY* evpKey() const {
        std::call_once(signingOnce, [this] {
            ParamBldPtr bld(OSSL_PARAM_BLD_new());
            if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
                OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
                OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(),
                                                 publicKey.size()) != 1) {
                fail("P-256 private key import failed");
            }
            // The secret half of the parameters lives in a block that OSSL_PARAM_free cleanses.
            ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
            PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
            EVP_PKEY* raw = nullptr;
            if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
                EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
                fail("P-256 private key import failed");
            }
            signingKey.reset(raw);
        });
        // The State keeps ownership; the pointer is good only while the State lives.
        return signingKey.get();
    }
};

P256PrivateKey::P256PrivateKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}

P256PrivateKey P256PrivateKey::generate() {
    // Rejection sampling of a uniform scalar in [1, n-1]; a retry is needed with probability about 2^-32.
    for (;;) {
        Bytes scalar = randomBytes(kScalarLength);
        // fromRaw throws for 0 and for values of n or more. Drawing again, rather than reducing
        // modulo n, keeps every valid scalar equally likely.
        try {
            P256PrivateKey key = fromRaw(scalar);
            wipe(scalar);
            return key;
        } catch (const CryptoError&) {
            wipe(scalar);
        }
    }
}

P256PrivateKey P256PrivateKey::fromRaw(ByteView scalar) {
    if (scalar.size() != kScalarLength) fail("P-256 private key of wrong length");
    const EC_GROUP* group = algorithms().p256;
    auto state = std::make_shared<State>();
    state->scalar.reset(BN_secure_new());
    BIGNUM* d = state->scalar.get();
    BnCtxPtr bnctx(BN_CTX_secure_new());
    if (d == nullptr || !bnctx || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d) == nullptr) {
        fail("P-256 private key import failed");
    }
    // Set before the multiplication below, because OpenSSL chooses its constant-time paths by this
    // flag.
    BN_set_flags(d, BN_FLG_CONSTTIME);
    // Zero would give the point at infinity, and d + n gives the same public point as d, so only 1
    // to n-1 is accepted.
    if (BN_is_zero(d) || BN_cmp(d, EC_GROUP_get0_order(group)) >= 0) fail("P-256 private key out of range");

    // OpenSSL 3.0 does not derive the public point on import: compute d*G here.
    PointPtr point(EC_POINT_new(group));
    // Sized beforehand because the conversion below writes straight into this buffer. The
    // multiplication has d in the generator's slot and nulls in the other pair, giving d*G;
    // sharedSecret fills the opposite slots.
    state->publicKey.resize(kPointLength);
    if (!point || EC_POINT_mul(group, point.get(), d, nullptr, nullptr, bnctx.get()) != 1 ||
        EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, state->publicKey.data(),
                           kPointLength, bnctx.get()) != kPointLength) {
        fail("P-256 public key derivation failed");
    }
    return P256PrivateKey(std::move(state));
}

Bytes P256PrivateKey::rawRepresentation() const {
    Bytes out(kScalarLength);
    // Padding keeps the length fixed: a scalar of 5 comes out as 31 zero bytes and then 0x05,
    // which fromRaw accepts again.
    if (BN_bn2binpad(state_->scalar.get(), out.data(), static_cast<int>(out.size())) !=
        static_cast<int>(kScalarLength)) {
        wipe(out);
        fail("P-256 private key export failed");
    }
    return out;
}

// The reference points into the shared State and lasts while this key or a copy of it exists.
const Bytes& P256PrivateKey::publicKey() const { return state_->publicKey; }

Bytes P256PrivateKey::signDER(ByteView message) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t length = 0;
    if (!ctx ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, state_->evpKey(), nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
        fail("ECDSA signing failed");
    }
    // The length from the first call is an upper limit. DER encodes r and s without needless
    // leading zeros, so the signature can be shorter and is trimmed after the second call.
    Bytes signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) {
        fail("ECDSA signing failed");
    }
    signature.resize(length);
    return signature;
}

Bytes P256PrivateKey::sharedSecret(ByteView peerPublicKey) const {
    // The check has to precede the multiplication: results from points off the curve could reveal
    // parts of the private scalar.
    if (!isValidP256PublicKey(peerPublicKey)) fail("invalid P-256 public key");
    const EC_GROUP* group = algorithms().p256;
    PointPtr peer(EC_POINT_new(group));
    PointPtr product(EC_POINT_new(group));
    BnCtxPtr bnctx(BN_CTX_secure_new());
    BnPtr x(BN_secure_new());
    Bytes secret(kScalarLength);
    // The x coordinate of d*Q, as OpenSSL's own ECDH computes it: a constant-time multiplication by the
    // scalar (BN_FLG_CONSTTIME) on the shared group, with no key objects to build per call.
    if (!peer || !product || !bnctx || !x ||
        EC_POINT_oct2point(group, peer.get(), peerPublicKey.data(), peerPublicKey.size(), bnctx.get()) != 1 ||
        EC_POINT_mul(group, product.get(), nullptr, peer.get(), state_->scalar.get(), bnctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group, product.get()) == 1 ||
        EC_POINT_get_affine_coordinates(group, product.get(), x.get(), nullptr, bnctx.get()) != 1 ||
        BN_bn2binpad(x.get(), secret.data(), static_cast<int>(secret.size())) != static_cast<int>(kScalarLength)) {
        wipe(secret);
        fail("ECDH failed");
    }
    // This is the bare x coordinate, not evenly distributed key material; derive keys from it, for
    // example with hkdfSHA256.
    return secret;
}

}  // namespace crypto
}  // namespace kelpo
