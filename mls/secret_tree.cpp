#include "mls/secret_tree.h"

#include <algorithm>
#include <string>

#include "mls/crypto_basics.h"

namespace nolvane::mls {
namespace {

const char* ratchet_name(RatchetType type) {
  return type == RatchetType::kHandshake ? "handshake" : "application";
}

RatchetKey derive_key(const HashRatchet& ratchet) {
  return RatchetKey{
      ratchet.next_generation,
      derive_tree_secret(ratchet.secret.view(), "key", ratchet.next_generation, kAeadKeySize),
      derive_tree_secret(ratchet.secret.view(), "nonce", ratchet.next_generation, kAeadNonceSize)};
}

void advance(HashRatchet& ratchet) {
  ratchet.secret = derive_tree_secret(ratchet.secret.view(), "secret", ratchet.next_generation, kHashSize);
  ++ratchet.next_generation;
}

BytesView sample(BytesView ciphertext) { return ciphertext.first(std::min(ciphertext.size(), kHashSize)); }

}  // namespace

SecretTree::SecretTree(LeafCount leaf_count, const crypto::SecretBytes& encryption_secret)
    : leaf_count_(full_leaf_count(leaf_count.value).value),
      nodes_(node_width(LeafCount{leaf_count_})),
      leaves_(leaf_count_) {
  nodes_[root(LeafCount{leaf_count_}).value] = encryption_secret.copy();
}

MlsResult<HashRatchet*> SecretTree::ratchet(LeafIndex sender, RatchetType type) {
  if (sender.value >= leaf_count_) {
    return std::unexpected(mls_error(MlsErrorKind::kKeyUnavailable, "secret tree",
                                     "leaf " + std::to_string(sender.value) + " outside the tree"));
  }
  auto& leaf = leaves_[sender.value];
  if (!leaf) {
    // Split secrets from the lowest ancestor that still has one down to the leaf.
    const LeafCount n{leaf_count_};
    const NodeIndex target = sender.node();
    std::vector<NodeIndex> path{target};
    for (NodeIndex p : direct_path(target, n)) path.push_back(p);
    auto top =
        std::find_if(path.begin(), path.end(), [&](NodeIndex x) { return nodes_[x.value].has_value(); });
    if (top == path.end()) {
      // Every secret on the way was split and the leaf's ratchets were dropped.
      return std::unexpected(
          mls_error(MlsErrorKind::kKeyUnavailable, "secret tree",
                    "secrets of leaf " + std::to_string(sender.value) + " already deleted"));
    }
    for (auto it = top; it != path.begin(); --it) {
      const NodeIndex x = *it;
      const crypto::SecretBytes secret = std::move(*nodes_[x.value]);
      nodes_[x.value].reset();
      nodes_[left(x)->value] = expand_with_label(secret.view(), "tree", to_bytes("left"), kHashSize);
      nodes_[right(x)->value] = expand_with_label(secret.view(), "tree", to_bytes("right"), kHashSize);
    }
    const crypto::SecretBytes leaf_secret = std::move(*nodes_[target.value]);
    nodes_[target.value].reset();
    leaf = LeafRatchets{HashRatchet{derive_secret(leaf_secret.view(), "handshake"), 0, {}},
                        HashRatchet{derive_secret(leaf_secret.view(), "application"), 0, {}}};
  }
  return type == RatchetType::kHandshake ? &leaf->handshake : &leaf->application;
}

MlsResult<RatchetKey> SecretTree::next_key(LeafIndex sender, RatchetType type) {
  NV_TRY(HashRatchet * r, ratchet(sender, type));
  if (r->next_generation == UINT32_MAX) {
    return std::unexpected(mls_error(MlsErrorKind::kKeyUnavailable, "secret tree",
                                     std::string(ratchet_name(type)) + " generations used up"));
  }
  RatchetKey key = derive_key(*r);
  advance(*r);
  return key;
}

MlsResult<RatchetKey> SecretTree::key_for(LeafIndex sender, RatchetType type, std::uint32_t generation) {
  NV_TRY(HashRatchet * r, ratchet(sender, type));
  const std::string what = std::string(ratchet_name(type)) + " generation " + std::to_string(generation) +
                           " of leaf " + std::to_string(sender.value);
  if (generation < r->next_generation) {
    auto kept = std::find_if(r->kept.begin(), r->kept.end(),
                             [&](const RatchetKey& k) { return k.generation == generation; });
    if (kept == r->kept.end()) {
      return std::unexpected(
          mls_error(MlsErrorKind::kKeyUnavailable, "secret tree", what + " already used or expired"));
    }
    RatchetKey key = std::move(*kept);
    r->kept.erase(kept);
    return key;
  }
  if (generation - r->next_generation > kMaximumForwardDistance) {
    return std::unexpected(mls_error(MlsErrorKind::kKeyUnavailable, "secret tree", what + " too far ahead"));
  }
  if (generation == UINT32_MAX) {
    return std::unexpected(mls_error(MlsErrorKind::kKeyUnavailable, "secret tree",
                                     what + " is the last one and cannot be reached"));
  }
  while (r->next_generation < generation) {
    r->kept.push_back(derive_key(*r));
    advance(*r);
  }
  RatchetKey key = derive_key(*r);
  advance(*r);
  // Keep only the window of recent generations for reordered messages.
  const std::uint32_t oldest =
      r->next_generation > kOutOfOrderTolerance + 1 ? r->next_generation - kOutOfOrderTolerance - 1 : 0;
  std::erase_if(r->kept, [&](const RatchetKey& k) { return k.generation < oldest; });
  return key;
}

crypto::SecretBytes sender_data_key(BytesView sender_data_secret, BytesView ciphertext) {
  return expand_with_label(sender_data_secret, "key", sample(ciphertext), kAeadKeySize);
}

crypto::SecretBytes sender_data_nonce(BytesView sender_data_secret, BytesView ciphertext) {
  return expand_with_label(sender_data_secret, "nonce", sample(ciphertext), kAeadNonceSize);
}

}  // namespace nolvane::mls
