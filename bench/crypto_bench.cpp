// Speed of the primitives on the hot paths: sealing and opening 1 KiB with
// AES-GCM, and single-shot HPKE as MLS uses it for Welcome and path secrets.
#include <benchmark/benchmark.h>

#include "crypto/aead.h"
#include "crypto/ed25519.h"
#include "crypto/hpke.h"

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

void BM_Ed25519Sign(benchmark::State& state) {
  Ed25519KeyPair pair = ed25519_from_seed(Bytes(kEd25519SeedSize, 0x11));
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_sign(pair.seed, kPlaintext).value());
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  Ed25519KeyPair pair = ed25519_from_seed(Bytes(kEd25519SeedSize, 0x11));
  Bytes signature = ed25519_sign(pair.seed, kPlaintext).value();
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(pair.public_key, kPlaintext, signature));
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace
}  // namespace nolvane::crypto
