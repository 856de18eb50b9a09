#include "mls/secret_tree.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "mls/copy.h"
#include "mls/testing/vectors.h"

namespace nolvane::mls {
namespace {

using testing::hex_field;
using testing::text_field;

TEST(SecretTreeVectors, EverySuiteOneTree) {
  for (const auto& [where, o] : testing::suite_1_entries("secret-tree.json")) {
    SCOPED_TRACE(where);
    const auto& sd = o.at("sender_data").as_object();
    const Bytes sd_secret = hex_field(sd, "sender_data_secret");
    const Bytes ciphertext = hex_field(sd, "ciphertext");
    EXPECT_EQ(hex_encode(sender_data_key(sd_secret, ciphertext).view()), text_field(sd, "key"));
    EXPECT_EQ(hex_encode(sender_data_nonce(sd_secret, ciphertext).view()), text_field(sd, "nonce"));

    const auto& leaves = o.at("leaves").as_array();
    SecretTree tree(LeafCount{static_cast<std::uint32_t>(leaves.size())},
                    crypto::SecretBytes(hex_field(o, "encryption_secret")));
    SCOPED_TRACE("leaves " + std::to_string(leaves.size()));
    for (std::uint32_t i = 0; i < leaves.size(); ++i) {
      for (const auto& g : leaves[i].as_array()) {
        const auto& gen = g.as_object();
        const auto generation = static_cast<std::uint32_t>(testing::uint_field(gen, "generation"));
        SCOPED_TRACE("leaf " + std::to_string(i) + " generation " + std::to_string(generation));
        const auto hs = tree.key_for(LeafIndex{i}, RatchetType::kHandshake, generation);
        ASSERT_TRUE(hs.has_value()) << hs.error().text;
        EXPECT_EQ(hs->generation, generation);
        EXPECT_EQ(hex_encode(hs->key.view()), text_field(gen, "handshake_key"));
        EXPECT_EQ(hex_encode(hs->nonce.view()), text_field(gen, "handshake_nonce"));
        const auto app = tree.key_for(LeafIndex{i}, RatchetType::kApplication, generation);
        ASSERT_TRUE(app.has_value()) << app.error().text;
        EXPECT_EQ(hex_encode(app->key.view()), text_field(gen, "application_key"));
        EXPECT_EQ(hex_encode(app->nonce.view()), text_field(gen, "application_nonce"));
      }
    }
  }
}

SecretTree fresh_tree() { return SecretTree(LeafCount{4}, crypto::SecretBytes(Bytes(32, 0x5a))); }

TEST(SecretTree, SenderAndReceiverAgreeAndKeysAreUsedOnce) {
  SecretTree sender = fresh_tree();
  SecretTree receiver = fresh_tree();
  for (std::uint32_t g = 0; g < 3; ++g) {
    const auto sent = sender.next_key(LeafIndex{2}, RatchetType::kApplication);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->generation, g);
    const auto got = receiver.key_for(LeafIndex{2}, RatchetType::kApplication, g);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *sent);
  }
  const auto again = receiver.key_for(LeafIndex{2}, RatchetType::kApplication, 1);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "secret tree: application generation 1 of leaf 2 already used or expired");
  // The handshake ratchet of the same leaf is separate.
  EXPECT_TRUE(receiver.key_for(LeafIndex{2}, RatchetType::kHandshake, 0).has_value());
}

TEST(SecretTree, ReorderWindowAndForwardLimit) {
  struct Row {
    const char* name;
    std::uint32_t first;   // generation received first
    std::uint32_t second;  // then this one
    const char* error;     // nullptr: the second works too
  };
  const Row rows[] = {
      {"five behind is kept", 10, 5, nullptr},
      // six behind the newest falls out of the window
      {"six behind is gone", 10, 4, "secret tree: handshake generation 4 of leaf 1 already used or expired"},
      {"ahead by the limit", 0, 1 + kMaximumForwardDistance, nullptr},
      {"beyond the limit", 0, 2 + kMaximumForwardDistance,
       "secret tree: handshake generation 1002 of leaf 1 too far ahead"},
      {"same twice", 3, 3, "secret tree: handshake generation 3 of leaf 1 already used or expired"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SecretTree tree = fresh_tree();
    ASSERT_TRUE(tree.key_for(LeafIndex{1}, RatchetType::kHandshake, row.first).has_value());
    const auto second = tree.key_for(LeafIndex{1}, RatchetType::kHandshake, row.second);
    if (row.error == nullptr) {
      EXPECT_TRUE(second.has_value()) << second.error().text;
    } else {
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().text, row.error);
    }
  }
  SecretTree tree = fresh_tree();
  const auto outside = tree.key_for(LeafIndex{4}, RatchetType::kHandshake, 0);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text, "secret tree: leaf 4 outside the tree");
}

TEST(SecretTree, StoredStateContinues) {
  SecretTree tree = fresh_tree();
  ASSERT_TRUE(tree.key_for(LeafIndex{0}, RatchetType::kApplication, 7).has_value());
  const auto restored = decode<SecretTree>(encode(tree), "SecretTree");
  ASSERT_TRUE(restored.has_value()) << restored.error().text;
  EXPECT_EQ(*restored, tree);
  SecretTree copy = copy_of(*restored);
  EXPECT_EQ(*copy.key_for(LeafIndex{0}, RatchetType::kApplication, 3),
            *tree.key_for(LeafIndex{0}, RatchetType::kApplication, 3));
  EXPECT_EQ(*copy.key_for(LeafIndex{3}, RatchetType::kHandshake, 0),
            *tree.key_for(LeafIndex{3}, RatchetType::kHandshake, 0));
}

// The stored form is the leaf count and one optional per node and per leaf,
// as a state stored by an earlier build holds it, whatever the tree keeps
// in memory; a stored tree read back goes on as the original.
struct DenseSecretTree {
  std::uint32_t leaf_count = 0;
  std::vector<std::optional<crypto::SecretBytes>> nodes;
  std::vector<std::optional<LeafRatchets>> leaves;
  NV_MLS_FIELDS(leaf_count, nodes, leaves)
};

TEST(SecretTree, StoredAsOneOptionalPerNodeAndLeaf) {
  SecretTree tree(LeafCount{5}, crypto::SecretBytes(Bytes(32, 0x5a)));
  ASSERT_TRUE(tree.next_key(LeafIndex{2}, RatchetType::kApplication));
  ASSERT_TRUE(tree.key_for(LeafIndex{7}, RatchetType::kHandshake, 3));
  const crypto::SecretBytes stored = encode_secret(tree);
  auto dense = decode<DenseSecretTree>(stored.view(), "dense secret tree");
  ASSERT_TRUE(dense) << dense.error().text;
  EXPECT_EQ(dense->leaf_count, 8u);
  ASSERT_EQ(dense->nodes.size(), 15u);
  ASSERT_EQ(dense->leaves.size(), 8u);
  // Split down to leaves 2 and 7: their siblings and the untouched halves keep secrets.
  std::vector<std::uint32_t> kept_nodes;
  for (std::uint32_t i = 0; i < dense->nodes.size(); ++i)
    if (dense->nodes[i]) kept_nodes.push_back(i);
  EXPECT_EQ(kept_nodes, (std::vector<std::uint32_t>{1, 6, 9, 12}));
  std::vector<std::uint32_t> started;
  for (std::uint32_t i = 0; i < dense->leaves.size(); ++i)
    if (dense->leaves[i]) started.push_back(i);
  EXPECT_EQ(started, (std::vector<std::uint32_t>{2, 7}));
  EXPECT_EQ(dense->leaves[7]->handshake.next_generation, 4u);
  EXPECT_EQ(dense->leaves[7]->handshake.kept.size(), 3u);
  EXPECT_EQ(encode_secret(*dense), stored);

  auto read = decode<SecretTree>(stored.view(), "secret tree");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, tree);
  SecretTree copied = copy_of(tree);
  EXPECT_EQ(copied, tree);
  // Each goes on alone and gives the same next keys.
  const auto original = tree.key_for(LeafIndex{4}, RatchetType::kApplication, 0);
  const auto from_store = read->key_for(LeafIndex{4}, RatchetType::kApplication, 0);
  const auto from_copy = copied.key_for(LeafIndex{4}, RatchetType::kApplication, 0);
  ASSERT_TRUE(original && from_store && from_copy);
  EXPECT_EQ(*from_store, *original);
  EXPECT_EQ(*from_copy, *original);
  EXPECT_EQ(*read, tree);
  EXPECT_EQ(copied, tree);
}

}  // namespace
}  // namespace nolvane::mls
