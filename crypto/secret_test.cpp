#include "crypto/secret.h"

#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>

namespace nolvane::crypto {
namespace {

// A secret is duplicated only by asking for it.
static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretBytes>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);
static_assert(std::is_nothrow_move_assignable_v<SecretBytes>);

TEST(SecretBytes, MovedFromIsEmpty) {
  SecretBytes a(Bytes{1, 2, 3});
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the contract under test
  EXPECT_EQ(b.view().size(), 3u);

  SecretBytes c(Bytes{9});
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c, SecretBytes(Bytes{1, 2, 3}));
}

TEST(SecretBytes, CopyIsEqualAndIndependent) {
  SecretBytes original(Bytes{7, 8, 9});
  SecretBytes copy = original.copy();
  EXPECT_EQ(copy, original);
  EXPECT_NE(copy.data(), original.data());
  copy.span()[0] = 0;
  EXPECT_EQ(original, SecretBytes(Bytes{7, 8, 9}));
  EXPECT_FALSE(copy == original);
}

TEST(SecretBytes, EqualityTable) {
  struct Row {
    const char* name;
    Bytes a;
    Bytes b;
    bool equal;
  };
  const Row rows[] = {
      {"same bytes", {1, 2}, {1, 2}, true},
      {"both empty", {}, {}, true},
      {"last byte differs", {1, 2}, {1, 3}, false},
      {"prefix", {1, 2}, {1}, false},  // a shorter secret is not equal, however it starts
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SecretBytes(row.a) == SecretBytes(row.b), row.equal);
  }
}

TEST(SecretBytes, PrintsOnlyAPlaceholder) {
  const SecretBytes secret(Bytes{0xAB, 0xCD});
  const std::string printed = ::testing::PrintToString(secret);
  EXPECT_EQ(printed, kSecretPlaceholder);
  EXPECT_EQ(printed.find("AB"), std::string::npos);
  EXPECT_EQ(printed.find("ab"), std::string::npos);
  EXPECT_EQ(printed.find("171"), std::string::npos);  // 0xAB in decimal
}

TEST(SecretBytes, WipeZeroesInPlace) {
  SecretBytes secret(Bytes{1, 2, 3, 4});
  const std::uint8_t* where = secret.data();
  wipe(secret.span());
  EXPECT_EQ(secret.data(), where);
  EXPECT_EQ(secret, SecretBytes(Bytes(4, 0)));
}

}  // namespace
}  // namespace nolvane::crypto
