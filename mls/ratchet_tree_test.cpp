// The ratchet tree against the tree-validation and tree-operations vectors,
// and the faults a bad tree must be refused for.
#include "mls/ratchet_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "mls/group.h"
#include "mls/key_packages.h"
#include "mls/messages.h"
#include "mls/testing/vectors.h"

namespace nolvane::mls {
namespace {

using testing::hex_field;

constexpr std::int64_t kTreeNow = 1'790'000'000'000;  // ms

// A bad input is recorded with EXPECT rather than ASSERT, because ASSERT returns without a value
// and this function has one to give. The caller then goes on with an empty tree. The streamed
// error() is evaluated only when the expectation fails, so it is not read from a result that holds
// a value.
RatchetTree tree_of(const Bytes& wire) {
  auto nodes = decode<RatchetTreeNodes>(wire, "ratchet tree");
  EXPECT_TRUE(nodes.has_value()) << nodes.error().text;
  if (!nodes) return {};
  auto tree = RatchetTree::from_nodes(*nodes);
  EXPECT_TRUE(tree.has_value()) << tree.error().text;
  return tree ? std::move(*tree) : RatchetTree{};
}

TEST(TreeValidationVectors, ResolutionsHashesParentHashesAndSignatures) {
  for (const auto& [where, o] : testing::suite_1_entries("tree-validation.json")) {
    SCOPED_TRACE(where);
    const Bytes wire = hex_field(o, "tree");
    const RatchetTree tree = tree_of(wire);
    // from_nodes pads the tree to a power of two of leaves, so getting the same bytes back shows
    // that to_nodes cuts off just what the padding added.
    EXPECT_EQ(encode(tree.to_nodes()), wire);
    const auto& hashes = o.at("tree_hashes").as_array();
    const auto& resolutions = o.at("resolutions").as_array();
    ASSERT_EQ(hashes.size(), resolutions.size());
    // The padded tree may have more nodes than the vector lists, hence "at most" and not "equal".
    // The bound also keeps each index used below inside the tree.
    ASSERT_LE(hashes.size(), tree.node_count());
    for (std::uint32_t i = 0; i < hashes.size(); ++i) {
      EXPECT_EQ(hex_encode(tree.tree_hash(NodeIndex{i})), std::string(hashes[i].as_string())) << "node " << i;
      std::vector<std::uint32_t> expected;
      for (const auto& v : resolutions[i].as_array())
        expected.push_back(boost::json::value_to<std::uint32_t>(v));
      std::vector<std::uint32_t> got;
      for (NodeIndex x : tree.resolution(NodeIndex{i})) got.push_back(x.value);
      EXPECT_EQ(got, expected) << "node " << i;
    }
    auto parents = tree.verify_parent_hashes();
    EXPECT_TRUE(parents.has_value()) << parents.error().text;
    auto leaves = tree.verify_leaves(hex_field(o, "group_id"));
    EXPECT_TRUE(leaves.has_value()) << leaves.error().text;
  }
}

TEST(TreeValidationVectors, ATamperedParentKeyBreaksTheChain) {
  int checked = 0;
  for (const auto& [where, o] : testing::suite_1_entries("tree-validation.json")) {
    SCOPED_TRACE(where);
    RatchetTree tree = tree_of(hex_field(o, "tree"));
    // Parents sit at odd places, so the walk starts at 1 and steps by 2.
    for (std::uint32_t i = 1; i < tree.node_count(); i += 2) {
      const ParentNode* p = tree.parent_node(NodeIndex{i});
      if (!p) continue;
      // Nodes are shared and handed out as const, so the change is made to a copy and put back
      // through set_node, which replaces the node.
      ParentNode changed = *p;
      // The encryption key is part of what a parent hash covers. One flipped bit is enough to make
      // the parent_hash stored below this node disagree.
      changed.encryption_key[0] ^= 1;
      tree.set_node(NodeIndex{i}, Node{changed});
      auto verified = tree.verify_parent_hashes();
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().kind, MlsErrorKind::kBadAuthentication);
      ++checked;
      // One parent for each tree will do: the first that is not blank.
      break;
    }
  }
  // Without this count the test would pass even if no tree had a parent to tamper with.
  EXPECT_GT(checked, 0);
}

TEST(TreeValidationVectors, WrongGroupIdFailsCommitLeaves) {
  int checked = 0;
  for (const auto& [where, o] : testing::suite_1_entries("tree-validation.json")) {
    SCOPED_TRACE(where);
    const RatchetTree tree = tree_of(hex_field(o, "tree"));
    bool has_commit_leaf = false;
    for (LeafIndex l : tree.members()) {
      // The signature of a leaf from a key package does not cover the group id; those of update
      // and commit leaves do. A tree holding only key package leaves would therefore pass under
      // the wrong id, and is skipped.
      has_commit_leaf |= tree.leaf(l)->leaf_node_source != LeafNodeSource::kKeyPackage;
    }
    if (!has_commit_leaf) continue;
    EXPECT_FALSE(tree.verify_leaves(to_bytes("another group")).has_value());
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(TreeOperationsVectors, AddUpdateRemove) {
  for (const auto& [where, o] : testing::suite_1_entries("tree-operations.json")) {
    SCOPED_TRACE(where);
    RatchetTree tree = tree_of(hex_field(o, "tree_before"));
    // Asking for the hash before the change also fills the cache, so a hash that the operation
    // wrongly left in place would show up in the comparisons after it.
    EXPECT_EQ(tree.root_hash(), hex_field(o, "tree_hash_before"));
    auto proposal = decode<Proposal>(hex_field(o, "proposal"), "Proposal");
    ASSERT_TRUE(proposal.has_value()) << proposal.error().text;
    // Only an Update uses the sender, whose own leaf it replaces. An Add finds its own place, and
    // a Remove names the leaf.
    const LeafIndex sender{static_cast<std::uint32_t>(testing::uint_field(o, "proposal_sender"))};
    if (const auto* add = std::get_if<Add>(&proposal->body)) {
      tree.add_leaf(add->key_package.leaf_node);
    } else if (const auto* update = std::get_if<Update>(&proposal->body)) {
      tree.update_leaf(sender, update->leaf_node);
    } else if (const auto* remove = std::get_if<Remove>(&proposal->body)) {
      tree.remove_leaf(remove->removed);
    } else {
      FAIL() << "unexpected proposal type";
    }
    EXPECT_EQ(hex_encode(encode(tree.to_nodes())), hex_encode(hex_field(o, "tree_after")));
    EXPECT_EQ(tree.root_hash(), hex_field(o, "tree_hash_after"));
    // The cache must agree with a tree read afresh.
    EXPECT_EQ(tree_of(encode(tree.to_nodes())).root_hash(), tree.root_hash());
  }
}

// Large enough that leaf signatures and subtree hashes are spread over
// threads: the results must be those of the one-at-a-time walk.
TEST(RatchetTree, LargeTreeChecksMatchTheSerialWalk) {
  RatchetTree tree;
  // 200 leaves do not fill a power of two, so the tree is padded to 256.
  for (int i = 0; i < 200; ++i) {
    auto signer = generate_signer();
    ASSERT_TRUE(signer.has_value());
    auto bundle = build_key_package(*signer, basic_credential("m/" + std::to_string(i)), false, kTreeNow);
    ASSERT_TRUE(bundle.has_value());
    if (i == 0) {
      tree = RatchetTree(bundle->key_package.leaf_node);
    } else {
      tree.add_leaf(bundle->key_package.leaf_node);
    }
    tree.root_hash();  // cached one path at a time
  }
  const RatchetTreeNodes nodes = tree.to_nodes();
  // The left side hashes a newly read tree with nothing cached, the right side comes from the
  // cache built up over 200 additions.
  EXPECT_EQ(tree_of(encode(nodes)).root_hash(), tree.root_hash());
  // Any group id serves here, since leaves from key packages are not signed for a group.
  EXPECT_TRUE(tree_of(encode(nodes)).verify_leaves(to_bytes("g")).has_value());

  // Two bad signatures in different threads' shares: the first is named.
  RatchetTreeNodes broken = nodes;
  // Leaf i is node 2i, so these are nodes 340 and 180.
  for (int leaf : {170, 90}) std::get<LeafNode>(broken[2 * leaf]->body).signature[0] ^= 1;
  auto refused = tree_of(encode(broken)).verify_leaves(to_bytes("g"));
  ASSERT_FALSE(refused.has_value());
  // The lowest bad leaf must be reported whichever thread finishes first, so the text has to name
  // 90 and not 170.
  EXPECT_EQ(refused.error().text, "verify ratchet tree: leaf 90: verify LeafNode: signature does not verify");
}

struct ShapeRow {
  const char* name;
  RatchetTreeNodes nodes;
  const char* error;
};

TEST(RatchetTree, RefusesBadShapes) {
  // The leaf carries no signature. That does not matter here, because from_nodes judges only the
  // shape and verify_leaves checks signatures.
  LeafNode leaf;
  leaf.credential.body = BasicCredential{to_bytes("a")};
  const Node leaf_node{leaf};
  const Node parent_node{ParentNode{}};
  // Some rows break two rules, so the expected texts also fix the order of the checks. No nodes is
  // also an even number, yet is reported as "no nodes", and the "even" row ends in a blank but is
  // refused for its count.
  const ShapeRow rows[] = {
      {"empty", {}, "read ratchet tree: no nodes"},
      // two nodes cannot form a tree
      {"even", {leaf_node, std::nullopt}, "read ratchet tree: an even number of nodes"},
      // trailing blanks must be cut by the sender
      {"trailing blank",
       {leaf_node, std::nullopt, std::nullopt},
       "read ratchet tree: the last node is blank"},
      {"parent at leaf", {parent_node}, "read ratchet tree: a parent node at a leaf's place"},
      {"leaf at parent",
       {leaf_node, leaf_node, leaf_node},
       "read ratchet tree: a leaf node at a parent's place"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto tree = RatchetTree::from_nodes(row.nodes);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().text, row.error);
  }
}

TEST(RatchetTree, CopiesChangeIndependently) {
  LeafNode a;
  a.encryption_key = to_bytes("a");
  RatchetTree original(a);
  LeafNode b = a;
  b.encryption_key = to_bytes("b");
  original.add_leaf(b);
  // Taken before the copy, so the copy starts out with filled hashes as well as shared nodes.
  const Bytes before = original.root_hash();
  RatchetTree copy = original;
  LeafNode c = a;
  c.encryption_key = to_bytes("c");
  // Both leaves are occupied, so this grows the copy to four leaves while the original must stay
  // at two.
  copy.add_leaf(c);
  // Leaf 0 is a node both trees share at this point, so changing it in place would reach the
  // original.
  copy.update_leaf(LeafIndex{0}, c);
  EXPECT_EQ(original.root_hash(), before);
  // The root hash may be answered from the cache, so the leaf count and the key are read from the
  // nodes themselves too.
  EXPECT_EQ(original.leaf_count(), LeafCount{2});
  EXPECT_EQ(original.leaf(LeafIndex{0})->encryption_key, to_bytes("a"));
  EXPECT_NE(copy.root_hash(), before);
  EXPECT_EQ(copy.leaf(LeafIndex{0})->encryption_key, to_bytes("c"));
}

TEST(RatchetTree, AddFillsTheLeftmostBlankAndRemoveTruncates) {
  auto leaf_named = [](const char* name) {
    LeafNode leaf;
    leaf.credential.body = BasicCredential{to_bytes(name)};
    leaf.encryption_key = to_bytes(name);
    return leaf;
  };
  RatchetTree tree(leaf_named("a"));
  EXPECT_EQ(tree.add_leaf(leaf_named("b")), LeafIndex{1});
  // Leaves 0 and 1 are taken, so the tree doubles to four leaves and leaf 3 stays blank.
  EXPECT_EQ(tree.add_leaf(leaf_named("c")), LeafIndex{2});
  EXPECT_EQ(tree.leaf_count(), LeafCount{4});
  // The blank is in the left half and "c" still occupies the right one, so nothing is cut off and
  // "d" can take the place.
  tree.remove_leaf(LeafIndex{1});
  EXPECT_EQ(tree.add_leaf(leaf_named("d")), LeafIndex{1});
  // Leaves 2 and 3 are now both blank, so the right half goes and two leaves remain: three nodes
  // with their parent.
  tree.remove_leaf(LeafIndex{2});
  EXPECT_EQ(tree.leaf_count(), LeafCount{2});
  EXPECT_EQ(tree.to_nodes().size(), 3u);
}

}  // namespace
}  // namespace nolvane::mls
