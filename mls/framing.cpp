#include "mls/framing.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "crypto/aead.h"
#include "crypto/random.h"
#include "mls/copy.h"
#include "mls/crypto_basics.h"

namespace nolvane::mls {
namespace {

MlsError error(MlsErrorKind kind, const char* step, std::string what) { return mls_error(kind, step, what); }

// struct {
//     FramedContentTBS content_tbs;
//     FramedContentAuthData auth;
// } AuthenticatedContentTBM;
Bytes content_tbm(const AuthenticatedContent& content, const GroupContext& context) {
  Writer w;
  w.raw(framed_content_tbs(WireFormat::kPublicMessage, content.content, &context));
  content.auth.write_for(w, content.content.content_type());
  return w.take();
}

// struct {
//     opaque group_id<V>;
//     uint64 epoch;
//     ContentType content_type;
//     opaque authenticated_data<V>;
// } PrivateContentAAD;
Bytes private_content_aad(const PrivateMessage& m) {
  Writer w;
  tls_write(w, m.group_id);
  tls_write(w, m.epoch);
  tls_write(w, m.content_type);
  tls_write(w, m.authenticated_data);
  return w.take();
}

// struct {
//     opaque group_id<V>;
//     uint64 epoch;
//     ContentType content_type;
// } SenderDataAAD;
Bytes sender_data_aad(const PrivateMessage& m) {
  Writer w;
  tls_write(w, m.group_id);
  tls_write(w, m.epoch);
  tls_write(w, m.content_type);
  return w.take();
}

RatchetType ratchet_for(ContentType type) {
  return type == ContentType::kApplication ? RatchetType::kApplication : RatchetType::kHandshake;
}

// The per-message nonce: the ratchet nonce with its first four bytes XORed
// with the reuse guard, so a key reused after a crash still gets a fresh nonce.
Bytes guarded_nonce(const crypto::SecretBytes& nonce, const std::array<std::uint8_t, 4>& guard) {
  Bytes out = nonce.reveal();
  for (std::size_t i = 0; i < guard.size(); ++i) out[i] ^= guard[i];
  return out;
}

// struct {
//     select (PrivateMessage.content_type) {
//         case application: opaque application_data<V>;
//         case proposal:    Proposal proposal;
//         case commit:      Commit commit;
//     };
//     FramedContentAuthData auth;
//     opaque padding[length_of_padding];
// } PrivateMessageContent;
Bytes private_message_content(const AuthenticatedContent& content, std::size_t padding) {
  Writer w;
  write_content_body(w, content.content.content);
  content.auth.write_for(w, content.content.content_type());
  w.raw(Bytes(padding, 0));
  return w.take();
}

}  // namespace

void SenderData::tls_write(Writer& w) const {
  mls::tls_write(w, leaf_index);
  w.u32(generation);
  w.raw(reuse_guard);
}

void SenderData::tls_read(Reader& r) {
  mls::tls_read(r, leaf_index);
  generation = r.u32();
  const Bytes guard = r.raw(reuse_guard.size());
  if (r.ok()) std::copy(guard.begin(), guard.end(), reuse_guard.begin());
}

AuthenticatedContent sign_content(WireFormat wire_format, FramedContent content,
                                  const crypto::Ed25519Signer& signature_private,
                                  const GroupContext& context) {
  AuthenticatedContent out{wire_format, std::move(content), {}};
  out.auth.signature = sign_with_label(signature_private, "FramedContentTBS",
                                       framed_content_tbs(wire_format, out.content, &context));
  return out;
}

MlsResult<void> verify_content_signature(const AuthenticatedContent& content, BytesView signature_public,
                                         const GroupContext& context, const crypto::Ed25519Verifier* kept) {
  const Bytes tbs = framed_content_tbs(content.wire_format, content.content, &context);
  if (!verify_with_label(signature_public, "FramedContentTBS", tbs, content.auth.signature, kept)) {
    return std::unexpected(
        error(MlsErrorKind::kBadAuthentication, "verify FramedContent", "signature does not verify"));
  }
  return {};
}

MlsResult<PublicMessage> protect_public(const AuthenticatedContent& content, const GroupContext& context,
                                        BytesView membership_key) {
  const char* step = "protect PublicMessage";
  if (content.wire_format != WireFormat::kPublicMessage) {
    return std::unexpected(error(MlsErrorKind::kInvalid, step, "content was signed for another wire format"));
  }
  if (content.content.content_type() == ContentType::kApplication) {
    return std::unexpected(
        error(MlsErrorKind::kInvalid, step, "application data is never sent in the clear"));
  }
  PublicMessage message{content.content, content.auth, {}};
  if (content.content.sender.sender_type == SenderType::kMember) {
    message.membership_tag = mac(membership_key, content_tbm(content, context));
  }
  return message;
}

MlsResult<AuthenticatedContent> unprotect_public(const PublicMessage& message, const GroupContext& context,
                                                 BytesView membership_key) {
  const char* step = "unprotect PublicMessage";
  if (message.content.content_type() == ContentType::kApplication) {
    return std::unexpected(error(MlsErrorKind::kInvalid, step, "application data in the clear"));
  }
  // The tag and signatures would catch this too, but not for every sender type.
  if (message.content.group_id != context.group_id) {
    return std::unexpected(error(MlsErrorKind::kInvalid, step, "message is for another group"));
  }
  if (message.content.epoch != context.epoch) {
    return std::unexpected(error(MlsErrorKind::kInvalid, step, "message is from another epoch"));
  }
  AuthenticatedContent content{WireFormat::kPublicMessage, message.content, message.auth};
  if (message.content.sender.sender_type == SenderType::kMember &&
      !verify_mac(membership_key, content_tbm(content, context), message.membership_tag)) {
    return std::unexpected(error(MlsErrorKind::kBadAuthentication, step, "membership tag does not match"));
  }
  return content;
}

MlsResult<PrivateMessage> protect_private(const AuthenticatedContent& content, SecretTree& tree,
                                          BytesView sender_data_secret, std::size_t padding) {
  const char* step = "protect PrivateMessage";
  if (content.wire_format != WireFormat::kPrivateMessage) {
    return std::unexpected(error(MlsErrorKind::kInvalid, step, "content was signed for another wire format"));
  }
  const FramedContent& framed = content.content;
  if (framed.sender.sender_type != SenderType::kMember) {
    return std::unexpected(error(MlsErrorKind::kInvalid, step, "only members encrypt"));
  }
  const ContentType type = framed.content_type();
  NV_TRY(const RatchetKey key, tree.next_key(framed.sender.leaf_index, ratchet_for(type)));

  SenderData sender{framed.sender.leaf_index, key.generation, {}};
  if (!crypto::fill_random(sender.reuse_guard)) {
    return std::unexpected(error(MlsErrorKind::kSystem, step, "the system random source failed"));
  }
  PrivateMessage message{framed.group_id, framed.epoch, type, framed.authenticated_data, {}, {}};
  message.ciphertext =
      crypto::aes_gcm_seal(key.key.view(), guarded_nonce(key.nonce, sender.reuse_guard),
                           private_content_aad(message), private_message_content(content, padding));
  message.encrypted_sender_data =
      crypto::aes_gcm_seal(sender_data_key(sender_data_secret, message.ciphertext).view(),
                           sender_data_nonce(sender_data_secret, message.ciphertext).view(),
                           sender_data_aad(message), encode(sender));
  return message;
}

MlsResult<AuthenticatedContent> unprotect_private(const PrivateMessage& message, SecretTree& tree,
                                                  BytesView sender_data_secret) {
  const char* step = "unprotect PrivateMessage";
  const auto sender_bytes =
      crypto::aes_gcm_open(sender_data_key(sender_data_secret, message.ciphertext).view(),
                           sender_data_nonce(sender_data_secret, message.ciphertext).view(),
                           sender_data_aad(message), message.encrypted_sender_data);
  if (!sender_bytes)
    return std::unexpected(error(MlsErrorKind::kBadAuthentication, step, "sender data does not decrypt"));
  NV_TRY(const SenderData sender, decode<SenderData>(*sender_bytes, "SenderData"));

  SecretTree trial = copy_of(tree);
  NV_TRY(const RatchetKey key,
         trial.key_for(sender.leaf_index, ratchet_for(message.content_type), sender.generation));
  const auto plain = crypto::aes_gcm_open(key.key.view(), guarded_nonce(key.nonce, sender.reuse_guard),
                                          private_content_aad(message), message.ciphertext);
  if (!plain)
    return std::unexpected(error(MlsErrorKind::kBadAuthentication, step, "content does not decrypt"));

  AuthenticatedContent out{
      WireFormat::kPrivateMessage,
      FramedContent{
          message.group_id, message.epoch, Sender::member(sender.leaf_index), message.authenticated_data, {}},
      {}};
  Reader r(*plain);
  read_content_body(r, out.content.content, message.content_type);
  out.auth.read_for(r, message.content_type);
  if (!r.ok())
    return std::unexpected(mls_error(MlsErrorKind::kMalformed, "decode PrivateMessageContent", *r.error()));
  const Bytes padding = r.raw(r.remaining());
  if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
    return std::unexpected(error(MlsErrorKind::kMalformed, step, "padding is not zero"));
  }
  tree = std::move(trial);
  return out;
}

Bytes make_proposal_ref(const AuthenticatedContent& content) {
  return ref_hash("MLS 1.0 Proposal Reference", encode(content));
}

}  // namespace nolvane::mls
