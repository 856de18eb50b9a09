/*
 * Checks which codes and servers a linking run accepts and the exact wording of each failure. The
 * linking functions are called directly with literal values, so no relay or store is involved.
 */
#include "core/ops/linking.h"

#include <gtest/gtest.h>

namespace nolvane::core::net {
namespace {

TEST(NetLinking, CodeIsExactlySixDigits) {
  auto link = begin_new_device_link("https://r.example//", "s", "012345");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, (NewDeviceLink{"s", "https://r.example", "code", "012345"}));
  // Each entry breaks the rule in its own way: length, a space, a letter, bytes outside ASCII,
  // nothing at all. The literal with escapes is split because a hex escape would otherwise swallow
  // the digits after it.
  for (const char* code : {"12345", "1234567", "123 45", "12345a",
                           "\xef\xbc\x91"
                           "23456",
                           ""}) {
    SCOPED_TRACE(code);
    auto r = begin_new_device_link("https://r.example", "s", code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the linking password is not valid: a code is exactly six digits");
  }
  // The assembly step does not check the password, so "1" passes here, and it strips every slash.
  EXPECT_EQ(make_new_device_link("s", "///", "code", "1").server, "");
}

TEST(NetLinking, OwnPersonAndEndings) {
  EXPECT_EQ(*own_identity_for_linking(std::string("p/d")), "p");
  EXPECT_EQ(own_identity_for_linking(std::nullopt).error().to_string(),
            "this store has no identity yet; make one before linking");
  EXPECT_EQ(own_identity_for_linking(std::string("pd")).error().to_string(),
            "the server sent something unexpected: not an identity: pd");

  struct Row {
    const char* name;
    NetError ended;
    const char* want;
  };
  // The first two rows differ only in a full stop, which is enough to turn a linking error into a
  // refusal.
  const Row rows[] = {
      {"wrong code", NetError::closed(4000, "the code was wrong"),
       "linking failed: the code was wrong or the message was changed"},
      {"wrong code, full stop", NetError::closed(std::nullopt, "the code was wrong."),
       "the server refused: the linking ended: the code was wrong."},
      {"timeout", NetError::timeout("the other computer did not answer within 300 s"),
       "the server refused: the linking ended: the other computer did not answer within 300 s"},
      {"failure", NetError::connection_failed("the socket failed: reset"),
       "the server refused: the linking ended: the connection failed: the socket failed: reset"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(msg_linking_ended(row.ended).to_string(), row.want);
  }
}

}  // namespace
}  // namespace nolvane::core::net
