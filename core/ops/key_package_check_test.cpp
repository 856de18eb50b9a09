/*
 * Runs check_key_package on packages built with freshly generated signers. The first test starts
 * from one accepted package and changes its bytes, the expected identity, the expected key or the
 * time to reach the different refusals. The second passes a well-formed MLS message of another
 * kind, which gets through decoding and has to fail on its type.
 */
#include "core/ops/key_package_check.h"

#include <gtest/gtest.h>

#include "mls/group.h"
#include "mls/key_packages.h"
#include "mls/messages.h"

namespace nolvane::core::net {
namespace {

constexpr std::int64_t kCheckedAt = 1'780'000'000'000;
// 365 days in milliseconds, 31,536,000,000; the LL keeps the product from overflowing a 32-bit
// int.
constexpr std::int64_t kYear = 365LL * 24 * 3600 * 1000;

mls::Credential credential_of(std::string_view identity) {
  return mls::Credential{mls::BasicCredential{Bytes(identity.begin(), identity.end())}};
}

TEST(NetKeyPackageCheck, RefusesWhatIsNotTheVouchedDevicesPackage) {
  auto signer = mls::generate_signer();
  auto other = mls::generate_signer();
  ASSERT_TRUE(signer && other);
  auto package = mls::build_key_package(*signer, credential_of("p/d1"), false, kCheckedAt);
  ASSERT_TRUE(package);
  const Bytes good = mls::key_package_message(package->key_package);
  Bytes forged = good;
  // Flipping one bit of the last byte leaves the length and framing as they were, so the bytes
  // still decode and the refusal comes from validation.
  forged.back() ^= 1;  // the package's own signature
  // The byte 0xff never occurs in UTF-8, but the credential holds raw bytes, so such a package can
  // be built and signed.
  auto invalid_utf8 = mls::build_key_package(*signer, credential_of("p/\xff"), false, kCheckedAt);
  ASSERT_TRUE(invalid_utf8);

  struct Row {
    const char* name;
    Bytes bytes;
    std::string identity;
    Bytes key;
    std::int64_t now;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"the vouched device's package", good, "p/d1", signer->public_key, kCheckedAt, ""},
      {"garbage", Bytes{0xff, 0x00}, "p/d1", signer->public_key, kCheckedAt,
       "not an MLS message: decode MLSMessage"},
      {"a bad signature", forged, "p/d1", signer->public_key, kCheckedAt,
       "the key package does not check out"},
      {"past its lifetime", good, "p/d1", signer->public_key, kCheckedAt + 2 * kYear,
       "the key package does not check out"},
      {"another device's package", good, "p/d2", signer->public_key, kCheckedAt,
       "the key package is for p/d1, not p/d2"},
      // Compared as text after replacing what is not UTF-8.
      {"an identity that is not text", mls::key_package_message(invalid_utf8->key_package), "p/\xff",
       signer->public_key, kCheckedAt, "the key package is for p/\xEF\xBF\xBD, not p/\xff"},
      {"another signature key", good, "p/d1", other->public_key, kCheckedAt,
       "the key package for p/d1 names another signature key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = check_key_package(row.bytes, row.identity, row.key, row.now);
    if (row.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // error() may be read only after a failure, so an unexpected success has to stop the test
      // here.
      ASSERT_FALSE(checked);
      // The MLS layer's own words follow the prefix.
      EXPECT_EQ(checked.error().substr(0, row.error.size()), row.error);
    }
  }
}

TEST(NetKeyPackageCheck, AnMlsMessageThatIsNoKeyPackage) {
  auto signer = mls::generate_signer();
  ASSERT_TRUE(signer);
  auto group = mls::create_group(to_bytes("r"), *signer, credential_of("p/d1"), kCheckedAt);
  ASSERT_TRUE(group);
  // A GroupInfo needs an existing group, which is the only reason one is created.
  const mls::GroupInfo info = mls::make_group_info(*group, *signer);
  auto checked =
      check_key_package(mls::encode(mls::MlsMessage{info}), "p/d1", signer->public_key, kCheckedAt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "not a key package");
}

}  // namespace
}  // namespace nolvane::core::net
