/*
 * Turns the one encryption secret of an epoch into a separate key and nonce for each message of
 * each sender. The secret starts at the root; the first request for a leaf splits it down to that
 * leaf, deletes the secrets it passes and starts two hash ratchets there. next_key and key_for
 * both go through that step, then derive a key and move the ratchet on, so order matters and a
 * spent secret does not come back. Node secrets and leaf ratchets are lists sorted by index, which
 * the binary searches and the stored form rely on. The sender-data functions at the end use none
 * of this state.
 */
#include "mls/secret_tree.h"

#include <algorithm>
#include <string>

#include "mls/copy.h"
#include "mls/crypto_basics.h"

namespace nolvane::mls {
namespace {

const char* ratchet_name(RatchetType type) {
  return type == RatchetType::kHandshake ? "handshake" : "application";
}

// Reads the ratchet without moving it. Callers must call advance afterwards, or the next message
// would get the same key and nonce.
RatchetKey derive_key(const HashRatchet& ratchet) {
  return RatchetKey{
      ratchet.next_generation,
      derive_tree_secret(ratchet.secret.view(), "key", ratchet.next_generation, kAeadKeySize),
      derive_tree_secret(ratchet.secret.view(), "nonce", ratchet.next_generation, kAeadNonceSize)};
}

// The new secret is derived with the old generation number, so the increment comes last.
// Overwriting the secret is what puts earlier keys out of reach, except those already stored in
// `kept`.
void advance(HashRatchet& ratchet) {
  ratchet.secret = derive_tree_secret(ratchet.secret.view(), "secret", ratchet.next_generation, kHashSize);
  ++ratchet.next_generation;
}

BytesView sample(BytesView ciphertext) { return ciphertext.first(std::min(ciphertext.size(), kHashSize)); }

// The entry of `index` in a list kept in index order, or where it would go.
template <typename T>
auto place_of(std::vector<std::pair<std::uint32_t, T>>& list, std::uint32_t index) {
  return std::ranges::lower_bound(list, index, {}, &std::pair<std::uint32_t, T>::first);
}

}  // namespace

// The later members are computed from leaf_count_, which is declared first and so initialised
// first. Five leaves become 8, with 15 node places and the root at node 7.
SecretTree::SecretTree(LeafCount leaf_count, const crypto::SecretBytes& encryption_secret)
    : leaf_count_(full_leaf_count(leaf_count.value).value),
      node_places_(node_width(LeafCount{leaf_count_})),
      leaf_places_(leaf_count_) {
  nodes_.emplace_back(root(LeafCount{leaf_count_}).value, encryption_secret.copy());
}

SecretTree SecretTree::copy() const {
  SecretTree out;
  out.leaf_count_ = leaf_count_;
  out.node_places_ = node_places_;
  out.leaf_places_ = leaf_places_;
  out.nodes_.reserve(nodes_.size());
  for (const auto& [index, secret] : nodes_) out.nodes_.emplace_back(index, secret.copy());
  out.leaves_.reserve(leaves_.size());
  for (const auto& [index, ratchets] : leaves_) out.leaves_.emplace_back(index, copy_of(ratchets));
  return out;
}

namespace {

// One optional per place, as a dense list of them would be written.
template <typename Value>
void write_places(Writer& w, const std::vector<std::pair<std::uint32_t, Value>>& filled,
                  std::uint32_t places) {
  w.vector([&](Writer& inner) {
    // `next` moves along the sorted list in step with i, so one pass is enough. With four places
    // and only place 2 filled, the output is 0, 0, 1 and the value, 0.
    auto next = filled.begin();
    for (std::uint32_t i = 0; i < places; ++i) {
      const bool here = next != filled.end() && next->first == i;
      mls::tls_write(inner, static_cast<std::uint8_t>(here ? 1 : 0));
      if (here) mls::tls_write(inner, (next++)->second);
    }
  });
}

}  // namespace

void SecretTree::tls_write(Writer& w) const {
  w.u32(leaf_count_);
  write_places(w, nodes_, node_places_);
  write_places(w, leaves_, leaf_places_);
}

// Starts from an empty tree, because the place counters serve as the index of each entry read and
// must begin at zero. Entries arrive in index order, so appending keeps the lists sorted.
void SecretTree::tls_read(Reader& r) {
  *this = SecretTree();
  mls::tls_read(r, leaf_count_);
  r.vector([&](Reader& inner) {
    std::optional<crypto::SecretBytes> secret;
    mls::tls_read(inner, secret);
    // An entry that failed to read is neither stored nor counted.
    if (!inner.ok()) return;
    if (secret) nodes_.emplace_back(node_places_, std::move(*secret));
    ++node_places_;
  });
  r.vector([&](Reader& inner) {
    std::optional<LeafRatchets> ratchets;
    mls::tls_read(inner, ratchets);
    if (!inner.ok()) return;
    if (ratchets) leaves_.emplace_back(leaf_places_, std::move(*ratchets));
    ++leaf_places_;
  });
}

// The pointer holds only until nodes_ next changes.
const crypto::SecretBytes* SecretTree::node_secret(NodeIndex x) const {
  const auto found = std::ranges::lower_bound(nodes_, x.value, {}, &decltype(nodes_)::value_type::first);
  return found != nodes_.end() && found->first == x.value ? &found->second : nullptr;
}

// Gives a pointer into leaves_, good until another leaf is added, so callers use it at once and do
// not keep it.
MlsResult<HashRatchet*> SecretTree::ratchet(LeafIndex sender, RatchetType type) {
  if (sender.value >= leaf_count_) {
    return std::unexpected(mls_error(MlsErrorKind::kKeyUnavailable, "secret tree",
                                     "leaf " + std::to_string(sender.value) + " outside the tree"));
  }
  auto leaf = place_of(leaves_, sender.value);
  if (leaf == leaves_.end() || leaf->first != sender.value) {
    // Split secrets from the lowest ancestor that still has one down to the leaf.
    const LeafCount n{leaf_count_};
    const NodeIndex target = sender.node();
    // Ordered from the leaf up to the root, so the first node found with a secret is the lowest
    // one.
    std::vector<NodeIndex> path{target};
    for (NodeIndex p : direct_path(target, n)) path.push_back(p);
    auto top = std::find_if(path.begin(), path.end(), [&](NodeIndex x) { return node_secret(x) != nullptr; });
    if (top == path.end()) {
      // Every secret on the way was split and the leaf's ratchets were dropped.
      return std::unexpected(
          mls_error(MlsErrorKind::kKeyUnavailable, "secret tree",
                    "secrets of leaf " + std::to_string(sender.value) + " already deleted"));
    }
    // Takes a node's secret out of the list.
    auto take = [&](NodeIndex x) {
      // Expects the entry to exist. It does: `top` was found to have a secret, and each later node
      // on the path was put in by the split above it.
      const auto found = place_of(nodes_, x.value);
      crypto::SecretBytes secret = std::move(found->second);
      nodes_.erase(found);
      return secret;
    };
    auto put = [&](NodeIndex x, crypto::SecretBytes secret) {
      const auto at = place_of(nodes_, x.value);
      if (at != nodes_.end() && at->first == x.value) {
        at->second = std::move(secret);
      } else {
        nodes_.emplace(at, x.value, std::move(secret));
      }
    };
    // Goes down from `top` and stops before the leaf. With four leaves and only the root filled,
    // leaf 0 has the path 0, 1, 3: node 3 splits into 1 and 5, then 1 into 0 and 2. Nodes 2 and 5
    // stay behind for the other leaves. If the leaf already has its secret, nothing is split.
    for (auto it = top; it != path.begin(); --it) {
      const NodeIndex x = *it;
      const crypto::SecretBytes secret = take(x);
      put(*left(x), expand_with_label(secret.view(), "tree", to_bytes("left"), kHashSize));
      put(*right(x), expand_with_label(secret.view(), "tree", to_bytes("right"), kHashSize));
    }
    const crypto::SecretBytes leaf_secret = take(target);
    // Both ratchets start at generation 0 with no kept keys. Inserting invalidates the earlier
    // iterator, so `leaf` is set anew.
    leaf =
        leaves_.emplace(place_of(leaves_, sender.value), sender.value,
                        LeafRatchets{HashRatchet{derive_secret(leaf_secret.view(), "handshake"), 0, {}},
                                     HashRatchet{derive_secret(leaf_secret.view(), "application"), 0, {}}});
  }
  return type == RatchetType::kHandshake ? &leaf->second.handshake : &leaf->second.application;
}

MlsResult<RatchetKey> SecretTree::next_key(LeafIndex sender, RatchetType type) {
  NV_TRY(HashRatchet * r, ratchet(sender, type));
  // Using this generation would wrap the counter to 0 when the ratchet advances, so the last one
  // given out is UINT32_MAX - 1.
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
  // The ratchet cannot go back, so an older generation can come only from the kept keys.
  if (generation < r->next_generation) {
    auto kept = std::find_if(r->kept.begin(), r->kept.end(),
                             [&](const RatchetKey& k) { return k.generation == generation; });
    if (kept == r->kept.end()) {
      return std::unexpected(
          mls_error(MlsErrorKind::kKeyUnavailable, "secret tree", what + " already used or expired"));
    }
    // Taken out of the list as it is returned, so a second request for the same generation fails.
    RatchetKey key = std::move(*kept);
    r->kept.erase(kept);
    return key;
  }
  // The subtraction cannot wrap, as generation is at least next_generation here. With
  // next_generation 10, generation 1010 is accepted and 1011 refused. Refusing before the loop
  // limits the work and leaves the ratchet where it was.
  if (generation - r->next_generation > kMaximumForwardDistance) {
    return std::unexpected(mls_error(MlsErrorKind::kKeyUnavailable, "secret tree", what + " too far ahead"));
  }
  if (generation == UINT32_MAX) {
    return std::unexpected(mls_error(MlsErrorKind::kKeyUnavailable, "secret tree",
                                     what + " is the last one and cannot be reached"));
  }
  // Keys of skipped generations are kept, since their messages may still arrive.
  while (r->next_generation < generation) {
    r->kept.push_back(derive_key(*r));
    advance(*r);
  }
  RatchetKey key = derive_key(*r);
  advance(*r);
  // Keep only the window of recent generations for reordered messages.
  const std::uint32_t oldest =
      r->next_generation > kOutOfOrderTolerance + 1 ? r->next_generation - kOutOfOrderTolerance - 1 : 0;
  // After generation 10 is given out, next_generation is 11 and oldest is 5, so unused keys 5 to 9
  // stay and older ones go. Up to next_generation 6, oldest is 0 and nothing is dropped. The trim
  // follows the loop, so a long jump holds all its skipped keys until here.
  std::erase_if(r->kept, [&](const RatchetKey& k) { return k.generation < oldest; });
  return key;
}

// Key and nonce use the same ciphertext sample and differ by label and length, so a receiver can
// derive both before decrypting anything.
crypto::SecretBytes sender_data_key(BytesView sender_data_secret, BytesView ciphertext) {
  return expand_with_label(sender_data_secret, "key", sample(ciphertext), kAeadKeySize);
}

crypto::SecretBytes sender_data_nonce(BytesView sender_data_secret, BytesView ciphertext) {
  return expand_with_label(sender_data_secret, "nonce", sample(ciphertext), kAeadNonceSize);
}

}  // namespace nolvane::mls
