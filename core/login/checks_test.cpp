#include "core/login/checks.h"

#include <gtest/gtest.h>

#include <string>

#include "core/login/test_support.h"

namespace nolvane::core::login {
namespace {

using testing::kKeyHex;
using testing::kPerson;

TEST(LoginChecks, PersonIds) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  const Row rows[] = {
      {"32 lower-case hex characters", kPerson, true},
      {"31 characters", kPerson.substr(1), false},
      {"33 characters", kPerson + "a", false},
      {"an upper-case hex letter", "0123456789ABCDEF0123456789abcdef", false},
      {"a letter beyond f", "0123456789abcdeg0123456789abcdef", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = check_person_id(row.text);
    ASSERT_EQ(checked.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(checked.error(),
                net::NetError::unexpected("the server answered a person that is not 32 hex characters: " +
                                          row.text));
    }
  }
}

TEST(LoginChecks, Nicknames) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  const Row rows[] = {
      {"short name part", "ab.123", true},
      {"dash and underscore", "a-b_c.000", true},
      {"24-character name part", std::string(24, 'a') + ".999", true},
      {"one-character name part", "a.123", false},
      {"25-character name part", std::string(25, 'a') + ".123", false},
      {"upper case", "Ab.123", false},
      {"two digits", "ab.12", false},
      {"second dot", "ab.123.4", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = check_login_nickname(row.text);
    ASSERT_EQ(checked.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(checked.error(),
                net::NetError::unexpected("the server answered a nickname that does not fit the rule: " +
                                          row.text));
    }
  }
}

TEST(LoginChecks, AccountKeys) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  const Row rows[] = {
      {"64 lower-case hex characters", kKeyHex, true},
      {"64 zeros", std::string(64, '0'), true},
      {"one upper-case letter", "A" + kKeyHex.substr(1), false},
      {"63 characters", kKeyHex.substr(1), false},
      {"65 characters", kKeyHex + "0", false},
      {"not hex", std::string(64, 'g'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = check_account_key_hex(row.text);
    ASSERT_EQ(checked.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(checked->size(), 32u);
    } else {
      EXPECT_EQ(
          checked.error(),
          net::NetError::unexpected(
              "the server answered an account key that is not 32 bytes of lower-case hex: " + row.text));
    }
  }
  EXPECT_EQ(*check_account_key_hex(std::string(64, '0')), Bytes(32, 0));
  auto key = check_account_key_hex(kKeyHex);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)[0], 0x00);
  EXPECT_EQ((*key)[1], 0x11);
  EXPECT_EQ((*key)[15], 0xff);
}

}  // namespace
}  // namespace nolvane::core::login
