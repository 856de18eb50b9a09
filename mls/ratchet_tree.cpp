#include "mls/ratchet_tree.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "mls/crypto_basics.h"
#include "mls/parallel.h"
#include "mls/signing.h"

namespace nolvane::mls {
namespace {

// Every node the tree holds is one of these, made by held(): the node, and
// for a leaf the key its signatures are checked with, built when first used.
struct HeldNode : Node {
  explicit HeldNode(Node node) : Node(std::move(node)) {}
  crypto::Ed25519Verifier verifier;
};

std::shared_ptr<const Node> held(Node node) { return std::make_shared<const HeldNode>(std::move(node)); }

// A leaf signature takes about 0.1 ms; a thread costs tens of microseconds to start.
constexpr std::size_t kLeavesPerThread = 32;
// Parent hashes of a tree whose hashes are cached take microseconds each.
constexpr std::size_t kParentsPerThread = 128;
// Leaves under one subtree whose hash is one piece of parallel work (a power of two).
constexpr std::uint32_t kSubtreeLeaves = 64;

MlsError tree_error(std::string_view step, std::string_view what) {
  return mls_error(MlsErrorKind::kInvalid, step, what);
}

bool contains(const std::vector<LeafIndex>& leaves, LeafIndex leaf) {
  return std::ranges::find(leaves, leaf) != leaves.end();
}

// The child of `parent_index` whose subtree holds `leaf`, and the other one.
std::pair<NodeIndex, NodeIndex> children_toward(NodeIndex parent_index, NodeIndex leaf) {
  const NodeIndex l = *left(parent_index);
  const NodeIndex r = *right(parent_index);
  return in_subtree(l, leaf) ? std::pair{l, r} : std::pair{r, l};
}

// Whether a non-blank parent is parent-hash valid with respect to one of its children.
bool parent_hash_valid(const RatchetTree& tree, NodeIndex p_index) {
  const ParentNode* p = tree.parent_node(p_index);
  for (const auto& [child, sibling] :
       {std::pair{*left(p_index), *right(p_index)}, std::pair{*right(p_index), *left(p_index)}}) {
    const Bytes expected = tree.parent_hash(p_index, sibling);
    std::vector<NodeIndex> res = tree.resolution(child);
    std::set<std::uint32_t> unmerged_below;
    for (LeafIndex l : p->unmerged_leaves) {
      if (in_subtree(child, l.node())) unmerged_below.insert(l.node().value);
    }
    for (NodeIndex d : res) {
      const Node& node = *tree.node(d);
      const Bytes* d_hash = nullptr;
      if (const auto* l = std::get_if<LeafNode>(&node.body)) {
        if (l->leaf_node_source == LeafNodeSource::kCommit) d_hash = &l->parent_hash;
      } else {
        d_hash = &std::get<ParentNode>(node.body).parent_hash;
      }
      if (!d_hash || *d_hash != expected) continue;
      std::set<std::uint32_t> rest;
      for (NodeIndex x : res) {
        if (x != d) rest.insert(x.value);
      }
      if (rest == unmerged_below) return true;
    }
  }
  return false;
}

}  // namespace

RatchetTree::RatchetTree(LeafNode first) {
  edit().push_back(held(Node{std::move(first)}));
  resize_cache(1);
}

MlsResult<RatchetTree> RatchetTree::from_nodes(RatchetTreeNodes nodes) {
  const char* step = "read ratchet tree";
  if (nodes.empty()) return std::unexpected(tree_error(step, "no nodes"));
  if (nodes.size() % 2 == 0) return std::unexpected(tree_error(step, "an even number of nodes"));
  if (!nodes.back()) return std::unexpected(tree_error(step, "the last node is blank"));
  if (nodes.size() > 2 * std::size_t{1} << 30) return std::unexpected(tree_error(step, "too many nodes"));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    const bool want_leaf = i % 2 == 0;
    if (want_leaf != std::holds_alternative<LeafNode>(nodes[i]->body)) {
      return std::unexpected(tree_error(
          step, want_leaf ? "a parent node at a leaf's place" : "a leaf node at a parent's place"));
    }
  }
  RatchetTree tree;
  const LeafCount leaves = full_leaf_count(static_cast<std::uint32_t>((nodes.size() + 1) / 2));
  RatchetTree::Nodes& all_nodes = tree.edit();
  all_nodes.reserve(node_width(leaves));
  for (std::optional<Node>& node : nodes) all_nodes.push_back(node ? held(std::move(*node)) : nullptr);
  all_nodes.resize(node_width(leaves));
  tree.resize_cache(all_nodes.size());
  return tree;
}

RatchetTreeNodes RatchetTree::to_nodes() const {
  std::size_t end = all().size();
  while (end > 0 && !all()[end - 1]) --end;
  RatchetTreeNodes out;
  out.reserve(end);
  for (std::size_t i = 0; i < end; ++i)
    out.push_back(all()[i] ? std::optional<Node>(*all()[i]) : std::nullopt);
  return out;
}

bool RatchetTree::operator==(const RatchetTree& other) const {
  return std::ranges::equal(all(), other.all(),
                            [](const auto& a, const auto& b) { return a == b || (a && b && *a == *b); });
}

void RatchetTree::tls_write(Writer& w) const {
  // As to_nodes() gives them, without copying every node first.
  std::size_t end = all().size();
  while (end > 0 && !all()[end - 1]) --end;
  w.vector([&](Writer& inner) {
    // Each as an optional<Node>: a presence byte, then the node.
    for (std::size_t i = 0; i < end; ++i) {
      inner.u8(all()[i] ? 1 : 0);
      if (all()[i]) mls::tls_write(inner, *all()[i]);
    }
  });
}

void RatchetTree::tls_read(Reader& r) {
  RatchetTreeNodes nodes;
  mls::tls_read(r, nodes);
  if (!r.ok()) return;
  auto tree = from_nodes(std::move(nodes));
  if (!tree) {
    r.fail(tree.error().text);
    return;
  }
  *this = std::move(*tree);
}

const LeafNode* RatchetTree::leaf(LeafIndex index) const {
  const std::size_t at = std::size_t{index.value} * 2;
  if (at >= all().size() || !all()[at]) return nullptr;
  return std::get_if<LeafNode>(&all()[at]->body);
}

const crypto::Ed25519Verifier* RatchetTree::leaf_verifier(LeafIndex index) const {
  if (leaf(index) == nullptr) return nullptr;
  return &static_cast<const HeldNode&>(*all()[index.node().value]).verifier;
}

const ParentNode* RatchetTree::parent_node(NodeIndex index) const {
  if (index.value >= all().size() || !all()[index.value]) return nullptr;
  return std::get_if<ParentNode>(&all()[index.value]->body);
}

std::vector<LeafIndex> RatchetTree::members() const {
  std::vector<LeafIndex> out;
  for (std::uint32_t i = 0; i < leaf_count().value; ++i) {
    if (leaf(LeafIndex{i})) out.push_back(LeafIndex{i});
  }
  return out;
}

std::optional<LeafIndex> RatchetTree::find_leaf(const std::function<bool(const LeafNode&)>& match) const {
  for (std::uint32_t i = 0; i < leaf_count().value; ++i) {
    const LeafNode* l = leaf(LeafIndex{i});
    if (l && match(*l)) return LeafIndex{i};
  }
  return std::nullopt;
}

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex index) const {
  std::vector<NodeIndex> out;
  std::vector<NodeIndex> stack{index};
  while (!stack.empty()) {
    const NodeIndex x = stack.back();
    stack.pop_back();
    if (all()[x.value]) {
      out.push_back(x);
      if (const ParentNode* p = parent_node(x)) {
        for (LeafIndex l : p->unmerged_leaves) out.push_back(l.node());
      }
    } else if (!x.is_leaf()) {
      stack.push_back(*right(x));
      stack.push_back(*left(x));
    }
  }
  return out;
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex leaf_index) const {
  std::vector<NodeIndex> out;
  const NodeIndex from = leaf_index.node();
  for (NodeIndex p : direct_path(from, leaf_count())) {
    if (!resolution(children_toward(p, from).second).empty()) out.push_back(p);
  }
  return out;
}

std::vector<NodeIndex> RatchetTree::filtered_copath(LeafIndex leaf_index) const {
  std::vector<NodeIndex> out;
  const NodeIndex from = leaf_index.node();
  for (NodeIndex p : filtered_direct_path(leaf_index)) out.push_back(children_toward(p, from).second);
  return out;
}

// struct {
//     NodeType node_type;
//     select (TreeHashInput.node_type) {
//         case leaf:   LeafNodeHashInput leaf_node;    /* uint32 leaf_index; optional<LeafNode> leaf_node; */
//         case parent: ParentNodeHashInput parent_node; /* optional<ParentNode> parent_node;
//                                                          opaque left_hash<V>; opaque right_hash<V>; */
//     };
// } TreeHashInput;
// With `without`, those leaves count as blank and leave every unmerged list
// (the "original" tree of a parent hash); nothing is cached then.
Bytes RatchetTree::compute_hash(NodeIndex index, const std::vector<LeafIndex>* without) const {
  const std::size_t at = std::size_t{index.value} * kHashSize;
  if (!without && hash_known_[index.value])
    return Bytes(hash_bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                 hash_bytes_.begin() + static_cast<std::ptrdiff_t>(at + kHashSize));
  Writer w;
  if (index.is_leaf()) {
    w.u8(static_cast<std::uint8_t>(NodeType::kLeaf));
    const LeafIndex li = index.leaf();
    mls::tls_write(w, li);
    const LeafNode* l = leaf(li);
    if (l && !(without && contains(*without, li))) {
      w.u8(1);
      mls::tls_write(w, *l);
    } else {
      w.u8(0);
    }
  } else {
    w.u8(static_cast<std::uint8_t>(NodeType::kParent));
    if (const ParentNode* p = parent_node(index)) {
      w.u8(1);
      if (without) {
        ParentNode copy = *p;
        std::erase_if(copy.unmerged_leaves, [&](LeafIndex l) { return contains(*without, l); });
        mls::tls_write(w, copy);
      } else {
        mls::tls_write(w, *p);
      }
    } else {
      w.u8(0);
    }
    w.opaque(compute_hash(*left(index), without));
    w.opaque(compute_hash(*right(index), without));
  }
  Bytes out = hash(w.bytes());
  if (!without) {
    std::ranges::copy(out, hash_bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    hash_known_[index.value] = 1;
  }
  return out;
}

Bytes RatchetTree::tree_hash(NodeIndex index) const { return compute_hash(index, nullptr); }

Bytes RatchetTree::root_hash() const {
  const LeafCount n = leaf_count();
  const NodeIndex top = root(n);
  // A tree read from storage or a Welcome has no hashes yet: its subtrees
  // are hashed on every core first (each fills its own part of the cache),
  // then the few parents above them here. After a commit only one path is
  // unknown, which is cheaper than starting a thread.
  if (n.value >= 2 * kSubtreeLeaves && !hash_known_[top.value]) {
    std::vector<NodeIndex> unknown;
    for (std::uint32_t s = 0; s < n.value / kSubtreeLeaves; ++s) {
      const NodeIndex subtree{2 * s * kSubtreeLeaves + kSubtreeLeaves - 1};
      if (!hash_known_[subtree.value]) unknown.push_back(subtree);
    }
    detail::parallel_for(unknown.size(), 2, [&](std::size_t i) { tree_hash(unknown[i]); });
  }
  return tree_hash(top);
}

// struct {
//     HPKEPublicKey encryption_key;
//     opaque parent_hash<V>;
//     opaque original_sibling_tree_hash<V>;
// } ParentHashInput;
Bytes RatchetTree::parent_hash(NodeIndex parent_index, NodeIndex sibling) const {
  const ParentNode* p = parent_node(parent_index);
  if (!p) throw std::logic_error("parent hash of a blank node");
  std::vector<LeafIndex> below;
  for (LeafIndex l : p->unmerged_leaves) {
    if (in_subtree(sibling, l.node())) below.push_back(l);
  }
  Writer w;
  w.opaque(p->encryption_key);
  w.opaque(p->parent_hash);
  w.opaque(below.empty() ? tree_hash(sibling) : compute_hash(sibling, &below));
  return hash(w.bytes());
}

MlsResult<void> RatchetTree::verify_parent_hashes() const {
  if (all().empty()) return {};
  // Every tree hash is cached first, so the checks below only read the
  // cache and can run on every core.
  root_hash();
  const std::size_t parents = all().size() / 2;
  std::vector<std::uint8_t> valid(parents, 1);
  detail::parallel_for(parents, kParentsPerThread, [&](std::size_t k) {
    const NodeIndex p_index{static_cast<std::uint32_t>(2 * k + 1)};
    if (parent_node(p_index)) valid[k] = parent_hash_valid(*this, p_index) ? 1 : 0;
  });
  for (std::size_t k = 0; k < parents; ++k) {
    if (!valid[k]) {
      return std::unexpected(
          mls_error(MlsErrorKind::kBadAuthentication, "verify parent hashes",
                    "parent node " + std::to_string(2 * k + 1) + " is not chained to a leaf"));
    }
  }
  return {};
}

MlsResult<void> RatchetTree::verify_leaves(BytesView group_id) const {
  const char* step = "verify ratchet tree";
  // Keys as strings: std::set<Bytes> trips a false -Wstringop-overread in GCC 12 at -O3.
  std::set<std::string> encryption_keys;
  std::set<std::string> signature_keys;
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  const LeafCount n = leaf_count();
  // The signatures are nearly all of the cost of joining a large group, so
  // they are checked on every core first; faults are still reported in
  // node order below.
  std::vector<MlsResult<void>> signatures(n.value);
  detail::parallel_for(n.value, kLeavesPerThread, [&](std::size_t i) {
    const LeafIndex index{static_cast<std::uint32_t>(i)};
    if (const LeafNode* l = leaf(index)) signatures[i] = verify_leaf_node_signature(*l, group_id, index);
  });
  for (std::uint32_t i = 0; i < all().size(); ++i) {
    if (!all()[i]) continue;
    const NodeIndex x{i};
    if (const auto* l = std::get_if<LeafNode>(&all()[i]->body)) {
      const MlsResult<void>& verified = signatures[x.leaf().value];
      if (!verified) {
        return std::unexpected(mls_error(verified.error().kind, step,
                                         "leaf " + std::to_string(i / 2) + ": " + verified.error().text));
      }
      if (!signature_keys.insert(text(l->signature_key)).second)
        return std::unexpected(tree_error(step, "two leaves share a signature key"));
      if (!encryption_keys.insert(text(l->encryption_key)).second)
        return std::unexpected(tree_error(step, "two nodes share an encryption key"));
      if (l->credential.credential_type() != CredentialType::kBasic)
        return std::unexpected(mls_error(MlsErrorKind::kUnsupported, step, "a credential that is not basic"));
    } else {
      const auto& p = std::get<ParentNode>(all()[i]->body);
      if (!encryption_keys.insert(text(p.encryption_key)).second)
        return std::unexpected(tree_error(step, "two nodes share an encryption key"));
      for (LeafIndex u : p.unmerged_leaves) {
        const NodeIndex ux = u.node();
        if (!in_subtree(x, ux) || ux.value >= all().size() || !leaf(u))
          return std::unexpected(tree_error(step, "an unmerged leaf that is not a member below its parent"));
        // Every non-blank parent between the leaf and this one lists it too.
        for (NodeIndex q = *parent(ux, n); q != x; q = *parent(q, n)) {
          const ParentNode* between = parent_node(q);
          if (between && !contains(between->unmerged_leaves, u))
            return std::unexpected(tree_error(step, "an unmerged leaf missing from a parent below"));
        }
      }
    }
  }
  return {};
}

const RatchetTree::Nodes& RatchetTree::all() const {
  static const Nodes kNone;
  return nodes_ ? *nodes_ : kNone;
}

RatchetTree::Nodes& RatchetTree::edit() {
  if (!nodes_) {
    nodes_ = std::make_shared<Nodes>();
  } else if (nodes_.use_count() > 1) {
    nodes_ = std::make_shared<Nodes>(*nodes_);
  }
  return *nodes_;
}

void RatchetTree::resize_cache(std::size_t nodes) {
  hash_bytes_.resize(nodes * kHashSize);
  hash_known_.resize(nodes, 0);
}

void RatchetTree::invalidate(NodeIndex index) {
  const LeafCount n = leaf_count();
  std::optional<NodeIndex> x = index;
  while (x) {
    hash_known_[x->value] = 0;
    x = parent(*x, n);
  }
}

void RatchetTree::set_node(NodeIndex index, std::optional<Node> node) {
  edit().at(index.value) = node ? held(std::move(*node)) : nullptr;
  invalidate(index);
}

void RatchetTree::grow() {
  if (all().empty()) {
    edit().resize(1);
    resize_cache(1);
    return;
  }
  // Existing nodes keep their indices and subtrees; only the new root and
  // right half are new.
  const std::size_t size = all().size() * 2 + 1;
  edit().resize(size);
  resize_cache(size);
}

void RatchetTree::truncate() {
  while (leaf_count().value > 1) {
    const std::uint32_t half = leaf_count().value / 2;
    bool right_blank = true;
    for (std::uint32_t l = half; l < leaf_count().value && right_blank; ++l) {
      right_blank = leaf(LeafIndex{l}) == nullptr;
    }
    if (!right_blank) break;
    edit().resize(node_width(LeafCount{half}));
    resize_cache(all().size());
  }
}

LeafIndex RatchetTree::add_leaf(LeafNode new_leaf) {
  std::optional<LeafIndex> place;
  for (std::uint32_t i = 0; i < leaf_count().value && !place; ++i) {
    if (!all()[std::size_t{i} * 2]) place = LeafIndex{i};
  }
  if (!place) {
    place = LeafIndex{leaf_count().value};
    grow();
  }
  const NodeIndex x = place->node();
  for (NodeIndex p : direct_path(x, leaf_count())) {
    if (all()[p.value]) {
      Node changed = *all()[p.value];
      std::get<ParentNode>(changed.body).unmerged_leaves.push_back(*place);
      edit()[p.value] = held(std::move(changed));
    }
  }
  set_node(x, Node{std::move(new_leaf)});
  return *place;
}

void RatchetTree::update_leaf(LeafIndex index, LeafNode new_leaf) {
  for (NodeIndex p : direct_path(index.node(), leaf_count())) set_node(p, std::nullopt);
  set_node(index.node(), Node{std::move(new_leaf)});
}

void RatchetTree::remove_leaf(LeafIndex index) {
  for (NodeIndex p : direct_path(index.node(), leaf_count())) set_node(p, std::nullopt);
  set_node(index.node(), std::nullopt);
  truncate();
}

Bytes RatchetTree::merge_path(LeafIndex sender, const std::vector<Bytes>& keys) {
  const NodeIndex from = sender.node();
  const std::vector<NodeIndex> path = filtered_direct_path(sender);
  if (path.size() != keys.size()) throw std::logic_error("merge_path: keys do not match the path");
  for (NodeIndex p : direct_path(from, leaf_count())) set_node(p, std::nullopt);
  for (std::size_t i = 0; i < path.size(); ++i) set_node(path[i], Node{ParentNode{keys[i], {}, {}}});
  // Chain from the root down: each node carries the hash of the one above it.
  Bytes above;
  for (std::size_t i = path.size(); i-- > 0;) {
    Node changed = *all()[path[i].value];
    std::get<ParentNode>(changed.body).parent_hash = above;
    edit()[path[i].value] = held(std::move(changed));
    invalidate(path[i]);
    above = parent_hash(path[i], children_toward(path[i], from).second);
  }
  return above;
}

}  // namespace nolvane::mls
