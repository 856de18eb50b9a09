#include "mls/treekem.h"

#include <algorithm>
#include <stdexcept>

#include "crypto/random.h"
#include "mls/copy.h"
#include "mls/crypto_basics.h"
#include "mls/signing.h"

namespace nolvane::mls {
namespace {

bool is_joiner(const std::vector<LeafIndex>& joiners, NodeIndex x) {
  return x.is_leaf() && std::ranges::find(joiners, x.leaf()) != joiners.end();
}

std::vector<NodeIndex> resolution_without(const RatchetTree& tree, NodeIndex x,
                                          const std::vector<LeafIndex>& joiners) {
  std::vector<NodeIndex> res = tree.resolution(x);
  std::erase_if(res, [&](NodeIndex n) { return is_joiner(joiners, n); });
  return res;
}

// Checks the path's leaf, merges the public keys and sets the context's tree hash.
MlsResult<void> merge_checked(RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                              GroupContext& context) {
  const char* step = "apply UpdatePath";
  const LeafNode& leaf = path.leaf_node;
  if (leaf.leaf_node_source != LeafNodeSource::kCommit)
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "the leaf is not from a commit"));
  NV_TRY_VOID(verify_leaf_node_signature(leaf, context.group_id, sender));
  if (path.nodes.size() != tree.filtered_direct_path(sender).size())
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "the path has the wrong length"));
  const LeafNode* old_leaf = tree.leaf(sender);
  if (!old_leaf)
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "the sender's leaf is blank"));
  // An external joiner's leaf was just placed as it is; anyone else must renew its key.
  if (*old_leaf != leaf && old_leaf->encryption_key == leaf.encryption_key)
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "the leaf keeps its encryption key"));
  // Keys stay unique across members: a copied encryption key would let the
  // copier read what is sealed to the other leaf.
  for (LeafIndex other : tree.members()) {
    if (other == sender) continue;
    const LeafNode* l = tree.leaf(other);
    if (l->encryption_key == leaf.encryption_key || l->signature_key == leaf.signature_key)
      return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "the leaf reuses another member's key"));
  }
  std::vector<Bytes> keys;
  for (const UpdatePathNode& n : path.nodes) keys.push_back(n.encryption_key);
  const Bytes leaf_parent_hash = tree.merge_path(sender, keys);
  if (leaf.parent_hash != leaf_parent_hash)
    return std::unexpected(
        mls_error(MlsErrorKind::kBadAuthentication, step, "the leaf's parent hash is wrong"));
  tree.set_node(sender.node(), Node{leaf});
  context.tree_hash = tree.root_hash();
  return {};
}

}  // namespace

const PrivateNodeKey* TreePrivate::find(NodeIndex node) const {
  for (const PrivateNodeKey& k : keys) {
    if (k.node == node.value) return &k;
  }
  return nullptr;
}

void TreePrivate::set(NodeIndex node, Bytes public_key, crypto::SecretBytes private_key) {
  std::erase_if(keys, [&](const PrivateNodeKey& k) { return k.node == node.value; });
  keys.push_back(PrivateNodeKey{node.value, std::move(public_key), std::move(private_key)});
}

void TreePrivate::prune(const RatchetTree& tree) {
  std::erase_if(keys, [&](const PrivateNodeKey& k) {
    if (k.node >= tree.node_count()) return true;
    const auto& node = tree.node(NodeIndex{k.node});
    if (!node) return true;
    const Bytes& key =
        std::visit([](const auto& body) -> const Bytes& { return body.encryption_key; }, node->body);
    return key != k.public_key;
  });
}

crypto::hpke::KeyPair node_key_pair(BytesView path_secret) {
  return derive_hpke_key_pair(derive_secret(path_secret, "node").view());
}

crypto::SecretBytes next_path_secret(BytesView path_secret) { return derive_secret(path_secret, "path"); }

std::optional<std::size_t> common_path_place(const RatchetTree& tree, LeafIndex sender, LeafIndex leaf) {
  const std::vector<NodeIndex> path = tree.filtered_direct_path(sender);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (in_subtree(path[i], leaf.node())) return i;
  }
  return std::nullopt;
}

MlsResult<CreatedPath> create_update_path(RatchetTree& tree, LeafIndex sender, LeafNode leaf,
                                          const crypto::Ed25519Signer& signature_private,
                                          GroupContext& context, const std::vector<LeafIndex>& joiners) {
  const char* step = "create UpdatePath";
  CreatedPath out;
  auto leaf_keys = crypto::hpke::generate_key_pair();
  if (!leaf_keys) return std::unexpected(mls_error(MlsErrorKind::kSystem, step, "no randomness"));
  auto first = crypto::random_bytes(kHashSize);
  if (!first) return std::unexpected(mls_error(MlsErrorKind::kSystem, step, "no randomness"));

  const std::vector<NodeIndex> path = tree.filtered_direct_path(sender);
  const std::vector<NodeIndex> copath = tree.filtered_copath(sender);
  crypto::SecretBytes secret(std::move(*first));
  std::vector<Bytes> public_keys;
  for (NodeIndex p : path) {
    crypto::hpke::KeyPair pair = node_key_pair(secret.view());
    public_keys.push_back(pair.public_key);
    out.keys.push_back(PrivateNodeKey{p.value, pair.public_key, std::move(pair.private_key)});
    out.path_secrets.push_back(secret.copy());
    secret = next_path_secret(secret.view());
  }
  out.commit_secret = std::move(secret);

  leaf.leaf_node_source = LeafNodeSource::kCommit;
  leaf.encryption_key = leaf_keys->public_key;
  leaf.parent_hash = tree.merge_path(sender, public_keys);
  sign_leaf_node(leaf, signature_private, context.group_id, sender);
  out.keys.push_back(
      PrivateNodeKey{sender.node().value, leaf.encryption_key, std::move(leaf_keys->private_key)});
  tree.set_node(sender.node(), Node{leaf});
  context.tree_hash = tree.root_hash();

  const Bytes encoded_context = encode(context);
  out.path.leaf_node = std::move(leaf);
  for (std::size_t i = 0; i < path.size(); ++i) {
    UpdatePathNode node{public_keys[i], {}};
    for (NodeIndex r : resolution_without(tree, copath[i], joiners)) {
      const auto& target = tree.node(r);
      const Bytes& key =
          std::visit([](const auto& body) -> const Bytes& { return body.encryption_key; }, target->body);
      NV_TRY(HpkeCiphertext ct,
             encrypt_with_label(key, "UpdatePathNode", encoded_context, out.path_secrets[i].view()));
      node.encrypted_path_secret.push_back(std::move(ct));
    }
    out.path.nodes.push_back(std::move(node));
  }
  return out;
}

MlsResult<void> merge_update_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                                  GroupContext& context) {
  return merge_checked(tree, sender, path, context);
}

MlsResult<ReceivedPath> apply_update_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                                          GroupContext& context, const TreePrivate& own,
                                          const std::vector<LeafIndex>& joiners) {
  const char* step = "decrypt UpdatePath";
  if (own.leaf == sender) throw std::logic_error("apply_update_path: own path");
  // Resolutions of the copath do not change with the merge; read them first.
  const std::vector<NodeIndex> copath = tree.filtered_copath(sender);
  const auto place = common_path_place(tree, sender, own.leaf);
  if (!place) return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "no common ancestor"));
  const std::vector<NodeIndex> res = resolution_without(tree, copath[*place], joiners);
  NV_TRY_VOID(merge_checked(tree, sender, path, context));

  const UpdatePathNode& node = path.nodes[*place];
  if (node.encrypted_path_secret.size() != res.size())
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "wrong number of encrypted path secrets"));
  const PrivateNodeKey* key = nullptr;
  std::size_t index = 0;
  for (; index < res.size(); ++index) {
    key = own.find(res[index]);
    if (key) break;
  }
  if (!key)
    return std::unexpected(mls_error(MlsErrorKind::kKeyUnavailable, step, "no private key for the path"));
  NV_TRY(crypto::SecretBytes secret, decrypt_with_label(key->private_key.view(), "UpdatePathNode",
                                                        encode(context), node.encrypted_path_secret[index]));
  ReceivedPath out;
  out.private_after = copy_of(own);
  out.private_after.prune(tree);
  const std::vector<NodeIndex> path_nodes = tree.filtered_direct_path(sender);
  for (std::size_t i = *place; i < path_nodes.size(); ++i) {
    crypto::hpke::KeyPair pair = node_key_pair(secret.view());
    if (pair.public_key != path.nodes[i].encryption_key)
      return std::unexpected(
          mls_error(MlsErrorKind::kBadAuthentication, step, "a path key does not match its path secret"));
    out.private_after.set(path_nodes[i], std::move(pair.public_key), std::move(pair.private_key));
    secret = next_path_secret(secret.view());
  }
  out.commit_secret = std::move(secret);
  return out;
}

MlsResult<void> take_path_secret(const RatchetTree& tree, LeafIndex sender, std::size_t place,
                                 BytesView path_secret, TreePrivate& own) {
  const std::vector<NodeIndex> path = tree.filtered_direct_path(sender);
  if (place >= path.size())
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, "take path secret", "no such path node"));
  crypto::SecretBytes secret(path_secret);
  for (std::size_t i = place; i < path.size(); ++i) {
    crypto::hpke::KeyPair pair = node_key_pair(secret.view());
    const ParentNode* p = tree.parent_node(path[i]);
    if (!p || p->encryption_key != pair.public_key)
      return std::unexpected(mls_error(MlsErrorKind::kBadAuthentication, "take path secret",
                                       "a path key does not match the path secret"));
    own.set(path[i], std::move(pair.public_key), std::move(pair.private_key));
    secret = next_path_secret(secret.view());
  }
  return {};
}

}  // namespace nolvane::mls
