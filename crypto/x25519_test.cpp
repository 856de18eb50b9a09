#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/encoding.h"

namespace nolvane::crypto {
namespace {

Bytes hex(std::string_view text) {
  auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

TEST(X25519, Rfc7748ScalarMultiplication) {
  struct Row {
    const char* name;
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Row rows[] = {
      {"5.2 first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"5.2 second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = x25519(hex(row.scalar), hex(row.u));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(hex_encode(out->view()), row.out);
  }
}

TEST(X25519, Rfc7748Iterated) {
  Bytes k(32, 0);
  k[0] = 9;
  Bytes u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto out = x25519(k, u);
    ASSERT_TRUE(out.has_value());
    u = k;
    k = out->reveal();
    if (i == 1) {
      EXPECT_EQ(hex_encode(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex_encode(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748AliceAndBob) {
  Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Bytes alice_public = x25519_public_from_private(alice);
  Bytes bob_public = x25519_public_from_private(bob);
  EXPECT_EQ(hex_encode(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto k1 = x25519(alice, bob_public);
  auto k2 = x25519(bob, alice_public);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hex_encode(k1->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*k1, *k2);
}

TEST(X25519, KeyObjectAgreesAsTheFunctionsAndNotWhenMovedFrom) {
  X25519PrivateKey alice(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex_encode(alice.public_key()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = alice.agree(x25519_public_from_private(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, *x25519(bob, alice.public_key()));

  auto fresh = X25519PrivateKey::generate();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->public_key(), x25519_public_from_private(fresh->private_bytes().view()));

  X25519PrivateKey moved(std::move(alice));
  EXPECT_TRUE(moved.agree(x25519_public_from_private(bob)));
  EXPECT_FALSE(alice.agree(x25519_public_from_private(bob)));  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(X25519PrivateKey(Bytes(31, 1)), std::invalid_argument);
}

TEST(X25519, SmallOrderAndMalformedPeersGiveNothing) {
  Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes zero(32, 0);
  Bytes one(32, 0);
  one[0] = 1;
  // Order-8 point from the list of small-order points on curve25519.
  Bytes order8 = hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  for (const Bytes& peer : {zero, one, order8}) {
    SCOPED_TRACE(hex_encode(peer));
    EXPECT_FALSE(x25519(alice, peer).has_value());
  }
  EXPECT_FALSE(x25519(alice, Bytes(31, 9)).has_value());
  EXPECT_FALSE(x25519(alice, Bytes(33, 9)).has_value());
  EXPECT_THROW((void)x25519(Bytes(31, 1), x25519_public_from_private(alice)), std::invalid_argument);
  EXPECT_THROW(x25519_public_from_private(Bytes(64, 1)), std::invalid_argument);
}

TEST(X25519, GeneratedPairsAgree) {
  auto a = x25519_generate();
  auto b = x25519_generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_EQ(x25519_public_from_private(a->private_key.view()), a->public_key);
  auto k1 = x25519(a->private_key.view(), b->public_key);
  auto k2 = x25519(b->private_key.view(), a->public_key);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
}

}  // namespace
}  // namespace nolvane::crypto
