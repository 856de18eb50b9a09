#include "mls/copy.h"

#include <gtest/gtest.h>

#include "mls/crypto_basics.h"
#include "mls/group.h"

namespace nolvane::mls {
namespace {

constexpr std::int64_t kNow = 1'790'000'000'000;  // ms

static_assert(!std::is_copy_constructible_v<EpochSecrets>);
static_assert(detail::holds_secret<GroupState>());
static_assert(!detail::holds_secret<GroupContext>());

TEST(CopyOf, GroupStateCopiesEveryFieldIntoItsOwnMemory) {
  auto signer = generate_signer();
  ASSERT_TRUE(signer);
  auto created = create_group(to_bytes("room-c"), *signer, basic_credential("alice/d1"), kNow);
  ASSERT_TRUE(created) << created.error().text;
  GroupState copy = copy_of(*created);
  // Field by field: a member left out of a field list would differ here.
  EXPECT_EQ(copy, *created);
  EXPECT_EQ(encode(copy), encode(*created));
  ASSERT_FALSE(copy.own.keys.empty());
  EXPECT_NE(copy.own.keys[0].private_key.data(), created->own.keys[0].private_key.data());
  EXPECT_NE(copy.secrets.init_secret.data(), created->secrets.init_secret.data());

  // The copy's secret tree moves on alone.
  ASSERT_TRUE(copy.secret_tree.next_key(LeafIndex{0}, RatchetType::kApplication));
  EXPECT_NE(copy.secret_tree, created->secret_tree);
  EXPECT_EQ(copy.secrets, created->secrets);
}

// A signer holds its key object: a copy shares it, a stored signer read back
// builds it again, and a damaged stored seed gives one that will not sign.
TEST(CopyOf, SignerCopiedOrReadBackSignsAsTheOriginal) {
  auto signer = generate_signer();
  ASSERT_TRUE(signer);
  const Bytes content = to_bytes("content");
  const Bytes expected = sign_with_label(signer->private_key, "Label", content);
  ASSERT_TRUE(verify_with_label(signer->public_key, "Label", content, expected));

  const Signer copy = copy_of(*signer);
  auto read_back = decode<Signer>(encode_secret(*signer).view(), "signer");
  ASSERT_TRUE(read_back);
  EXPECT_EQ(*read_back, *signer);
  EXPECT_EQ(sign_with_label(copy.private_key, "Label", content), expected);
  EXPECT_EQ(sign_with_label(read_back->private_key, "Label", content), expected);

  Writer damaged(true);
  damaged.opaque(Bytes(31, 1));
  damaged.opaque(signer->public_key);
  auto short_seed = decode<Signer>(damaged.bytes(), "signer");
  ASSERT_TRUE(short_seed);
  EXPECT_THROW(sign_with_label(short_seed->private_key, "Label", content), std::logic_error);
}

}  // namespace
}  // namespace nolvane::mls
