// Record sealing through the HPKE contexts against raw AES-256-GCM through EVP on the same bytes, and the
// key work of one end-to-end handshake (both directions' encapsulation and decapsulation).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "core/platform/Hpke.hpp"

namespace {

using namespace kelpo;

// Seal then open one record per iteration through one sender and one recipient context.
void BM_HpkeSealOpen(benchmark::State& state) {
    const auto recipientKey = crypto::P256PrivateKey::generate();
    const auto senderKey = crypto::P256PrivateKey::generate();
    const Bytes info = bytesOf("KP1 v2h bench");
    crypto::HpkeSender sender(recipientKey.publicKey(), info, senderKey);
    crypto::HpkeRecipient recipient(sender.encapsulatedKey(), info, recipientKey, senderKey.publicKey());
    const Bytes chunk = randomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        Bytes sealed = sender.seal(chunk);
        Bytes opened = recipient.open(sealed);
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HpkeSealOpen)->Arg(1024)->Arg(64 * 1024);

// The baseline: one EVP context per direction, keyed once, nonce changed per record, output buffers reused.
void BM_RawAesGcmSealOpen(benchmark::State& state) {
    const Bytes key = randomBytes(32);
    Bytes nonce = randomBytes(12);
    const Bytes chunk = randomBytes(static_cast<size_t>(state.range(0)));
    const int length = static_cast<int>(chunk.size());
    Bytes sealed(chunk.size() + 16);
    Bytes opened(chunk.size());
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(enc, cipher, key.data(), nullptr, nullptr);
    EVP_DecryptInit_ex2(dec, cipher, key.data(), nullptr, nullptr);
    uint64_t counter = 0;
    for (auto _ : state) {
        ++counter;
        for (int i = 0; i < 8; ++i) nonce[11 - static_cast<size_t>(i)] = static_cast<uint8_t>(counter >> (8 * i));
        int n = 0;
        EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce.data(), nullptr);
        EVP_EncryptUpdate(enc, sealed.data(), &n, chunk.data(), length);
        EVP_EncryptFinal_ex(enc, sealed.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + length);

        EVP_DecryptInit_ex2(dec, nullptr, nullptr, nonce.data(), nullptr);
        EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), length);
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + length);
        if (EVP_DecryptFinal_ex(dec, opened.data() + n, &n) != 1) throw std::runtime_error("raw open failed");
        benchmark::DoNotOptimize(opened.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawAesGcmSealOpen)->Arg(1024)->Arg(64 * 1024);

// One direction's context pair: encapsulation (fresh ephemeral key, two ECDH, key schedule) and
// decapsulation (two ECDH, key schedule). A handshake does this twice, once per direction.
void BM_HandshakeDirectionEncapDecap(benchmark::State& state) {
    const auto viewerKey = crypto::P256PrivateKey::generate();
    const auto hostKey = crypto::P256PrivateKey::generate();
    const Bytes info = bytesOf("KP1 v2h bench");
    for (auto _ : state) {
        crypto::HpkeSender sender(hostKey.publicKey(), info, viewerKey);
        crypto::HpkeRecipient recipient(sender.encapsulatedKey(), info, hostKey, viewerKey.publicKey());
        benchmark::DoNotOptimize(&recipient);
    }
}
BENCHMARK(BM_HandshakeDirectionEncapDecap)->Unit(benchmark::kMicrosecond);

// Records far into a context cost the same as the first ones: sealing at sequence number one million.
void BM_HpkeSealOpenLateInSequence(benchmark::State& state) {
    const auto recipientKey = crypto::P256PrivateKey::generate();
    const auto senderKey = crypto::P256PrivateKey::generate();
    const Bytes info = bytesOf("KP1 v2h bench");
    crypto::HpkeSender sender(recipientKey.publicKey(), info, senderKey);
    crypto::HpkeRecipient recipient(sender.encapsulatedKey(), info, recipientKey, senderKey.publicKey());
    for (int i = 0; i < 1000000; ++i) recipient.open(sender.seal({}));
    const Bytes chunk = randomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        Bytes opened = recipient.open(sender.seal(chunk));
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HpkeSealOpenLateInSequence)->Arg(1024);

}  // namespace
