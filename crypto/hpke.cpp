#include "crypto/hpke.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/expected.h"
#include "crypto/aead.h"
#include "crypto/hash.h"

namespace nolvane::crypto::hpke {
namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";

Bytes i2osp2(std::size_t value) {
  return Bytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes label_bytes(std::string_view label) { return Bytes(label.begin(), label.end()); }

const Bytes& kem_suite_id() {
  static const Bytes id = concat(to_bytes("KEM"), i2osp2(kKemId));
  return id;
}

const Bytes& hpke_suite_id() {
  static const Bytes id = concat(to_bytes("HPKE"), i2osp2(kKemId), i2osp2(kKdfId), i2osp2(kAeadId));
  return id;
}

SecretBytes labeled_extract(BytesView suite_id, BytesView salt, std::string_view label, BytesView ikm) {
  SecretBytes labeled_ikm(concat(label_bytes(kVersionLabel), suite_id, label_bytes(label), ikm));
  return hkdf_extract_sha256(salt, labeled_ikm.view());
}

SecretBytes labeled_expand(BytesView suite_id, BytesView prk, std::string_view label, BytesView info,
                           std::size_t length) {
  if (length > 0xffff) throw std::invalid_argument("HPKE expand length over 65535");
  Bytes labeled_info = concat(i2osp2(length), label_bytes(kVersionLabel), suite_id, label_bytes(label), info);
  return hkdf_expand_sha256(prk, labeled_info, length);
}

SecretBytes extract_and_expand(BytesView dh, BytesView kem_context) {
  SecretBytes eae_prk = labeled_extract(kem_suite_id(), {}, "eae_prk", dh);
  return labeled_expand(kem_suite_id(), eae_prk.view(), "shared_secret", kem_context, kSecretSize);
}

std::expected<SecretBytes, HpkeError> dh(const X25519PrivateKey& private_key, BytesView public_key) {
  auto shared = private_key.agree(public_key);
  if (!shared) return std::unexpected(HpkeError::InvalidKey);
  return std::move(*shared);
}

Mode mode_for(bool has_psk, bool has_auth) {
  if (has_psk) return has_auth ? Mode::AuthPsk : Mode::Psk;
  return has_auth ? Mode::Auth : Mode::Base;
}

// A PSK and its id come together or not at all; anything else is our own mistake.
bool has_psk(BytesView psk, BytesView psk_id) {
  if (psk.empty() != psk_id.empty())
    throw std::invalid_argument("HPKE PSK and PSK id must be given together");
  return !psk.empty();
}

}  // namespace

std::string_view error_text(HpkeError error) {
  switch (error) {
    case HpkeError::InvalidKey:
      return "the HPKE key is not a valid X25519 public key";
    case HpkeError::OpenFailed:
      return "the HPKE ciphertext could not be opened";
    case HpkeError::MessageLimitReached:
      return "the HPKE context has no sequence numbers left";
    case HpkeError::NoRandomness:
      return "the system random source failed";
  }
  return "unknown HPKE error";
}

KeyPair derive_key_pair(BytesView ikm) {
  SecretBytes dkp_prk = labeled_extract(kem_suite_id(), {}, "dkp_prk", ikm);
  SecretBytes private_key = labeled_expand(kem_suite_id(), dkp_prk.view(), "sk", {}, kX25519KeySize);
  Bytes public_key = x25519_public_from_private(private_key.view());
  return KeyPair{std::move(private_key), std::move(public_key)};
}

std::optional<KeyPair> generate_key_pair() { return x25519_generate(); }

// Each key is built once: its public key comes with it, and the agreements
// reuse it: in base mode Encap and Decap cost two scalar multiplications each.
std::expected<Encapsulation, HpkeError> encap(BytesView recipient_public_key, BytesView sender_private_key,
                                              BytesView ephemeral_private_key) {
  if (recipient_public_key.size() != kX25519KeySize) return std::unexpected(HpkeError::InvalidKey);
  std::optional<X25519PrivateKey> ephemeral =
      ephemeral_private_key.empty() ? X25519PrivateKey::generate() : X25519PrivateKey(ephemeral_private_key);
  if (!ephemeral) return std::unexpected(HpkeError::NoRandomness);
  NV_TRY(SecretBytes dh_value, dh(*ephemeral, recipient_public_key));
  Bytes kem_context = concat(ephemeral->public_key(), recipient_public_key);
  if (!sender_private_key.empty()) {
    const X25519PrivateKey sender(sender_private_key);
    NV_TRY(SecretBytes dh_static, dh(sender, recipient_public_key));
    dh_value = SecretBytes(concat(dh_value.view(), dh_static.view()));
    kem_context = concat(kem_context, sender.public_key());
  }
  return Encapsulation{extract_and_expand(dh_value.view(), kem_context), ephemeral->public_key()};
}

std::expected<SecretBytes, HpkeError> decap(BytesView enc, BytesView recipient_private_key,
                                            BytesView sender_public_key) {
  const X25519PrivateKey recipient(recipient_private_key);
  if (enc.size() != kEncSize) return std::unexpected(HpkeError::InvalidKey);
  NV_TRY(SecretBytes dh_value, dh(recipient, enc));
  Bytes kem_context = concat(enc, recipient.public_key());
  if (!sender_public_key.empty()) {
    NV_TRY(SecretBytes dh_static, dh(recipient, sender_public_key));
    dh_value = SecretBytes(concat(dh_value.view(), dh_static.view()));
    kem_context = concat(kem_context, sender_public_key);
  }
  return extract_and_expand(dh_value.view(), kem_context);
}

KeySchedule key_schedule(Mode mode, BytesView shared_secret, BytesView info, BytesView psk,
                         BytesView psk_id) {
  bool got_psk = has_psk(psk, psk_id);
  bool psk_mode = mode == Mode::Psk || mode == Mode::AuthPsk;
  if (got_psk != psk_mode) throw std::invalid_argument("HPKE PSK given for a mode without one, or missing");
  const Bytes& suite = hpke_suite_id();
  SecretBytes psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", psk_id);
  SecretBytes info_hash = labeled_extract(suite, {}, "info_hash", info);
  KeySchedule out;
  out.mode = mode;
  out.key_schedule_context =
      concat(Bytes{static_cast<std::uint8_t>(mode)}, psk_id_hash.view(), info_hash.view());
  out.secret = labeled_extract(suite, shared_secret, "secret", psk);
  out.key = labeled_expand(suite, out.secret.view(), "key", out.key_schedule_context, kKeySize);
  out.base_nonce =
      labeled_expand(suite, out.secret.view(), "base_nonce", out.key_schedule_context, kNonceSize).reveal();
  out.exporter_secret =
      labeled_expand(suite, out.secret.view(), "exp", out.key_schedule_context, kSecretSize);
  return out;
}

Context::Context(Role role, KeySchedule schedule) : role_(role), schedule_(std::move(schedule)) {
  if (schedule_.key.size() != kKeySize || schedule_.base_nonce.size() != kNonceSize) {
    throw std::invalid_argument("HPKE context with a malformed key schedule");
  }
}

Bytes Context::nonce() const {
  Bytes nonce = schedule_.base_nonce;
  for (std::size_t i = 0; i < sizeof(seq_); ++i) {
    nonce[kNonceSize - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  }
  return nonce;
}

// The sequence number is 64 bits, short of the 96 the nonce allows: the last
// value is kept back so that incrementing can never wrap to a used nonce.
std::expected<Bytes, HpkeError> Context::seal(BytesView aad, BytesView plaintext) {
  if (role_ != Role::Sender) throw std::logic_error("HPKE seal with a receiver context");
  if (seq_ == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(HpkeError::MessageLimitReached);
  Bytes ciphertext = aes_gcm_seal(schedule_.key.view(), nonce(), aad, plaintext);
  ++seq_;
  return ciphertext;
}

std::expected<Bytes, HpkeError> Context::open(BytesView aad, BytesView ciphertext) {
  if (role_ != Role::Receiver) throw std::logic_error("HPKE open with a sender context");
  if (seq_ == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(HpkeError::MessageLimitReached);
  auto plaintext = aes_gcm_open(schedule_.key.view(), nonce(), aad, ciphertext);
  if (!plaintext) return std::unexpected(HpkeError::OpenFailed);
  ++seq_;
  return std::move(*plaintext);
}

SecretBytes Context::export_secret(BytesView exporter_context, std::size_t length) const {
  if (length > kMaxExportSize) throw std::invalid_argument("HPKE export longer than 255 * Nh");
  return labeled_expand(hpke_suite_id(), schedule_.exporter_secret.view(), "sec", exporter_context, length);
}

void Context::skip_to(std::uint64_t seq) {
  if (seq < seq_) throw std::invalid_argument("HPKE sequence numbers only move forward");
  seq_ = seq;
}

std::expected<SenderSetup, HpkeError> setup_sender(BytesView recipient_public_key, BytesView info,
                                                   const SenderOptions& options) {
  bool got_psk = has_psk(options.psk, options.psk_id);
  Mode mode = mode_for(got_psk, !options.sender_private_key.empty());
  NV_TRY(Encapsulation encapsulation,
         encap(recipient_public_key, options.sender_private_key, options.ephemeral_private_key));
  KeySchedule schedule =
      key_schedule(mode, encapsulation.shared_secret.view(), info, options.psk, options.psk_id);
  return SenderSetup{std::move(encapsulation.enc), Context(Role::Sender, std::move(schedule))};
}

std::expected<Context, HpkeError> setup_receiver(BytesView enc, BytesView recipient_private_key,
                                                 BytesView info, const ReceiverOptions& options) {
  bool got_psk = has_psk(options.psk, options.psk_id);
  Mode mode = mode_for(got_psk, !options.sender_public_key.empty());
  NV_TRY(SecretBytes shared_secret, decap(enc, recipient_private_key, options.sender_public_key));
  return Context(Role::Receiver, key_schedule(mode, shared_secret.view(), info, options.psk, options.psk_id));
}

std::expected<SenderSetup, HpkeError> setup_base_sender(BytesView recipient_public_key, BytesView info) {
  return setup_sender(recipient_public_key, info);
}

std::expected<Context, HpkeError> setup_base_receiver(BytesView enc, BytesView recipient_private_key,
                                                      BytesView info) {
  return setup_receiver(enc, recipient_private_key, info);
}

std::expected<Sealed, HpkeError> seal(BytesView recipient_public_key, BytesView info, BytesView aad,
                                      BytesView plaintext, const SenderOptions& options) {
  NV_TRY(SenderSetup setup, setup_sender(recipient_public_key, info, options));
  NV_TRY(Bytes ciphertext, setup.context.seal(aad, plaintext));
  return Sealed{std::move(setup.enc), std::move(ciphertext)};
}

std::expected<Bytes, HpkeError> open(BytesView enc, BytesView recipient_private_key, BytesView info,
                                     BytesView aad, BytesView ciphertext, const ReceiverOptions& options) {
  NV_TRY(Context context, setup_receiver(enc, recipient_private_key, info, options));
  return context.open(aad, ciphertext);
}

}  // namespace nolvane::crypto::hpke
