// Speed of the primitives on the hot paths: sealing and opening 1 KiB with
// AES-GCM, and single-shot HPKE as MLS uses it for Welcome and path secrets,
// each beside what the library itself needs for the same work.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "crypto/aead.h"
#include "crypto/ed25519.h"
#include "crypto/hpke.h"
#include "crypto/x25519.h"

namespace nolvane::crypto {
namespace {

const Bytes kPlaintext(1024, 0x5a);
const Bytes kAad(32, 0x01);
const Bytes kNonce(kAesGcmNonceSize, 0x02);

void BM_AesGcmSeal1KiB(benchmark::State& state) {
  Bytes key(static_cast<std::size_t>(state.range(0)), 0x07);
  for (auto _ : state) benchmark::DoNotOptimize(aes_gcm_seal(key, kNonce, kAad, kPlaintext));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_AesGcmSeal1KiB)->Arg(16)->Arg(32);

void BM_AesGcmOpen1KiB(benchmark::State& state) {
  Bytes key(static_cast<std::size_t>(state.range(0)), 0x07);
  Bytes sealed = aes_gcm_seal(key, kNonce, kAad, kPlaintext);
  for (auto _ : state) benchmark::DoNotOptimize(aes_gcm_open(key, kNonce, kAad, sealed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_AesGcmOpen1KiB)->Arg(16)->Arg(32);

void BM_HpkeSeal(benchmark::State& state) {
  hpke::KeyPair recipient = hpke::derive_key_pair(to_bytes("bench recipient"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(hpke::seal(recipient.public_key, to_bytes("info"), kAad, kPlaintext));
  }
}
BENCHMARK(BM_HpkeSeal);

// The floor of a seal: the two scalar multiplications of Encap (the
// ephemeral public key and the agreement) and the AEAD over the message.
void BM_HpkeSealFloor(benchmark::State& state) {
  hpke::KeyPair recipient = hpke::derive_key_pair(to_bytes("bench recipient"));
  const Bytes key(hpke::kKeySize, 0x07);
  for (auto _ : state) {
    auto ephemeral = X25519PrivateKey::generate();
    benchmark::DoNotOptimize(ephemeral->agree(recipient.public_key));
    benchmark::DoNotOptimize(aes_gcm_seal(key, kNonce, kAad, kPlaintext));
  }
}
BENCHMARK(BM_HpkeSealFloor);

void BM_HpkeOpen(benchmark::State& state) {
  hpke::KeyPair recipient = hpke::derive_key_pair(to_bytes("bench recipient"));
  auto sealed = hpke::seal(recipient.public_key, to_bytes("info"), kAad, kPlaintext);
  if (!sealed) {
    state.SkipWithError("seal failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        hpke::open(sealed->enc, recipient.private_key.view(), to_bytes("info"), kAad, sealed->ciphertext));
  }
}
BENCHMARK(BM_HpkeOpen);

// One-off: the key is built from the seed for each signature.
void BM_Ed25519Sign(benchmark::State& state) {
  Ed25519KeyPair pair = ed25519_from_seed(Bytes(kEd25519SeedSize, 0x11));
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_sign(pair.seed, kPlaintext).value());
}
BENCHMARK(BM_Ed25519Sign);

// A signer's lifetime: the key built once, as MLS signers keep it.
void BM_Ed25519SignerSign(benchmark::State& state) {
  const Ed25519Signer signer(SecretBytes(Bytes(kEd25519SeedSize, 0x11)));
  for (auto _ : state) benchmark::DoNotOptimize(signer.sign(kPlaintext).value());
}
BENCHMARK(BM_Ed25519SignerSign);

// The library alone with a key it already holds.
void BM_Ed25519SignOpenSsl(benchmark::State& state) {
  const Bytes seed(kEd25519SeedSize, 0x11);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  Bytes signature(kEd25519SignatureSize);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = signature.size();
    if (EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1 ||
        EVP_DigestSign(ctx, signature.data(), &size, kPlaintext.data(), kPlaintext.size()) != 1) {
      state.SkipWithError("sign failed");
    }
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(signature);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_Ed25519SignOpenSsl);

void BM_Ed25519Verify(benchmark::State& state) {
  Ed25519KeyPair pair = ed25519_from_seed(Bytes(kEd25519SeedSize, 0x11));
  Bytes signature = ed25519_sign(pair.seed, kPlaintext).value();
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(pair.public_key, kPlaintext, signature));
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace
}  // namespace nolvane::crypto
