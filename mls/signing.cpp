#include "mls/signing.h"

#include <algorithm>

#include "mls/crypto_basics.h"

namespace nolvane::mls {

void sign_leaf_node(LeafNode& leaf, const crypto::Ed25519Signer& signature_private, BytesView group_id,
                    LeafIndex leaf_index) {
  leaf.signature = sign_with_label(signature_private, "LeafNodeTBS", leaf.to_be_signed(group_id, leaf_index));
}

MlsResult<void> verify_leaf_node_signature(const LeafNode& leaf, BytesView group_id, LeafIndex leaf_index) {
  if (!verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf.to_be_signed(group_id, leaf_index),
                         leaf.signature)) {
    return std::unexpected(
        mls_error(MlsErrorKind::kBadAuthentication, "verify LeafNode", "signature does not verify"));
  }
  return {};
}

void sign_key_package(KeyPackage& key_package, const crypto::Ed25519Signer& signature_private) {
  key_package.signature = sign_with_label(signature_private, "KeyPackageTBS", key_package.to_be_signed());
}

MlsResult<void> check_key_package(const KeyPackage& key_package) {
  const char* step = "check KeyPackage";
  if (key_package.version != ProtocolVersion::kMls10) {
    return std::unexpected(mls_error(MlsErrorKind::kUnsupported, step, "unsupported protocol version"));
  }
  if (key_package.cipher_suite != kCipherSuite) {
    return std::unexpected(mls_error(MlsErrorKind::kUnsupported, step, "unsupported cipher suite"));
  }
  if (key_package.leaf_node.leaf_node_source != LeafNodeSource::kKeyPackage) {
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "leaf node is not from a key package"));
  }
  if (std::ranges::equal(key_package.init_key, key_package.leaf_node.encryption_key)) {
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "init key equals the encryption key"));
  }
  if (!verify_with_label(key_package.leaf_node.signature_key, "KeyPackageTBS", key_package.to_be_signed(),
                         key_package.signature)) {
    return std::unexpected(mls_error(MlsErrorKind::kBadAuthentication, step, "signature does not verify"));
  }
  return verify_leaf_node_signature(key_package.leaf_node, {}, LeafIndex{});
}

}  // namespace nolvane::mls
