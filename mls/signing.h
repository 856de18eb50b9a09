// Signatures on leaf nodes and key packages (RFC 9420 sections 7.2 and 10.1).
// GroupInfo signatures live in welcome.h, content signatures in framing.h.
#pragma once

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "mls/error.h"
#include "mls/key_package.h"
#include "mls/leaf_node.h"
#include "mls/tree_math.h"

namespace nolvane::mls {

// SignWithLabel(., "LeafNodeTBS", LeafNodeTBS). `group_id` and `leaf_index`
// count only for update and commit leaves.
void sign_leaf_node(LeafNode& leaf, const crypto::Ed25519Signer& signature_private, BytesView group_id,
                    LeafIndex leaf_index);
// Checked with the leaf's own signature_key.
[[nodiscard]] MlsResult<void> verify_leaf_node_signature(const LeafNode& leaf, BytesView group_id,
                                                         LeafIndex leaf_index);

// SignWithLabel(., "KeyPackageTBS", KeyPackageTBS) with the leaf's key; the
// leaf itself must be signed first.
void sign_key_package(KeyPackage& key_package, const crypto::Ed25519Signer& signature_private);

// What can be checked of a key package without a group or a clock: version
// mls10, our cipher suite, a key_package leaf, both signatures, and an init
// key different from the leaf's encryption key.
[[nodiscard]] MlsResult<void> check_key_package(const KeyPackage& key_package);

}  // namespace nolvane::mls
