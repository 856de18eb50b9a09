// Joining from a Welcome (RFC 9420 section 12.4.3.1) and the sender's side of
// it: GroupSecrets sealed to each new member's init key, GroupInfo sealed
// under the welcome key and signed by the committer.
//
// A joiner: decrypt_group_secrets -> (resolve PSKs into psk_secret) ->
// decrypt_group_info -> verify_group_info_signature (with the signer's key
// from the ratchet tree) -> check_group_info_confirmation.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "mls/error.h"
#include "mls/key_package.h"
#include "mls/key_schedule.h"
#include "mls/welcome_messages.h"

namespace nolvane::mls {

// KeyPackageRef = RefHash("MLS 1.0 KeyPackage Reference", KeyPackage)
Bytes make_key_package_ref(const KeyPackage& key_package);

// The GroupSecrets meant for the key package `key_package_ref`, opened with
// its init private key.
[[nodiscard]] MlsResult<GroupSecrets> decrypt_group_secrets(const Welcome& welcome, BytesView key_package_ref,
                                                            BytesView init_private);

// The GroupInfo under the welcome key of `joiner_secret` and `psk_secret`
// (zero_secret() without PSKs). Nothing is checked yet.
[[nodiscard]] MlsResult<GroupInfo> decrypt_group_info(const Welcome& welcome, BytesView joiner_secret,
                                                      BytesView psk_secret);

// VerifyWithLabel(signer_public, "GroupInfoTBS", GroupInfoTBS, signature)
[[nodiscard]] MlsResult<void> verify_group_info_signature(const GroupInfo& group_info,
                                                          BytesView signer_public);

// Recomputes the epoch from the joiner secret and checks GroupInfo's
// confirmation tag against it; the epoch's secrets on success.
[[nodiscard]] MlsResult<EpochSecrets> check_group_info_confirmation(const GroupInfo& group_info,
                                                                    BytesView joiner_secret,
                                                                    BytesView psk_secret);

// Sender's side. Sets `signature` from the other fields.
void sign_group_info(GroupInfo& group_info, const crypto::Ed25519Signer& signature_private);
// encrypted_group_info for a Welcome.
Bytes encrypt_group_info(const GroupInfo& group_info, BytesView joiner_secret, BytesView psk_secret);
// The same for a GroupInfo already encoded.
Bytes encrypt_group_info(BytesView encoded_group_info, BytesView joiner_secret, BytesView psk_secret);
// One new member's entry, sealed to its init key with the encrypted GroupInfo as context.
[[nodiscard]] MlsResult<EncryptedGroupSecrets> encrypt_group_secrets(const KeyPackage& key_package,
                                                                     const GroupSecrets& secrets,
                                                                     BytesView encrypted_group_info);

}  // namespace nolvane::mls
