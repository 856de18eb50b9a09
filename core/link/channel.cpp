/*
 * Turns a shared password and a pairing text into two direction keys, then seals and opens JSON
 * messages under them. Starting yields an exchange state and a first message; finishing takes that
 * state with the other side's message and stretches the result into a channel. From then on the
 * channel's counters pick the nonces, so one side must open messages in the order the other sealed
 * them.
 */
#include "core/link/channel.h"

#include <stdexcept>

#include "crypto/aead.h"
#include "crypto/hash.h"

namespace nolvane::core::link {
namespace {

BytesView label(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Reaches the exchange state of a handshake being consumed.
struct LinkHandshakeFinisher {
  static expected<crypto::SecretBytes, std::string> finish(LinkHandshake& handshake, BytesView other) {
    return std::visit([&](auto& side) { return side.finish(other); }, handshake.state_);
  }
  static const std::string& pairing(const LinkHandshake& handshake) { return handshake.pairing_; }
};

expected<LinkHandshake, LinkError> start_link_handshake(LinkSide side, const LinkPassword& password,
                                                        std::string_view pairing) {
  NV_TRY_VOID(check_link_password(password));
  // Both roles get the identities in the same order, E first, not their own first.
  auto state = side == LinkSide::E
                   ? std::variant<crypto::Spake2A, crypto::Spake2B>(std::in_place_index<0>, password.bytes(),
                                                                    label(kIdentityE), label(kIdentityN))
                   : std::variant<crypto::Spake2A, crypto::Spake2B>(std::in_place_index<1>, password.bytes(),
                                                                    label(kIdentityE), label(kIdentityN));
  Bytes first;
  try {
    first = std::visit([](auto& s) { return s.start(); }, state);
  } catch (const std::runtime_error&) {
    // The exchange's own random draw failed: no safe secret can be made.
    throw LinkRandomFailure(std::string(kCodeRandomFailed));
  }
  return LinkHandshake(side, std::move(state), std::string(pairing), std::move(first));
}

expected<LinkChannel, LinkError> finish_link_handshake(LinkHandshake handshake, BytesView other) {
  auto shared = LinkHandshakeFinisher::finish(handshake, other);
  if (!shared) return unexpected(LinkError::handshake(std::move(shared.error())));
  LinkChannel channel;
  try {
    // The pairing text is the salt, so differing texts give differing keys without an error here.
    const crypto::SecretBytes prk =
        crypto::hkdf_extract_sha256(label(LinkHandshakeFinisher::pairing(handshake)), shared->view());
    crypto::SecretBytes e_to_n = crypto::hkdf_expand_sha256(prk.view(), label(kInfoEToN), 32);
    crypto::SecretBytes n_to_e = crypto::hkdf_expand_sha256(prk.view(), label(kInfoNToE), 32);
    // Both counters start at 0, so one key for both directions would use the same nonce twice,
    // which breaks AES-GCM. The swap makes one side's send key the other's receive key.
    if (handshake.side() == LinkSide::E) {
      channel.send_key = std::move(e_to_n);
      channel.receive_key = std::move(n_to_e);
    } else {
      channel.send_key = std::move(n_to_e);
      channel.receive_key = std::move(e_to_n);
    }
  } catch (const std::invalid_argument&) {
    return unexpected(LinkError::handshake("the shared key could not be stretched"));
  }
  return channel;
}

Bytes link_nonce(std::uint64_t counter) {
  Bytes nonce(crypto::kAesGcmNonceSize, 0);
  // The lowest byte lands at index 11 and the highest at 4: counter 258 gives 1 at index 10 and 2
  // at index 11.
  for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

Bytes seal_link_message(LinkChannel& channel, const json::Value& message) {
  std::string text = json::write(message);
  const Bytes nonce = link_nonce(channel.send_counter);
  // Moves on before sealing, so the nonce is not used again even if the seal throws.
  ++channel.send_counter;
  Bytes sealed = crypto::aes_gcm_seal(channel.send_key.view(), nonce, {}, label(text));
  // The account message carries the account key pair.
  crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  return sealed;
}

expected<json::Value, LinkError> open_link_message(LinkChannel& channel, BytesView sealed) {
  // The nonce comes from the local count, not from the message, so a replayed or skipped-ahead
  // message fails to open.
  auto opened =
      crypto::aes_gcm_open(channel.receive_key.view(), link_nonce(channel.receive_counter), {}, sealed);
  if (!opened) return unexpected(LinkError::wrong_code_or_tampered());
  const crypto::SecretBytes plain(std::move(*opened));
  // Moves before parsing: the sender has already spent this counter, and staying would leave the
  // sides out of step.
  ++channel.receive_counter;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!value) return unexpected(LinkError::message("the sealed message is not JSON: " + value.error()));
  return std::move(*value);
}

}  // namespace nolvane::core::link
