/*
 * Builds messages with the wire_messages helpers and checks what the readers take from them.
 * Besides good input, the tests feed prefixes that end too early and copies with a byte changed at
 * a fixed position. They therefore depend on the exact byte layout: a field added to a helper's
 * message would shift these offsets.
 */
#include "proto/mls_wire.h"

#include <gtest/gtest.h>

#include "proto/testing/wire_messages.h"

namespace nolvane::proto {
namespace {

const Bytes kGroup = to_bytes("the group");

TEST(MlsWire, ReadsTheHeadersOfRoomMessages) {
  auto app = read_message_header(testing::application_message(kGroup, 7, "sealed"));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->wire_format, WireFormat::kPrivateMessage);
  EXPECT_EQ(app->group_id, kGroup);
  EXPECT_EQ(app->epoch, 7u);
  EXPECT_EQ(app->content_type, 1);
  // The largest epoch shows that all eight bytes are kept; a narrower type on the way would cut
  // it.
  auto commit = read_message_header(testing::commit_message(kGroup, 0xffffffffffffffffull, "c"));
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->wire_format, WireFormat::kPublicMessage);
  EXPECT_EQ(commit->epoch, 0xffffffffffffffffull);
  EXPECT_EQ(commit->content_type, 3);
}

TEST(MlsWire, EveryTruncatedHeaderIsRefused) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::size_t header_end;  // bytes the reader needs
  };
  // kGroup is 9 bytes, so the private header ends after 4+1+9+8+1 = 23 bytes and the public one
  // after 4+1+9+8+5+1+1 = 29.
  const Row rows[] = {
      // version, format, group<V>, epoch, content type
      {"private", testing::application_message(kGroup, 1, "x"), 4 + 1 + kGroup.size() + 8 + 1},
      // version, format, group<V>, epoch, sender type + index, aad<V>, content type
      {"public", testing::commit_message(kGroup, 1, "x"), 4 + 1 + kGroup.size() + 8 + 5 + 1 + 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (std::size_t n = 0; n < row.header_end; ++n) {
      EXPECT_FALSE(read_message_header(BytesView(row.bytes).first(n))) << n;
    }
    // The header alone is enough, which shows that the body is not needed.
    EXPECT_TRUE(read_message_header(BytesView(row.bytes).first(row.header_end)));
  }
  Bytes wrong_version = testing::application_message(kGroup, 1, "x");
  // Index 1 is the low byte of the big-endian version.
  wrong_version[1] = 2;
  EXPECT_FALSE(read_message_header(wrong_version));
  EXPECT_FALSE(read_message_header(testing::group_info(kGroup, 1)));
  // A vector length prefix with both top bits set is not valid.
  Bytes bad_length = testing::application_message(kGroup, 1, "x");
  bad_length[4] = 0xc0;
  EXPECT_FALSE(read_message_header(bad_length));
  // A length that fits one byte written in two is refused, as mls/ refuses it.
  Bytes long_prefix = testing::application_message(kGroup, 1, "x");
  long_prefix[4] = 0x40;
  // The prefix becomes 0x40 0x09, the two-byte form of 9.
  long_prefix.insert(long_prefix.begin() + 5, static_cast<std::uint8_t>(kGroup.size()));
  EXPECT_FALSE(read_message_header(long_prefix));
  Bytes minimal = testing::application_message(kGroup, 1, "x");
  ASSERT_TRUE(read_message_header(minimal));
}

TEST(MlsWire, ReadsTheGroupContextOfAGroupInfo) {
  Bytes info = testing::group_info(kGroup, 42);
  auto position = read_group_info(info);
  ASSERT_TRUE(position);
  EXPECT_EQ(position->group_id, kGroup);
  EXPECT_EQ(position->epoch, 42u);
  // Version and format, context version and cipher suite, length byte, group id, epoch: 4+4+1+9+8
  // = 26 bytes.
  std::size_t needed = 4 + 4 + 1 + kGroup.size() + 8;
  for (std::size_t n = 0; n < needed; ++n) EXPECT_FALSE(read_group_info(BytesView(info).first(n))) << n;
  EXPECT_FALSE(read_group_info(testing::application_message(kGroup, 1, "x")));
  // Group ids longer than 63 bytes use the two-byte length prefix.
  Bytes long_group(300, 0x5a);
  // 300 is 0x012c, so the prefix is 0x41 0x2c.
  auto long_position = read_group_info(testing::group_info(long_group, 1));
  ASSERT_TRUE(long_position);
  EXPECT_EQ(long_position->group_id, long_group);
}

TEST(MlsWire, KeyPackagesAreReadExactly) {
  Bytes key(32, 0x11);
  Bytes package = testing::key_package("p/dev", key, false, "s");
  auto facts = read_key_package(package);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->identity, "p/dev");
  EXPECT_EQ(facts->signature_key, key);
  EXPECT_FALSE(facts->last_resort);
  auto resort = read_key_package(testing::key_package("p/dev", key, true, "s"));
  ASSERT_TRUE(resort);
  EXPECT_TRUE(resort->last_resort);
  // Unlike the header readers, this one needs the message to its last byte.
  for (std::size_t n = 0; n < package.size(); ++n) {
    EXPECT_FALSE(read_key_package(BytesView(package).first(n))) << n;
  }
  Bytes trailing = package;
  trailing.push_back(0);
  EXPECT_FALSE(read_key_package(trailing));
  // Only basic credentials carry an identity the relay can compare.
  Bytes x509 = package;
  // Skips two pairs of two-byte fields and three keys with one length byte each:
  // 4+4+1+10+1+14+1+32 = 67. The credential type fills bytes 67 and 68, and its low byte is 1 for
  // basic and 2 for X.509. The ASSERT below catches a changed layout before the wrong byte is
  // edited.
  std::size_t credential_type = 4 + 4 + 1 + std::string("init key s").size() + 1 +
                                std::string("encryption key").size() + 1 + key.size();
  ASSERT_EQ(x509[credential_type + 1], 1);
  x509[credential_type + 1] = 2;
  EXPECT_FALSE(read_key_package(x509));
}

}  // namespace
}  // namespace nolvane::proto
