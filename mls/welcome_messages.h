// The messages that bring a new member in (RFC 9420 section 12.4.3):
// GroupInfo, GroupSecrets and Welcome. Decryption and checks live in welcome.h.
#pragma once

#include <optional>
#include <vector>

#include "base/bytes.h"
#include "crypto/secret.h"
#include "mls/codec.h"
#include "mls/group_context.h"
#include "mls/proposals.h"
#include "mls/tree_math.h"
#include "mls/wire_types.h"

namespace nolvane::mls {

// struct {
//     GroupContext group_context;
//     Extension extensions<V>;
//     MAC confirmation_tag;
//     uint32 signer;
//     /* SignWithLabel(., "GroupInfoTBS", GroupInfoTBS) */
//     opaque signature<V>;
// } GroupInfo;
struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  LeafIndex signer;
  Bytes signature;

  bool operator==(const GroupInfo&) const = default;
  NV_MLS_FIELDS(group_context, extensions, confirmation_tag, signer, signature)

  // GroupInfoTBS: every field but the signature.
  Bytes to_be_signed() const;
  void write_to_be_signed(Writer& w) const;
  // SignContent over GroupInfoTBS, in one buffer of its final size.
  Bytes sign_content() const;
};

// struct {
//   opaque path_secret<V>;
// } PathSecret;
struct PathSecret {
  crypto::SecretBytes path_secret;

  bool operator==(const PathSecret&) const = default;
  NV_MLS_FIELDS(path_secret)
};

// struct {
//   opaque joiner_secret<V>;
//   optional<PathSecret> path_secret;
//   PreSharedKeyID psks<V>;
// } GroupSecrets;
struct GroupSecrets {
  crypto::SecretBytes joiner_secret;
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyId> psks;

  bool operator==(const GroupSecrets&) const = default;
  NV_MLS_FIELDS(joiner_secret, path_secret, psks)
};

// struct {
//   KeyPackageRef new_member;
//   HPKECiphertext encrypted_group_secrets;
// } EncryptedGroupSecrets;
struct EncryptedGroupSecrets {
  Bytes new_member;
  HpkeCiphertext encrypted_group_secrets;

  bool operator==(const EncryptedGroupSecrets&) const = default;
  NV_MLS_FIELDS(new_member, encrypted_group_secrets)
};

// struct {
//   CipherSuite cipher_suite;
//   EncryptedGroupSecrets secrets<V>;
//   opaque encrypted_group_info<V>;
// } Welcome;
struct Welcome {
  CipherSuite cipher_suite = CipherSuite::kMls128Dhkemx25519Aes128gcmSha256Ed25519;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;

  bool operator==(const Welcome&) const = default;
  NV_MLS_FIELDS(cipher_suite, secrets, encrypted_group_info)
};

}  // namespace nolvane::mls
