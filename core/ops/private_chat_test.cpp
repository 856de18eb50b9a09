// Starting a private chat against a scripted relay: every form of refusal of
// "openPrivate" forgets the local start; only an acceptance keeps the room.
#include "core/ops/private_chat.h"

#include <gtest/gtest.h>

#include <string>

#include "core/net/fixtures/scripted_client.h"
#include "core/rooms/groups.h"
#include "core/rooms/test_rooms.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::count_rows;
using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::ScriptedClient;

TEST(OpenPrivateChat, EveryRefusalForgetsTheStartAndAnAcceptanceKeepsIt) {
  struct Row {
    const char* name;
    std::string answer;      // what "openPrivate" gets
    std::string want_error;  // empty for success
  };
  const Row rows[] = {
      {"accepted", R"("ok":{})", ""},
      {"err alone", R"("err":"you share no room")", "the server refused: you share no room"},
      {"err before the word", R"("err":"you share no room","refused":"no room")",
       "the server refused: you share no room"},
      // The refusal word without a text is a refusal all the same.
      {"the word alone", R"("refused":"no room")", "the server refused: no room"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ScriptedClient relay(open_store(dir, "a", person_id('a') + "/desk"),
                         {{"openPrivate", [&](const json::Value&) { return row.answer; }}},
                         rooms::testing::now_ms());
    auto info = rooms::create_private_chat(relay.store(), "pc", person_id('a'), person_id('b'));
    ASSERT_TRUE(info) << info.error().message();
    auto opened = open_private_chat(relay.client(), "pc", *info, person_id('b'), "via", {});
    EXPECT_EQ(relay.requests_of("openPrivate").size(), 1u);
    if (row.want_error.empty()) {
      ASSERT_TRUE(opened) << opened.error().to_string();
      EXPECT_EQ(count_rows(relay.store(), "SELECT count(*) FROM rooms WHERE id = 'pc'"), 1);
      EXPECT_EQ(count_rows(relay.store(), "SELECT count(*) FROM private_starts"), 0);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind(), NetError::Kind::Refused);
      EXPECT_EQ(opened.error().to_string(), row.want_error);
      EXPECT_EQ(count_rows(relay.store(), "SELECT count(*) FROM rooms WHERE id = 'pc'"), 0);
    }
  }
}

}  // namespace
}  // namespace nolvane::core::net
