// The public ratchet tree of a group (RFC 9420 sections 4, 7.7 to 7.9 and
// 12.1): nodes, resolutions, tree hashes, parent hashes, validation, and the
// changes that proposals make to it.
//
// A RatchetTree is a plain value; copies are independent. Node hashes are
// cached per node and dropped along the path to the root whenever a node
// changes, so a commit that touches one path costs O(log n) hashes rather
// than a walk over the whole tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "mls/error.h"
#include "mls/tree_math.h"
#include "mls/tree_nodes.h"

namespace nolvane::mls {

class RatchetTree {
 public:
  RatchetTree() = default;

  // A tree of one leaf.
  explicit RatchetTree(LeafNode first);

  // From the nodes of a ratchet_tree extension: an odd number of nodes,
  // leaves at even places, parents at odd ones and a last node that is not
  // blank. The tree is padded to a power of two of leaves.
  [[nodiscard]] static MlsResult<RatchetTree> from_nodes(RatchetTreeNodes nodes);
  // The nodes as the ratchet_tree extension carries them: trailing blank
  // leaves (and the parents that go with them) cut off.
  RatchetTreeNodes to_nodes() const;

  // Always a power of two (0 for an empty tree).
  LeafCount leaf_count() const { return LeafCount{static_cast<std::uint32_t>((all().size() + 1) / 2)}; }
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(all().size()); }

  // Null when blank.
  const Node* node(NodeIndex index) const { return all().at(index.value).get(); }
  bool is_blank(NodeIndex index) const { return !all().at(index.value); }
  // Nothing for a blank leaf or a leaf outside the tree.
  const LeafNode* leaf(LeafIndex index) const;
  // For checking what the leaf's member signs: OpenSSL's key of its
  // signature_key, built at the first check and shared by every copy of the
  // tree that holds the same leaf. Nothing for a blank leaf.
  const crypto::Ed25519Verifier* leaf_verifier(LeafIndex index) const;
  const ParentNode* parent_node(NodeIndex index) const;
  // Occupied leaves in leaf order.
  std::vector<LeafIndex> members() const;
  std::optional<LeafIndex> find_leaf(const std::function<bool(const LeafNode&)>& match) const;

  // Resolution of RFC 9420 section 4.1.1.
  std::vector<NodeIndex> resolution(NodeIndex index) const;
  // The direct path without the parents whose copath child has an empty
  // resolution (section 4.1.2), and the copath children that go with it.
  std::vector<NodeIndex> filtered_direct_path(LeafIndex leaf) const;
  std::vector<NodeIndex> filtered_copath(LeafIndex leaf) const;

  // TreeHash of section 7.8 of a node's subtree, and of the root.
  Bytes tree_hash(NodeIndex index) const;
  Bytes root_hash() const;
  // ParentHash(P) with `sibling` the child of P not on the path (section 7.9).
  Bytes parent_hash(NodeIndex parent_index, NodeIndex sibling) const;

  // Every non-blank parent is parent-hash valid with respect to one of its
  // children (section 7.9.2).
  [[nodiscard]] MlsResult<void> verify_parent_hashes() const;
  // Leaf nodes are signed for `group_id` at their place, keys are unique, and
  // unmerged leaves are recorded below their parent (section 12.4.3.1).
  [[nodiscard]] MlsResult<void> verify_leaves(BytesView group_id) const;

  // Add: the leftmost blank leaf, or a new right half when none is blank;
  // the leaf joins the unmerged list of every non-blank parent above it.
  LeafIndex add_leaf(LeafNode leaf);
  // Update: the leaf replaced and its direct path blanked.
  void update_leaf(LeafIndex index, LeafNode leaf);
  // Remove: the leaf and its direct path blanked, then the right half cut off
  // as long as it holds only blanks.
  void remove_leaf(LeafIndex index);

  void set_node(NodeIndex index, std::optional<Node> node);
  // The sender's path after an UpdatePath: `keys` for the filtered direct
  // path (bottom up), the other parents blank, parent hashes chained from the
  // root down. Returns the parent_hash the sender's leaf must carry.
  Bytes merge_path(LeafIndex sender, const std::vector<Bytes>& keys);

  bool operator==(const RatchetTree& other) const;
  // Stored as the ratchet_tree extension's node list.
  void tls_write(Writer& w) const;
  void tls_read(Reader& r);

 private:
  void invalidate(NodeIndex index);
  void grow();
  void truncate();
  Bytes compute_hash(NodeIndex index, const std::vector<LeafIndex>* without) const;

  // Each node is shared, never changed in place, so that copying the list
  // for a change (an add at 1,000 members) copies pointers, not key bytes.
  using Nodes = std::vector<std::shared_ptr<const Node>>;
  const Nodes& all() const;
  // The nodes for changing: copies share them until one of them changes.
  Nodes& edit();
  void resize_cache(std::size_t nodes);

  std::shared_ptr<Nodes> nodes_;
  // Hash of node i at [32 i, 32 i + 32) when hash_known_[i]; flat, so a copy
  // of the tree costs two allocations here.
  mutable Bytes hash_bytes_;
  mutable std::vector<std::uint8_t> hash_known_;
};

}  // namespace nolvane::mls
