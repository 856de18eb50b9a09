// TreeKEM against the treekem vectors: every receiver decrypts the published
// paths to the published path secrets and commit secrets, merged trees hash
// as published, and a fresh path of ours is readable by every receiver.
#include "mls/treekem.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/encoding.h"
#include "mls/messages.h"
#include "mls/testing/vectors.h"

namespace nolvane::mls {
namespace {

using testing::hex_field;

struct Member {
  TreePrivate own;
  crypto::SecretBytes signature_private;
};

TEST(TreeKemVectors, DecryptMergeAndCreatePaths) {
  int paths = 0;
  for (const auto& [where, o] : testing::suite_1_entries("treekem.json")) {
    SCOPED_TRACE(where);
    auto nodes = decode<RatchetTreeNodes>(hex_field(o, "ratchet_tree"), "ratchet tree");
    ASSERT_TRUE(nodes.has_value()) << nodes.error().text;
    auto read = RatchetTree::from_nodes(*nodes);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    const RatchetTree tree = std::move(*read);

    GroupContext base;
    base.group_id = hex_field(o, "group_id");
    base.epoch = testing::uint_field(o, "epoch");
    base.confirmed_transcript_hash = hex_field(o, "confirmed_transcript_hash");
    base.tree_hash = tree.root_hash();

    std::map<std::uint32_t, Member> members;
    for (const auto& lp : o.at("leaves_private").as_array()) {
      const auto& l = lp.as_object();
      Member m;
      m.own.leaf = LeafIndex{static_cast<std::uint32_t>(testing::uint_field(l, "index"))};
      const Bytes enc = hex_field(l, "encryption_priv");
      m.own.set(m.own.leaf.node(), crypto::x25519_public_from_private(enc), crypto::SecretBytes(enc));
      for (const auto& ps : l.at("path_secrets").as_array()) {
        const auto& p = ps.as_object();
        crypto::hpke::KeyPair pair = node_key_pair(hex_field(p, "path_secret"));
        m.own.set(NodeIndex{static_cast<std::uint32_t>(testing::uint_field(p, "node"))}, pair.public_key,
                  std::move(pair.private_key));
      }
      // Consistent with the public tree: every private key matches its node.
      const std::size_t before = m.own.keys.size();
      m.own.prune(tree);
      EXPECT_EQ(m.own.keys.size(), before) << "leaf " << m.own.leaf.value;
      m.signature_private = crypto::SecretBytes(hex_field(l, "signature_priv"));
      members.emplace(m.own.leaf.value, std::move(m));
    }

    for (const auto& up : o.at("update_paths").as_array()) {
      const auto& u = up.as_object();
      const LeafIndex sender{static_cast<std::uint32_t>(testing::uint_field(u, "sender"))};
      SCOPED_TRACE("sender " + std::to_string(sender.value));
      auto path = decode<UpdatePath>(hex_field(u, "update_path"), "UpdatePath");
      ASSERT_TRUE(path.has_value()) << path.error().text;
      const auto& secrets = u.at("path_secrets").as_array();
      const Bytes commit_secret = hex_field(u, "commit_secret");

      {
        RatchetTree merged = tree;
        GroupContext context = base;
        ASSERT_TRUE(merge_update_path(merged, sender, *path, context).has_value());
        EXPECT_EQ(merged.root_hash(), hex_field(u, "tree_hash_after"));
      }
      for (auto& [index, member] : members) {
        if (index == sender.value) continue;
        RatchetTree merged = tree;
        GroupContext context = base;
        auto received = apply_update_path(merged, sender, *path, context, member.own, {});
        ASSERT_TRUE(received.has_value()) << "leaf " << index << ": " << received.error().text;
        EXPECT_EQ(received->commit_secret.reveal(), commit_secret) << "leaf " << index;
        // The secret at the common ancestor is the one published for this leaf.
        const auto place = common_path_place(tree, sender, member.own.leaf);
        ASSERT_TRUE(place.has_value());
        const Bytes published = *hex_decode(std::string(secrets.at(index).as_string()));
        const crypto::hpke::KeyPair pair = node_key_pair(published);
        EXPECT_EQ(pair.public_key, path->nodes[*place].encryption_key) << "leaf " << index;
        ++paths;
      }

      // A path of our own from the same sender reaches every other member.
      RatchetTree ours = tree;
      GroupContext context = base;
      const Member& committer = members.at(sender.value);
      auto created =
          create_update_path(ours, sender, *tree.leaf(sender), committer.signature_private, context, {});
      ASSERT_TRUE(created.has_value()) << created.error().text;
      EXPECT_TRUE(ours.verify_parent_hashes().has_value());
      for (auto& [index, member] : members) {
        if (index == sender.value) continue;
        RatchetTree merged = tree;
        GroupContext their_context = base;
        auto received = apply_update_path(merged, sender, created->path, their_context, member.own, {});
        ASSERT_TRUE(received.has_value()) << "leaf " << index << ": " << received.error().text;
        EXPECT_EQ(received->commit_secret.reveal(), created->commit_secret.reveal());
        EXPECT_EQ(merged.root_hash(), ours.root_hash());
      }
    }
  }
  EXPECT_GT(paths, 0);
}

TEST(TreeKemVectors, ATamperedPathIsRefused) {
  for (const auto& [where, o] : testing::suite_1_entries("treekem.json")) {
    SCOPED_TRACE(where);
    auto nodes = decode<RatchetTreeNodes>(hex_field(o, "ratchet_tree"), "ratchet tree");
    ASSERT_TRUE(nodes.has_value());
    const RatchetTree tree = *RatchetTree::from_nodes(*nodes);
    for (const auto& up : o.at("update_paths").as_array()) {
      const auto& u = up.as_object();
      auto path = decode<UpdatePath>(hex_field(u, "update_path"), "UpdatePath");
      ASSERT_TRUE(path.has_value());
      if (path->nodes.empty()) continue;
      const LeafIndex sender{static_cast<std::uint32_t>(testing::uint_field(u, "sender"))};
      GroupContext context;
      context.group_id = hex_field(o, "group_id");
      // A changed key breaks the leaf's parent hash.
      path->nodes.back().encryption_key[0] ^= 1;
      RatchetTree merged = tree;
      auto merged_result = merge_update_path(merged, sender, *path, context);
      ASSERT_FALSE(merged_result.has_value());
      EXPECT_EQ(merged_result.error().text, "apply UpdatePath: the leaf's parent hash is wrong");
      return;
    }
  }
  FAIL() << "no path to tamper with";
}

}  // namespace
}  // namespace nolvane::mls
