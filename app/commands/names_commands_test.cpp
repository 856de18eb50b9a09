/*
 * Drives the name commands through the shell by their command names and checks both the answer
 * text and what the store holds afterwards. The fixture builds a store, hands it to a relay client
 * and places that client in the shared state, so the tests and the commands work on the same
 * store. put_local prepares a setting, text_of runs a command, and setting_text shows what was
 * left behind. Since no relay request can succeed here, the writing commands end in an error, and
 * the stored value tells how far they got.
 */
#include "app/commands/names_commands.h"

#include <gtest/gtest.h>

#include "app/testing/shell_harness.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/store/people.h"
#include "core/store/settings.h"

namespace nolvane::app::commands {
namespace {

using testing::object_of;
namespace store_ns = core::store;

const std::string kNamesMe(32, 'a');
// 64 characters is the longest name accepted, and 65 the shortest refused for its length.
const std::string kNamesLongest(64, 'x');
const std::string kNamesTooLong(65, 'x');

// A device whose client never connected while connection_up says it did:
// every rule and store step runs, and the first relay request fails.
class NameCommands : public ::testing::Test {
 protected:
  // The store is filled before it is moved into the client; from then on it is reached through
  // store(). The remembered nickname is the one own_names is expected to return.
  void SetUp() override {
    store_ns::Store store = core::rooms::testing::open_store(dir_, "desk", kNamesMe + "/desk");
    ASSERT_TRUE(store_ns::remember_own_person(store, "ann.042"));
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)),
                                                 "http://127.0.0.1:9", {});
    ASSERT_TRUE(client);
    // The client moves into the shared state, where the commands look for this device.
    lock_app_state(core())->device.emplace(std::move(*client));
  }

  SharedCore& core() { return *shell_.state->core(); }
  // Borrowed from the client in the state, so it may be used only after SetUp has put one there.
  store_ns::Store& store() { return **core::net::store_of(*core().state.device, "test"); }

  // The failure path clears connection_up for a client that never
  // connected; each call starts as if connected again.
  std::string text_of(std::string_view name, const json::Value& args) {
    // The lock is a temporary that ends with this statement; held any longer, it would block the
    // command called next.
    lock_app_state(core())->connection_up = true;
    auto answer = shell_.call(name, args);
    // The first layer says whether the shell answered at all, the second whether the command
    // failed.
    if (!answer) return "no answer";
    if (!*answer) return "error: " + answer->error();
    return json::write(**answer);
  }
  // Tells three cases apart: a failed read, a setting never stored ("absent") and its JSON, so
  // "{}" and "absent" stay different.
  std::string setting_text(std::string_view name) {
    auto value = store_ns::setting(store(), name);
    if (!value) return "error: " + value.error().message();
    return *value ? json::write(**value) : "absent";
  }
  void put_local(std::string_view name, const json::Value& value) {
    ASSERT_TRUE(store_ns::put_setting(store(), name, value));
  }

  core::store::testing::TempDir dir_;
  testing::ShellHarness shell_;
};

TEST_F(NameCommands, OwnNamesLeavesOutWhatIsNotSet) {
  // With no settings stored yet, displayName is missing from the object instead of being null.
  EXPECT_EQ(text_of("own_names", json::Object{}), R"({"nickname":"ann.042"})");
  put_local("profile.name", json::Value("Ann"));
  put_local("profile.rooms", object_of({{"r1", "Annie"}}));
  struct Row {
    const char* name;
    json::Value args;
    const char* want;
  };
  const Row rows[] = {
      {"no room", json::Object{}, R"({"displayName":"Ann","nickname":"ann.042"})"},
      {"null room", object_of({{"room", nullptr}}), R"({"displayName":"Ann","nickname":"ann.042"})"},
      {"a room of spaces", object_of({{"room", "  "}}), R"({"displayName":"Ann","nickname":"ann.042"})"},
      {"a room with its own name", object_of({{"room", " r1\t"}}),
       R"({"displayName":"Ann","nickname":"ann.042","roomName":"Annie"})"},
      {"a room without", object_of({{"room", "r2"}}), R"({"displayName":"Ann","nickname":"ann.042"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text_of("own_names", row.args), row.want);
  }
  // An array in place of the object: asking for a room now fails outright, with no fallback to the
  // general name.
  put_local("profile.rooms", json::Array{});
  EXPECT_EQ(
      text_of("own_names", object_of({{"room", "r1"}})),
      "error: your name in this room could not be read: store: the stored setting profile.rooms is not an "
      "object");
  EXPECT_TRUE(shell_.events.events().empty()) << "reading emits nothing";
}

// The rules and the stored setting are checked before anything is written
// or sent; a break leaves both settings as they were.
TEST_F(NameCommands, RuleBreaksFailBeforeAnythingIsWritten) {
  // An entry that must survive each row; a row that wrote anything would change it.
  put_local("profile.rooms", object_of({{"r1", "Annie"}}));
  struct Row {
    const char* name;
    const char* command;
    json::Value args;
    const char* want;
  };
  // The tab at the end is refused for a general name, while the same tab around a room name would
  // be trimmed away, so the room row uses a tab inside.
  const std::string tab_end = "Ann\t";
  const std::string tab_inside = "An\tn";
  const Row rows[] = {
      // Control characters are looked for before the general name is trimmed.
      {"general: tab at the end", "set_display_name", object_of({{"name", tab_end}}),
       "your name could not be saved: refused: a display name must not hold control characters"},
      {"general: line break at the start", "set_display_name", object_of({{"name", "\nAnn"}}),
       "your name could not be saved: refused: a display name must not hold control characters"},
      {"general: spaces only", "set_display_name", object_of({{"name", "   "}}),
       "your name could not be saved: refused: a display name must not be empty"},
      {"general: 65 characters", "set_display_name", object_of({{"name", kNamesTooLong}}),
       "your name could not be saved: refused: a display name must be at most 64 characters"},
      {"room: tab inside", "set_room_display_name", object_of({{"room", "r1"}, {"name", tab_inside}}),
       "your name in this room could not be saved: refused: a display name must not hold control characters"},
      {"room: spaces only", "set_room_display_name", object_of({{"room", "r1"}, {"name", " "}}),
       "your name in this room could not be saved: refused: a display name must not be empty"},
      {"room: 65 characters", "set_room_display_name", object_of({{"room", "r1"}, {"name", kNamesTooLong}}),
       "your name in this room could not be saved: refused: a display name must be at most 64 characters"},
      {"room: null without a general name", "set_room_display_name", object_of({{"room", "r1"}}),
       "your name in this room could not be saved: refused: set your name first; a room cannot go without a "
       "name once it had one"},
      {"room: empty room", "set_room_display_name", object_of({{"room", " \t"}, {"name", "Ann"}}),
       "the room is empty"},
  };
  // The rows share one store, so a value wrongly written by one row would fail the rows after it
  // as well.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text_of(row.command, row.args), std::string("error: ") + row.want);
    // Staying absent also matters to the null row, which is refused just because there is no
    // general name.
    EXPECT_EQ(setting_text("profile.name"), "absent");
    EXPECT_EQ(setting_text("profile.rooms"), R"({"r1":"Annie"})");
  }
  EXPECT_TRUE(shell_.events.events().empty()) << "no `changed` after a failure";
}

// A setting that is no object fails every room name, a good one included.
TEST_F(NameCommands, ADamagedRoomsSettingFailsWithTheStoresText) {
  // With a general name stored, the null case gets past that check and reaches the damaged
  // setting.
  put_local("profile.name", json::Value("Ann"));
  put_local("profile.rooms", json::Array{json::Value("r1")});
  // A good name, a removal, and a name with a tab in front all give the same text, because the
  // setting is examined before the name is.
  for (const json::Value& name : {json::Value("Annie"), json::Value(), json::Value("\tAnnie")}) {
    SCOPED_TRACE(json::write(name));
    EXPECT_EQ(
        text_of("set_room_display_name", object_of({{"room", "r1"}, {"name", name}})),
        "error: your name in this room could not be saved: store: the stored setting profile.rooms is not "
        "an object");
    // The damaged value is kept, not reset to an object.
    EXPECT_EQ(setting_text("profile.rooms"), R"(["r1"])");
  }
}

// The settings are written here before the relay is asked: when it cannot
// be reached the command fails, and the name already counts on this device.
TEST_F(NameCommands, AFailedRelayRequestKeepsTheNameWrittenHere) {
  // 67 characters as typed, 64 after trimming: the length is counted on the trimmed name, so it
  // passes.
  const std::string general = text_of("set_display_name", object_of({{"name", "  " + kNamesLongest + " "}}));
  // Only the lead is compared, as the rest depends on how the connection fails.
  EXPECT_TRUE(general.starts_with("error: your name could not be saved: ")) << general;
  EXPECT_EQ(setting_text("profile.name"), "\"" + kNamesLongest + "\"");

  // A tab at either end of a room name is trimmed away before the rule.
  const std::string room =
      text_of("set_room_display_name", object_of({{"room", " r9 "}, {"name", "\tAnnie\n"}}));
  EXPECT_TRUE(room.starts_with("error: your name in this room could not be saved: ")) << room;
  // The room was trimmed too: " r9 " is stored under "r9".
  EXPECT_EQ(setting_text("profile.rooms"), R"({"r9":"Annie"})");
  // Reading needs no relay, so own_names already shows both names that the failed commands wrote.
  EXPECT_EQ(text_of("own_names", object_of({{"room", "r9"}})),
            R"({"displayName":")" + kNamesLongest + R"(","nickname":"ann.042","roomName":"Annie"})");

  // Null removes the room's entry once a general name exists.
  const std::string removed =
      text_of("set_room_display_name", object_of({{"room", "r9"}, {"name", nullptr}}));
  EXPECT_TRUE(removed.starts_with("error: your name in this room could not be saved: ")) << removed;
  // Taking out the last entry leaves an empty object, not an absent setting.
  EXPECT_EQ(setting_text("profile.rooms"), "{}");
  // The stored names did change, yet no event is sent, because each writing command failed.
  EXPECT_TRUE(shell_.events.events().empty());
}

}  // namespace
}  // namespace nolvane::app::commands
