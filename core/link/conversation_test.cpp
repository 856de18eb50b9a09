#include "core/link/conversation.h"

#include <gtest/gtest.h>

namespace nolvane::core::link {
namespace {

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw std::runtime_error(value.error());
  return std::move(*value);
}

TEST(LinkConversation, MessagesAsWritten) {
  std::string key;
  for (int i = 0; i < 32; ++i) key += "ab";
  EXPECT_EQ(json::write(hello_message("p/n", Bytes(32, 0xAB), " N ")),
            R"({"t":"hello","identity":"p/n","signatureKey":")" + key + R"(","name":" N "})");
  EXPECT_EQ(json::write(refusal_message("r")), R"({"t":"no","reason":"r"})");
  EXPECT_EQ(json::write(approving_message()), R"({"t":"approving"})");
  EXPECT_EQ(json::write(ready_message()), R"({"t":"ready"})");
}

TEST(LinkConversation, AccountWaitOnSideN) {
  struct Row {
    const char* name;
    const char* message;
    const char* error;  // empty: accepted (an account, or approving passed over)
    bool account = false;
  };
  const Row rows[] = {
      {"approving", R"({"t":"approving"})", ""},
      {"approving with extras", R"({"t":"approving","x":1})", ""},
      {"account, upper-case key", R"({"t":"account","key":"ABCDEF","rooms":2})", "", true},
      {"account, no rooms", R"({"t":"account","key":"ab","rooms":0})", "", true},
      {"rooms 2.0", R"({"t":"account","key":"ab","rooms":2.0})",
       "the server sent something unexpected: the account message has no room count"},
      {"rooms -1", R"({"t":"account","key":"ab","rooms":-1})",
       "the server sent something unexpected: the account message has no room count"},
      {"rooms as text", R"({"t":"account","key":"ab","rooms":"2"})",
       "the server sent something unexpected: the account message has no room count"},
      {"rooms 1e2", R"({"t":"account","key":"ab","rooms":1e2})",
       "the server sent something unexpected: the account message has no room count"},
      {"key not hex", R"({"t":"account","key":"abc","rooms":1})",
       "the server sent something unexpected: the account key is not hex"},
      {"missing t", R"({"key":"ab"})",
       "the server sent something unexpected: the device in use sent None instead of the account key"},
      {"t not a text", R"({"t":1})",
       "the server sent something unexpected: the device in use sent None instead of the account key"},
      {"early done", R"({"t":"done","rooms":1})",
       "the server sent something unexpected: the device in use sent Some(\"done\") instead of the account "
       "key"},
      {"escapes in the slot", R"({"t":"a\"b\\c"})",
       "the server sent something unexpected: the device in use sent Some(\"a\\\"b\\\\c\") instead of the "
       "account key"},
      {"refusal", R"({"t":"no","reason":"the person declined"})",
       "the server refused: the device in use refused: the person declined"},
      {"refusal without reason", R"({"t":"no"})",
       "the server sent something unexpected: the refusal has no reason"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = read_account_wait(parsed(row.message));
    if (*row.error != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->has_value(), row.account);
  }
  auto account = read_account_wait(parsed(R"({"t":"account","key":"ABcd","rooms":2})"));
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->key_pair.reveal(), (Bytes{0xAB, 0xCD}));
  EXPECT_EQ((*account)->rooms, 2u);
}

// The join takes the account and wipes the message it drops: the key text is
// empty while the account taken keeps its own copy of the key pair.
TEST(LinkConversation, TheAccountMessageIsWipedOnceRead) {
  const crypto::SecretBytes key_pair(Bytes{0xAB, 0xCD, 0x01});
  json::Value message = account_message(key_pair, 2);
  const std::string* key = message.find("key")->if_string();
  ASSERT_EQ(*key, "abcd01");
  auto account = take_account_wait(message);
  EXPECT_TRUE(key->empty());
  EXPECT_EQ(message.find("key")->if_string(), key) << "the member stays, empty";
  EXPECT_EQ(json::write(message), R"({"t":"account","key":"","rooms":2})");
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->key_pair.reveal(), key_pair.reveal());
  // An account message that fails its checks is wiped all the same.
  json::Value no_rooms = parsed(R"({"t":"account","key":"abcd01"})");
  EXPECT_FALSE(take_account_wait(no_rooms));
  EXPECT_EQ(json::write(no_rooms), R"({"t":"account","key":""})");
  // A message without the member, or not an object, is left as it is.
  json::Value approving = approving_message();
  wipe_member(approving, "key");
  EXPECT_EQ(json::write(approving), R"({"t":"approving"})");
  json::Value text("abcd");
  wipe_member(text, "key");
  EXPECT_EQ(json::write(text), R"("abcd")");
}

TEST(LinkConversation, ApprovingAnyNumberOfTimesThenAccount) {
  int passed_over = 0;
  for (const char* message :
       {R"({"t":"approving"})", R"({"t":"approving"})", R"({"t":"account","key":"00","rooms":3})"}) {
    auto got = read_account_wait(parsed(message));
    ASSERT_TRUE(got);
    if (!*got) {
      ++passed_over;
      continue;
    }
    EXPECT_EQ((*got)->rooms, 3u);
  }
  EXPECT_EQ(passed_over, 2);
}

TEST(LinkConversation, DoneAndItsHistory) {
  auto none = read_done(parsed(R"({"t":"done","rooms":0})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(read_done(parsed(R"({"t":"ready"})")).error().to_string(),
            R"(the server sent something unexpected: the device in use sent {"t":"ready"} instead of done)");
  // A null history is taken at done and refused only at the fetch.
  auto null_history = read_done(parsed(R"({"t":"done","rooms":1,"history":null})"));
  ASSERT_TRUE(null_history && *null_history);

  const std::string key(64, 'A');
  const std::string sha(64, 'b');
  struct Row {
    const char* name;
    std::string history;
    const char* error;
  };
  const Row rows[] = {
      {"null", "null", "the history has no id"},
      {"id a number", R"({"id":1})", "the history has no id"},
      {"short key", R"({"id":"h","key":"ab","sha256":")" + sha + R"(","size":1})",
       "the history's key is not 64 hex characters"},
      {"no sha256", R"({"id":"h","key":")" + key + R"(","size":1})",
       "the history's sha256 is not 64 hex characters"},
      {"size 1.0", R"({"id":"h","key":")" + key + R"(","sha256":")" + sha + R"(","size":1.0})",
       "the history has no size"},
      {"good", R"({"id":"h","key":")" + key + R"(","sha256":")" + sha + R"(","size":7})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = read_linked_history(parsed(row.history));
    if (*row.error != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), NetError::unexpected(row.error));
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, "h");
    EXPECT_EQ(got->key.reveal(), Bytes(32, 0xAA));
    EXPECT_EQ(got->size, 7u);
  }
}

TEST(LinkConversation, ReadyOnSideE) {
  EXPECT_TRUE(read_ready(parsed(R"({"t":"ready","extra":[1]})")));
  EXPECT_EQ(read_ready(parsed(R"({"t":"hello"})")).error().to_string(),
            R"(the server sent something unexpected: the new device sent {"t":"hello"} instead of ready)");
}

TEST(LinkConversation, DoneCarriesHistoryOnlyWhenGiven) {
  EXPECT_EQ(json::write(done_message(0, nullptr)), R"({"t":"done","rooms":0})");
  const LinkedHistory history{"blob", crypto::SecretBytes(Bytes(32, 1)), Bytes(32, 2), 9};
  auto read_back = read_done(done_message(1, &history));
  ASSERT_TRUE(read_back && *read_back);
  auto checked = read_linked_history(**read_back);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->key.reveal(), Bytes(32, 1));
  EXPECT_EQ(checked->sha256, Bytes(32, 2));
  EXPECT_EQ(checked->size, 9u);
  const crypto::SecretBytes key_pair(Bytes{0x0A, 0xFF});
  EXPECT_EQ(json::write(account_message(key_pair, 2)), R"({"t":"account","key":"0aff","rooms":2})");
}

}  // namespace
}  // namespace nolvane::core::link
