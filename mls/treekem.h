// TreeKEM (RFC 9420 sections 7.4 to 7.6): a committer's new path of keys,
// its path secrets encrypted to the copath, and a receiver's side of it; the
// private keys a member holds for nodes of the tree.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/hpke.h"
#include "crypto/secret.h"
#include "mls/codec.h"
#include "mls/error.h"
#include "mls/group_context.h"
#include "mls/proposals.h"
#include "mls/ratchet_tree.h"

namespace nolvane::mls {

// The private HPKE key of one node, with its public half to notice when the
// node has changed under it.
struct PrivateNodeKey {
  std::uint32_t node = 0;
  Bytes public_key;
  crypto::SecretBytes private_key;

  bool operator==(const PrivateNodeKey&) const = default;
  NV_MLS_FIELDS(node, public_key, private_key)
};

// What a member holds of the tree: its leaf and the keys of the nodes above
// it that it knows.
struct TreePrivate {
  LeafIndex leaf;
  std::vector<PrivateNodeKey> keys;

  const PrivateNodeKey* find(NodeIndex node) const;
  void set(NodeIndex node, Bytes public_key, crypto::SecretBytes private_key);
  // Drops the keys of nodes that are blank now or carry another public key.
  void prune(const RatchetTree& tree);

  bool operator==(const TreePrivate&) const = default;
  NV_MLS_FIELDS(leaf, keys)
};

// node_secret = DeriveSecret(path_secret, "node"); KEM.DeriveKeyPair(node_secret)
crypto::hpke::KeyPair node_key_pair(BytesView path_secret);
// path_secret[n+1] = DeriveSecret(path_secret[n], "path")
crypto::SecretBytes next_path_secret(BytesView path_secret);

// The place in `sender`'s filtered direct path of the lowest node above `leaf`.
std::optional<std::size_t> common_path_place(const RatchetTree& tree, LeafIndex sender, LeafIndex leaf);

struct CreatedPath {
  UpdatePath path;
  std::vector<crypto::SecretBytes> path_secrets;  // one per node of the filtered direct path
  crypto::SecretBytes commit_secret;
  std::vector<PrivateNodeKey> keys;  // the new leaf key and every path key
};

// The committer's side. `tree` already holds the commit's proposals and gets
// the new path; `leaf` is the committer's leaf to renew (source, encryption
// key and parent hash are set here, then it is signed for `context`'s group);
// `context.tree_hash` is set to the new tree's hash, and the path secrets are
// encrypted under that context to every copath resolution except `joiners`.
[[nodiscard]] MlsResult<CreatedPath> create_update_path(RatchetTree& tree, LeafIndex sender, LeafNode leaf,
                                                        const crypto::Ed25519Signer& signature_private,
                                                        GroupContext& context,
                                                        const std::vector<LeafIndex>& joiners);

struct ReceivedPath {
  crypto::SecretBytes commit_secret;
  TreePrivate private_after;
};

// A receiver's side: checks the path's leaf and parent hashes, merges the path
// into `tree`, sets `context.tree_hash`, and decrypts the path secret meant
// for `own` (whose leaf is not the sender's).
[[nodiscard]] MlsResult<ReceivedPath> apply_update_path(RatchetTree& tree, LeafIndex sender,
                                                        const UpdatePath& path, GroupContext& context,
                                                        const TreePrivate& own,
                                                        const std::vector<LeafIndex>& joiners);

// Only the public part of the above, for a state that holds no private keys:
// the path merged, its leaf and parent hashes checked, `context.tree_hash` set.
[[nodiscard]] MlsResult<void> merge_update_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                                                GroupContext& context);

// A joiner's keys from the path secret of a Welcome: the node at `place` of
// `sender`'s filtered direct path and every node above it.
[[nodiscard]] MlsResult<void> take_path_secret(const RatchetTree& tree, LeafIndex sender, std::size_t place,
                                               BytesView path_secret, TreePrivate& own);

}  // namespace nolvane::mls
