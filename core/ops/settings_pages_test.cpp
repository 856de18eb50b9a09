// Reading the settings pages against a scripted relay: where each page is
// asked from, which faults end the step, and that a setting the store
// refuses is passed over.
#include "core/ops/settings_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/fixtures/scripted_client.h"
#include "core/net/test_answers.h"
#include "core/rooms/test_rooms.h"
#include "core/store/settings.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using testing::kU;

// A setting whose body is too short to open: the store refuses it.
std::string refused_setting(int version) {
  return R"({"name":"profile.name","body":"AAAA","version":)" + std::to_string(version) + "}";
}

TEST(SettingsPages, AsksEachPageFromTheHighestVersionAndStopsOnAPageThatDoesNotMoveOn) {
  struct Row {
    const char* name;
    std::vector<std::string> pages;  // the answers' bodies after the id, in order
    std::string error;               // empty: the step succeeds
    std::vector<std::uint64_t> asked;
    std::int64_t place_after;
  };
  const Row rows[] = {
      {"an empty last page", {R"("ok":{"settings":[],"more":false})"}, "", {4}, 4},
      // 5, 9, 7: the next page is asked from the highest, not the last.
      {"versions out of order",
       {R"("ok":{"settings":[)" + refused_setting(5) + "," + refused_setting(9) + "," + refused_setting(7) +
            R"(],"more":true})",
        R"("ok":{"settings":[],"more":false})"},
       "",
       {4, 9},
       9},
      {"more, but nothing above the asked place",
       {R"("ok":{"settings":[)" + refused_setting(3) + "," + refused_setting(4) + R"(],"more":true})"},
       kU + "a settings page said more but did not move on",
       {4},
       4},
      {"more on an empty page",
       {R"("ok":{"settings":[],"more":true})"},
       kU + "a settings page said more but did not move on",
       {4},
       4},
      {"no settings list", {R"("ok":{"more":false})"}, kU + "a settings answer has no settings", {4}, 4},
      {"no more", {R"("ok":{"settings":[]})"}, kU + "a settings answer has no more", {4}, 4},
      // A malformed version ends the page, where a refused setting did not.
      {"a version that is a text",
       {R"("ok":{"settings":[)" + refused_setting(6) +
        R"(,{"name":"a","body":"AAAA","version":"8"}],"more":false})"},
       kU + "an answer has no whole number version",
       {4},
       6},
      {"a refusal", {R"("err":"not a device")"}, "the server refused: not a device", {4}, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::size_t page = 0;
    ScriptedClient relay(open_store(dir, "e", person_id('e') + "/desk"),
                         {{"settings", [&](const json::Value&) { return row.pages.at(page++); }}},
                         rooms::testing::now_ms());
    ASSERT_TRUE(store::advance_settings_sync(relay.store(), 4));
    auto done = read_settings_pages(relay.client());
    if (row.error.empty()) {
      EXPECT_TRUE(done) << done.error().to_string();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().to_string(), row.error);
    }
    EXPECT_EQ(relay.client().settings_checked, row.error.empty());
    std::vector<std::uint64_t> asked;
    for (const json::Value& request : relay.requests_of("settings")) {
      asked.push_back(*request.find("after")->if_unsigned());
    }
    EXPECT_EQ(asked, row.asked);
    EXPECT_EQ(*store::settings_sync_after(relay.store()), row.place_after);
  }
}

}  // namespace
}  // namespace nolvane::core::net
