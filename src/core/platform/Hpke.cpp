/*
 * Builds matching record ciphers for two parties from public-key agreement. Each side computes two
 * Diffie-Hellman results, binds them to the three public keys in one shared secret, and runs the
 * key schedule to get an AES key and a base nonce. RecordCipher then derives a nonce for each
 * record from its own counter, so the two sides match only while they handle the same records in
 * the same order. Local buffers with secrets are wiped by guards, and those filled piece by piece
 * get their full size first.
 */
#include "core/platform/Hpke.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace kelpo::crypto {

namespace {

constexpr size_t kSecretLength = 32;
// AES-256 takes a 32-byte key and GCM, as used here, a 12-byte nonce; the key schedule asks the
// expand step for exactly these lengths.
constexpr size_t kKeyLength = 32;
constexpr size_t kNonceLength = 12;

// Ids are written high byte first: 0x0010 becomes 0x00, 0x10.
constexpr uint8_t high(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
constexpr uint8_t low(uint16_t v) { return static_cast<uint8_t>(v); }

void appendU16(Bytes& out, uint16_t v) {
    out.push_back(high(v));
    out.push_back(low(v));
}

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The suite ids are constants, not statics that exit handlers destroy: a handshake may still run on
// another thread while the process exits.
constexpr std::array<uint8_t, 5> kKemSuiteId{'K', 'E', 'M', high(hpke::kemId), low(hpke::kemId)};
// The bytes are "HPKE" followed by 00 10 00 01 00 02. The KEM steps use the shorter id above and
// the key schedule this one, so equal labels in the two places still hash differently.
constexpr std::array<uint8_t, 10> kHpkeSuiteId{'H', 'P', 'K', 'E',
                                               high(hpke::kemId), low(hpke::kemId),
                                               high(hpke::kdfId), low(hpke::kdfId),
                                               high(hpke::aeadId), low(hpke::aeadId)};

// Wipes a secret when it goes out of scope, also when an exception passes.
struct WipeOnExit {
    // A reference, so the guard must be declared after its buffer: it is then destroyed first,
    // while the buffer still exists.
    Bytes& secret;
    ~WipeOnExit() { wipe(secret); }
};

// ExtractAndExpand of DHKEM: the shared secret from the two DH results and the KEM context.
Bytes extractAndExpand(ByteView dhEphemeral, ByteView dhStatic, ByteView kemContext) {
    Bytes dh;
    dh.reserve(dhEphemeral.size() + dhStatic.size());  // no reallocation leaves a copy behind
    WipeOnExit guardDh{dh};
    // The ephemeral result goes first on both sides; swapping the two on one side would give
    // another secret.
    append(dh, dhEphemeral);
    append(dh, dhStatic);
    Bytes prk = hpke::labeledExtract(kKemSuiteId, {}, "eae_prk", dh);
    WipeOnExit guardPrk{prk};
    return hpke::labeledExpand(kKemSuiteId, prk, "shared_secret", kemContext, kSecretLength);
}

// The order is fixed as encapsulated key, recipient, sender. Each side fills in its own public key
// from its private one, and both must arrive at the same bytes.
Bytes kemContext(ByteView enc, ByteView recipientPublicKey, ByteView senderPublicKey) {
    Bytes context;
    context.reserve(3 * hpke::encapsulatedKeyLength);
    append(context, enc);
    append(context, recipientPublicKey);
    append(context, senderPublicKey);
    return context;
}

// The AEAD half of a context: key, base nonce and sequence number.
class RecordCipher {
public:
    RecordCipher(ByteView sharedSecret, ByteView info) {
        hpke::KeySchedule schedule = hpke::keySchedule(sharedSecret, info);
        // A copy, because `schedule` wipes its own secrets when the constructor ends; the
        // destructor below wipes this one.
        baseNonce_ = schedule.baseNonce;
        cipher_ = std::make_unique<AES256GCM>(schedule.key);
    }
    ~RecordCipher() { wipe(baseNonce_); }
    // Two copies would count on from the same number and seal different records under one key and
    // nonce, which breaks GCM.
    RecordCipher(const RecordCipher&) = delete;
    RecordCipher& operator=(const RecordCipher&) = delete;

    // base_nonce XOR the big-endian sequence number; refuses the last number, as the RFC does.
    std::array<uint8_t, kNonceLength> nextNonce() const {
        // Going on would wrap the counter to 0 and repeat nonces. Usable numbers are 0 to 2^64 -
        // 2.
        if (sequence_ == std::numeric_limits<uint64_t>::max()) throw CryptoError("HPKE sequence numbers used up");
        std::array<uint8_t, kNonceLength> nonce{};
        std::copy(baseNonce_.begin(), baseNonce_.end(), nonce.begin());
        // The counter's lowest byte meets the nonce's last byte. Record 0 uses the base nonce
        // unchanged, record 1 flips the lowest bit of byte 11, and record 256 flips the lowest bit
        // of byte 10; bytes 0 to 3 stay as they are.
        for (size_t i = 0; i < 8; ++i) nonce[kNonceLength - 1 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
        return nonce;
    }

    Bytes seal(ByteView plaintext, ByteView aad) {
        const auto nonce = nextNonce();
        Bytes out = cipher_->seal(nonce, aad, plaintext);
        ++sequence_;
        return out;
    }

    Bytes open(ByteView ciphertext, ByteView aad) {
        const auto nonce = nextNonce();
        std::optional<Bytes> plain = cipher_->open(nonce, aad, ciphertext);
        // Thrown before the counter moves, so a bad record does not use up a number and the right
        // one can still be opened next.
        if (!plain) throw CryptoError("HPKE record did not open");
        ++sequence_;
        return std::move(*plain);
    }

    // Uses the same counter as open, so the two can be mixed from one record to the next.
    void openInto(ByteView ciphertext, ByteView aad, std::span<uint8_t> out) {
        const auto nonce = nextNonce();
        if (!cipher_->openInto(nonce, aad, ciphertext, out)) throw CryptoError("HPKE record did not open");
        ++sequence_;
    }

private:
    std::unique_ptr<AES256GCM> cipher_;
    Bytes baseNonce_;
    uint64_t sequence_ = 0;
};

}  // namespace

namespace hpke {

// Hashes version, suite id, label and input in that order. For the key schedule's "secret" step
// that is 7 + 10 + 6 + 0 = 23 bytes.
Bytes labeledExtract(ByteView suiteId, ByteView salt, std::string_view label, ByteView ikm) {
    constexpr std::string_view version = "HPKE-v1";
    // Sized once, so no reallocation leaves a copy of the secret behind.
    Bytes labeled(version.size() + suiteId.size() + label.size() + ikm.size());
    WipeOnExit guard{labeled};
    auto out = std::copy(version.begin(), version.end(), labeled.begin());
    out = std::copy(suiteId.begin(), suiteId.end(), out);
    out = std::copy(label.begin(), label.end(), out);
    std::copy(ikm.begin(), ikm.end(), out);
    return hkdfExtract(salt, labeled);
}

Bytes labeledExpand(ByteView suiteId, ByteView prk, std::string_view label, ByteView info, size_t length) {
    if (length > std::numeric_limits<uint16_t>::max()) throw CryptoError("HPKE expand length too large");
    Bytes labeled;
    // A length of 32 is written as 00 20 and 12 as 00 0C, which is why larger values than two
    // bytes hold are refused. As the length is part of the hashed input, a shorter output is not a
    // prefix of a longer one.
    appendU16(labeled, static_cast<uint16_t>(length));
    append(labeled, std::string_view("HPKE-v1"));
    append(labeled, suiteId);
    append(labeled, label);
    append(labeled, info);
    return hkdfExpand(prk, labeled, length);
}

Bytes authEncap(const P256PrivateKey& ephemeral, ByteView recipientPublicKey, const P256PrivateKey& senderKey) {
    Bytes dhEphemeral = ephemeral.sharedSecret(recipientPublicKey);
    WipeOnExit guardEphemeral{dhEphemeral};
    // This agreement uses the sender's lasting key and is what authenticates the sender: without
    // that key or the recipient's, the secret cannot be computed.
    Bytes dhStatic = senderKey.sharedSecret(recipientPublicKey);
    WipeOnExit guardStatic{dhStatic};
    return extractAndExpand(dhEphemeral, dhStatic, kemContext(ephemeral.publicKey(), recipientPublicKey, senderKey.publicKey()));
}

// Mirrors authEncap with the recipient's private key in both agreements. Diffie-Hellman gives the
// same result from either end, so the two secrets are equal when the keys belong together.
Bytes authDecap(ByteView encapsulatedKey, const P256PrivateKey& recipientKey, ByteView senderPublicKey) {
    Bytes dhEphemeral = recipientKey.sharedSecret(encapsulatedKey);
    WipeOnExit guardEphemeral{dhEphemeral};
    Bytes dhStatic = recipientKey.sharedSecret(senderPublicKey);
    WipeOnExit guardStatic{dhStatic};
    return extractAndExpand(dhEphemeral, dhStatic, kemContext(encapsulatedKey, recipientKey.publicKey(), senderPublicKey));
}

// `context` is left out because it holds only the mode byte and hashes of non-secret input.
KeySchedule::~KeySchedule() {
    wipe(secret);
    wipe(key);
    wipe(baseNonce);
    wipe(exporterSecret);
}

KeySchedule keySchedule(ByteView sharedSecret, ByteView info) {
    const ByteView suite = kHpkeSuiteId;
    KeySchedule s;
    // The context is the mode byte and two SHA-256 results, 1 + 32 + 32 = 65 bytes. With no
    // pre-shared key, its id is hashed as empty input.
    s.context.push_back(modeAuth);
    append(s.context, labeledExtract(suite, {}, "psk_id_hash", {}));
    append(s.context, labeledExtract(suite, {}, "info_hash", info));
    // The shared secret enters as the salt, while the empty input takes the place of the
    // pre-shared key.
    s.secret = labeledExtract(suite, sharedSecret, "secret", {});
    s.key = labeledExpand(suite, s.secret, "key", s.context, kKeyLength);
    s.baseNonce = labeledExpand(suite, s.secret, "base_nonce", s.context, kNonceLength);
    s.exporterSecret = labeledExpand(suite, s.secret, "exp", s.context, kSecretLength);
    return s;
}

}  // namespace hpke

struct HpkeSender::State {
    Bytes encapsulatedKey;
    RecordCipher cipher;

    State(Bytes enc, ByteView sharedSecret, ByteView info) : encapsulatedKey(std::move(enc)), cipher(sharedSecret, info) {}
};

HpkeSender::HpkeSender(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The generated key is a temporary that lives until the delegated construction is done; the State
// keeps only its public point.
HpkeSender::HpkeSender(ByteView recipientPublicKey, ByteView info, const P256PrivateKey& senderKey)
    : HpkeSender(withEphemeralKeyForTesting(recipientPublicKey, info, senderKey, P256PrivateKey::generate())) {}

HpkeSender HpkeSender::withEphemeralKeyForTesting(ByteView recipientPublicKey, ByteView info,
                                                  const P256PrivateKey& senderKey, const P256PrivateKey& ephemeral) {
    if (!isValidP256PublicKey(recipientPublicKey)) throw CryptoError("invalid P-256 public key");
    Bytes shared = hpke::authEncap(ephemeral, recipientPublicKey, senderKey);
    // The State finishes its key schedule inside make_unique, before this guard wipes the shared
    // secret.
    WipeOnExit guard{shared};
    auto state = std::make_unique<State>(ephemeral.publicKey(), shared, info);
    return HpkeSender(std::move(state));
}

// Defaulted here because unique_ptr can delete State only where its definition is known.
HpkeSender::~HpkeSender() = default;
// The moved-from sender has a null state, so it must not seal or give its encapsulated key until
// it is assigned again.
HpkeSender::HpkeSender(HpkeSender&&) noexcept = default;
HpkeSender& HpkeSender::operator=(HpkeSender&&) noexcept = default;

const Bytes& HpkeSender::encapsulatedKey() const { return state_->encapsulatedKey; }

Bytes HpkeSender::seal(ByteView plaintext, ByteView aad) { return state_->cipher.seal(plaintext, aad); }

struct HpkeRecipient::State {
    RecordCipher cipher;
    State(ByteView sharedSecret, ByteView info) : cipher(sharedSecret, info) {}
};

HpkeRecipient::HpkeRecipient(ByteView encapsulatedKey, ByteView info, const P256PrivateKey& recipientKey,
                             ByteView senderPublicKey) {
    if (!isValidP256PublicKey(encapsulatedKey) || !isValidP256PublicKey(senderPublicKey)) {
        throw CryptoError("invalid P-256 public key");
    }
    // A wrong but valid sender key, or different `info`, raises no error here: it leads to other
    // keys, which show when the first record fails to open.
    Bytes shared = hpke::authDecap(encapsulatedKey, recipientKey, senderPublicKey);
    WipeOnExit guard{shared};
    state_ = std::make_unique<State>(shared, info);
}

HpkeRecipient::~HpkeRecipient() = default;
HpkeRecipient::HpkeRecipient(HpkeRecipient&&) noexcept = default;
HpkeRecipient& HpkeRecipient::operator=(HpkeRecipient&&) noexcept = default;

Bytes HpkeRecipient::open(ByteView ciphertext, ByteView aad) { return state_->cipher.open(ciphertext, aad); }

void HpkeRecipient::openInto(ByteView ciphertext, ByteView aad, std::span<uint8_t> out) {
    state_->cipher.openInto(ciphertext, aad, out);
}

}  // namespace kelpo::crypto
