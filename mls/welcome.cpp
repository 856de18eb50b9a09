#include "mls/welcome.h"

#include <algorithm>

#include "crypto/aead.h"
#include "mls/crypto_basics.h"
#include "mls/transcript.h"

namespace nolvane::mls {

Bytes make_key_package_ref(const KeyPackage& key_package) {
  return ref_hash("MLS 1.0 KeyPackage Reference", encode(key_package));
}

MlsResult<GroupSecrets> decrypt_group_secrets(const Welcome& welcome, BytesView key_package_ref,
                                              BytesView init_private) {
  const char* step = "open Welcome";
  if (welcome.cipher_suite != kCipherSuite) {
    return std::unexpected(mls_error(MlsErrorKind::kUnsupported, step, "unsupported cipher suite"));
  }
  const auto entry = std::find_if(
      welcome.secrets.begin(), welcome.secrets.end(),
      [&](const EncryptedGroupSecrets& s) { return std::ranges::equal(s.new_member, key_package_ref); });
  if (entry == welcome.secrets.end()) {
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "no group secrets for this key package"));
  }
  NV_TRY(const crypto::SecretBytes plain,
         decrypt_with_label(init_private, "Welcome", welcome.encrypted_group_info,
                            entry->encrypted_group_secrets));
  return decode<GroupSecrets>(plain.view(), "GroupSecrets");
}

MlsResult<GroupInfo> decrypt_group_info(const Welcome& welcome, BytesView joiner_secret,
                                        BytesView psk_secret) {
  const crypto::SecretBytes secret = welcome_secret(joiner_secret, psk_secret);
  const auto plain =
      crypto::aes_gcm_open(welcome_key(secret.view()).view(), welcome_nonce(secret.view()).view(), {},
                           welcome.encrypted_group_info);
  if (!plain)
    return std::unexpected(
        mls_error(MlsErrorKind::kBadAuthentication, "open Welcome", "GroupInfo does not decrypt"));
  return decode<GroupInfo>(*plain, "GroupInfo");
}

MlsResult<void> verify_group_info_signature(const GroupInfo& group_info, BytesView signer_public) {
  if (!verify_content_bytes(signer_public, group_info.sign_content(), group_info.signature)) {
    return std::unexpected(
        mls_error(MlsErrorKind::kBadAuthentication, "verify GroupInfo", "signature does not verify"));
  }
  return {};
}

MlsResult<EpochSecrets> check_group_info_confirmation(const GroupInfo& group_info, BytesView joiner_secret,
                                                      BytesView psk_secret) {
  EpochSecrets secrets = epoch_secrets_from_joiner(joiner_secret, psk_secret, group_info.group_context);
  if (!verify_confirmation_tag(secrets.confirmation_key.view(),
                               group_info.group_context.confirmed_transcript_hash,
                               group_info.confirmation_tag)) {
    return std::unexpected(
        mls_error(MlsErrorKind::kBadAuthentication, "verify GroupInfo", "confirmation tag does not match"));
  }
  return secrets;
}

void sign_group_info(GroupInfo& group_info, const crypto::Ed25519Signer& signature_private) {
  group_info.signature = sign_content_bytes(signature_private, group_info.sign_content());
}

Bytes encrypt_group_info(const GroupInfo& group_info, BytesView joiner_secret, BytesView psk_secret) {
  return encrypt_group_info(encode(group_info), joiner_secret, psk_secret);
}

Bytes encrypt_group_info(BytesView encoded_group_info, BytesView joiner_secret, BytesView psk_secret) {
  const crypto::SecretBytes secret = welcome_secret(joiner_secret, psk_secret);
  return crypto::aes_gcm_seal(welcome_key(secret.view()).view(), welcome_nonce(secret.view()).view(), {},
                              encoded_group_info);
}

MlsResult<EncryptedGroupSecrets> encrypt_group_secrets(const KeyPackage& key_package,
                                                       const GroupSecrets& secrets,
                                                       BytesView encrypted_group_info) {
  crypto::SecretBytes plain = encode_secret(secrets);
  NV_TRY(HpkeCiphertext sealed,
         encrypt_with_label(key_package.init_key, "Welcome", encrypted_group_info, plain.view()));
  return EncryptedGroupSecrets{make_key_package_ref(key_package), std::move(sealed)};
}

}  // namespace nolvane::mls
