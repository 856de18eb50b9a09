/*
 * Tests the notification levels at two depths: tables of inputs run straight against the level
 * functions, then the commands notify_level and set_notify_level called through a shell harness.
 * For the commands, the fixture connects a client to a scripted relay and moves it into the shared
 * core state, so the commands and the fixture's helpers work on the same store. The tests can
 * therefore check separately what was stored here, what reached the relay and which events went
 * out. Rows of one table share one fixture, so what an earlier row leaves behind is still there
 * for the next.
 */
#include "app/notify/notify_levels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "app/errors/error_path.h"
#include "app/errors/wiring.h"
#include "app/report_hook.h"
#include "app/testing/shell_harness.h"
// GCC 12 at -O1 with the sanitizers misreads Asio's coroutine frame
// allocator as a mismatched new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "core/net/fixtures/scripted_relay.h"
#pragma GCC diagnostic pop
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/store/settings.h"

namespace nolvane::app {
namespace {

using testing::object_of;
using Level = NotificationLevel;
using LevelResult = expected<Level, std::string>;

const std::string kWords(kNotifyLevelWords);
const std::string kNotObject(kNotifySettingNotObject);
const std::string kNotText(kNotifyLevelNotText);

// The text must be valid JSON, because the parse result is dereferenced without a check.
json::Value parsed(std::string_view text) { return *json::parse(text); }

TEST(NotificationLevels, ParseTakesOnlyTheExactWords) {
  struct Row {
    const char* name;
    std::string text;
    LevelResult want;
  };
  // A LevelResult holds either a level or an error text, so one comparison per row covers both the
  // outcome and the exact wording.
  const Row rows[] = {
      {"all", "all", Level::All},
      {"mentions", "mentions", Level::Mentions},
      {"none", "none", Level::None},
      {"capital first letter", "All", unexpected(kWords)},
      {"upper case", "NONE", unexpected(kWords)},
      {"leading space", " all", unexpected(kWords)},
      {"trailing line feed", "none\n", unexpected(kWords)},
      {"singular", "mention", unexpected(kWords)},
      {"empty", "", unexpected(kWords)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_notification_level(row.text), row.want);
  }
}

TEST(NotificationLevels, ReadOneRoomOfTheSetting) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;  // JSON text; none: not stored
    std::string room;
    LevelResult want;
  };
  // The object check comes before the lookup: a list fails even for r9, which could have no entry
  // in it. Inside an object only the asked room's entry is examined, so the 7 under r2 does not
  // disturb r1.
  const Row rows[] = {
      {"not stored", std::nullopt, "r1", Level::All},
      {"empty object", "{}", "r1", Level::All},
      {"mentions", R"({"r1":"mentions"})", "r1", Level::Mentions},
      {"none", R"({"r0":"all","r1":"none"})", "r1", Level::None},
      {"all written out", R"({"r1":"all"})", "r1", Level::All},
      {"another room's entry", R"({"r2":"none"})", "r1", Level::All},
      {"a broken entry of another room", R"({"r2":7})", "r1", Level::All},
      // Room ids compare byte for byte.
      {"letter case makes another room", R"({"R1":"none"})", "r1", Level::All},
      {"null entry", R"({"r1":null})", "r1", unexpected(kNotText)},
      {"number entry", R"({"r1":1})", "r1", unexpected(kNotText)},
      {"true entry", R"({"r1":true})", "r1", unexpected(kNotText)},
      {"list entry", R"({"r1":["none"]})", "r1", unexpected(kNotText)},
      {"unknown word", R"({"r1":"Mentions"})", "r1", unexpected(kWords)},
      {"a list", R"(["r1"])", "r1", unexpected(kNotObject)},
      {"a list, room without entry", "[]", "r9", unexpected(kNotObject)},
      {"a string", R"("none")", "r1", unexpected(kNotObject)},
      {"null stored", "null", "r1", unexpected(kNotObject)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<json::Value> value;
    // Left empty, the optional means that nothing is stored and gives the level all. The stored
    // text null instead yields an optional that holds a JSON null, which is a value but not an
    // object, and so an error.
    if (row.stored) value = parsed(*row.stored);
    EXPECT_EQ(read_notify_levels(value, row.room), row.want);
  }
  EXPECT_EQ(notify_setting_not_object_error(), kNotObject);
}

TEST(NotificationLevels, MatchByLevelViewAndFocus) {
  struct Row {
    const char* name;
    Level level;
    std::optional<std::string> in_view;
    bool focused;
    bool want;
  };
  const Row rows[] = {
      {"all, nothing in view", Level::All, std::nullopt, true, true},
      {"mentions without focus", Level::Mentions, "r1", false, true},
      {"none without focus", Level::None, std::nullopt, false, false},
      {"none in another room", Level::None, "r2", true, false},
      {"in view with focus", Level::All, "r1", true, false},
      {"mentions in view with focus", Level::Mentions, "r1", true, false},
      {"in view without focus", Level::All, "r1", false, true},
      {"another room in view", Level::All, "r2", true, true},
      {"a prefix is another room", Level::All, "r", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The message is always for r1, so in_view decides whether it is the same room. The row with
    // "r" in view checks that the whole id is compared and not just its beginning.
    EXPECT_EQ(notify_match(row.level, "r1", row.in_view, row.focused), row.want);
  }
}

// The two commands through the dispatcher, on a device connected to a small
// relay that answers putSetting with a version or stays silent.
enum class PutAnswer { Version, Silent, Dead };

class LevelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    core::net::scripted::FakeRelay::Script script;
    script.on_request = [this](const json::Value& request) -> std::vector<core::net::scripted::Reply> {
      const std::string op = *request.find("t")->if_string();
      if (op == "putSetting") {
        // Counted before the answer is chosen, so a request that gets no reply still shows in
        // puts_.
        ++puts_;
        if (answer_ == PutAnswer::Silent) return {};
        // The reply must carry the id of its request. The version is the running count, so a first
        // putSetting with id 5 would get {"t":"re","id":5,"ok":{"version":1}}.
        const std::uint64_t id = *request.find("id")->if_unsigned();
        return {core::net::scripted::text(R"({"t":"re","id":)" + std::to_string(id) + R"(,"ok":{"version":)" +
                                          std::to_string(puts_.load()) + "}}")};
      }
      return {};
    };
    relay_ = std::make_unique<core::net::scripted::FakeRelay>(std::move(script));
    core::store::Store store =
        core::rooms::testing::open_store(dir_, "device", std::string(32, 'a') + "/desk");
    core::net::ClientOptions options;
    // Keeps the wait for an answer short, since the silent case has to sit it out.
    options.limits.answer = std::chrono::milliseconds(300);
    // The store moves into the client here; from now on it is reached through the device, as
    // store() does.
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)),
                                                 relay_->address(), options);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // device.
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->connect());
    CoreLock state = lock_app_state(core());
    state->device.emplace(std::move(*client));
    state->connection_up = true;
  }

  SharedCore& core() { return *shell_.state->core(); }
  // Takes the state its caller has locked; use the returned reference only while that lock is
  // held.
  core::store::Store& store(CoreState& state) { return **core::net::store_of(*state.device, "test"); }
  // Writes straight to the store, past the command, so it sends no putSetting and emits no changed
  // event. That lets a test plant values the command would refuse.
  void store_setting(std::string_view json_text) {
    CoreLock state = lock_app_state(core());
    ASSERT_TRUE(core::store::put_setting(store(*state), kNotifySettingName, parsed(json_text)));
  }
  // Returns the setting by value, so the lock is already released when a test compares it.
  std::optional<json::Value> stored() {
    CoreLock state = lock_app_state(core());
    return core::store::setting(store(*state), kNotifySettingName).value();
  }
  // The outer result of the call is dereferenced unchecked; the CommandResult inside carries the
  // command's own value or error, which is what the tests compare.
  CommandResult level_of(std::string_view room) {
    return *shell_.call("notify_level", object_of({{"room", room}}));
  }
  CommandResult set_level(std::string_view room, std::string_view level) {
    return *shell_.call("set_notify_level", object_of({{"room", room}, {"level", level}}));
  }
  // Counts from the start of the test or from the last events.clear().
  std::size_t changed_events() { return shell_.events.payloads("changed").size(); }

  // Members are destroyed in reverse order: shell_ goes before the relay, and the directory the
  // store was opened in goes last.
  core::store::testing::TempDir dir_;
  std::unique_ptr<core::net::scripted::FakeRelay> relay_;
  // The relay's request handler and the test body both use this and answer_, hence the atomics.
  std::atomic<int> puts_ = 0;
  std::atomic<PutAnswer> answer_ = PutAnswer::Version;
  testing::ShellHarness shell_;
};

TEST_F(LevelCommands, ReadAndSetRoundTrip) {
  EXPECT_EQ(level_of("r1"), json::Value("all"));  // no setting at all
  // The room id is trimmed before it is used as a key, so this entry is stored under "r1".
  ASSERT_EQ(set_level("  r1\t", "mentions"), json::Value());
  EXPECT_EQ(changed_events(), 1u);
  ASSERT_EQ(set_level("r2", "none"), json::Value());
  ASSERT_EQ(set_level("r3", "all"), json::Value());
  // One request per set, including the one for r3, whose level was all already.
  EXPECT_EQ(puts_, 3);
  // Each set has to carry the existing entries over; otherwise setting r2 would have dropped the
  // mentions of r1.
  EXPECT_EQ(stored(), parsed(R"({"r1":"mentions","r2":"none","r3":"all"})"));
  struct Row {
    const char* name;
    std::string room;
    std::string want;
  };
  const Row rows[] = {
      {"set with spaces, read without", "r1", "mentions"},
      {"read with spaces", " r1 ", "mentions"},
      {"second room kept beside the first", "r2", "none"},
      {"all is written out", "r3", "all"},
      {"never set", "r4", "all"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(level_of(row.room), json::Value(row.want));
  }
  EXPECT_EQ(changed_events(), 3u);  // reading emits nothing
}

// Input errors come before the lock and touch neither store nor relay.
TEST_F(LevelCommands, InputErrorsChangeNothing) {
  // Gives the refused calls something to damage; the last check expects exactly this value again.
  store_setting(R"({"r1":"none"})");
  struct Row {
    const char* name;
    std::string room;
    std::string level;
    std::string error;
  };
  // The second row is wrong in both arguments and gets the room's error, which pins the order of
  // the checks. Unlike the room, the level word is not trimmed.
  const Row rows[] = {
      {"blank room", " \t", "all", "the room is empty"},
      {"blank room beats a bad word", "", "ALL", "the room is empty"},
      {"capital letter", "r1", "All", kWords},
      {"trimmed word is not taken", "r1", " all", kWords},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(set_level(row.room, row.level), CommandResult(unexpected(row.error)));
  }
  EXPECT_EQ(level_of(" "), CommandResult(unexpected(std::string("the room is empty"))));
  EXPECT_EQ(puts_, 0);
  EXPECT_EQ(changed_events(), 0u);
  EXPECT_EQ(stored(), parsed(R"({"r1":"none"})"));
}

// Reading a damaged value returns an error, while setting a level repairs it. A value that is not
// an object is replaced as a whole and reported once. In an object only the room's own entry
// changes, so {"r1":1,"r2":"all"} becomes {"r1":"none","r2":"all"} without a report.
TEST_F(LevelCommands, DamagedValues) {
  struct Row {
    const char* name;
    std::string stored;
    std::string room;
    std::string read_error;
    std::string after;    // the stored value after setting `room` to none
    std::size_t reports;  // "damaged and reset" reports
  };
  const Row rows[] = {
      {"a list", R"(["r1","r2"])", "r1", kNotObject, R"({"r1":"none"})", 1},
      {"a string", R"("all")", "r2", kNotObject, R"({"r2":"none"})", 1},
      // An entry that is not text is only replaced; the object was sound.
      {"a number entry", R"({"r1":1,"r2":"all"})", "r1", kNotText, R"({"r1":"none","r2":"all"})", 0},
      {"an unknown word", R"({"r1":"loud"})", "r1", kWords, R"({"r1":"none"})", 0},
  };
  // The report goes the whole way to the window's `error` event.
  KeptErrors kept;
  ErrorPath path(kept, default_clock());
  path.set_event_sink(&shell_.events);
  connect_error_path(*shell_.state, path, kept);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store_setting(row.stored);
    EXPECT_EQ(level_of(row.room), CommandResult(unexpected(row.read_error)));
    // Drops the events of earlier rows, so the checks below cover this one set.
    shell_.events.clear();
    EXPECT_EQ(set_level(row.room, "none"), json::Value());
    // The vector holds the payload row.reports times; with 0 it is empty, so the row also fails on
    // an unexpected error event.
    EXPECT_EQ(shell_.events.payloads("error"),
              std::vector<std::string>(row.reports, json::quote(kNotifySettingReset)));
    EXPECT_EQ(changed_events(), 1u);
    EXPECT_EQ(stored(), parsed(row.after));
    EXPECT_EQ(level_of(row.room), json::Value("none"));
  }
  // The hooks outlast this test, but path and kept are its locals, so both are emptied before
  // those go out of scope. A failed check in the loop does not end the test early, so this still
  // runs.
  hook::set_report_error({});
  hook::set_readable_error_text({});
}

// The relay does not answer, or the connection is found dead: the command
// fails and emits nothing, yet the level already holds here. Only a dead
// connection counts as lost; a request that timed out leaves it standing.
TEST_F(LevelCommands, FailedSaveKeepsTheLevelHere) {
  struct Row {
    const char* name;
    PutAnswer answer;
    std::string error;
    bool still_up;
  };
  // The silent row has to come first: mark_dead is not undone, and the single request counted at
  // the end is the silent row's. The dead row's text stops at the colon because only the start of
  // the error is compared.
  const Row rows[] = {
      {"silent", PutAnswer::Silent,
       "the notification level could not be saved: the server did not answer putSetting within 30 s", true},
      {"dead connection", PutAnswer::Dead, "the notification level could not be saved: ", false},
  };
  int room = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    answer_ = row.answer;
    // The lock is a temporary that ends with this statement, before set_level needs it.
    if (row.answer == PutAnswer::Dead) lock_app_state(core())->device->mark_dead();
    // A fresh room for each row, r1 and then r2; with a shared one, the mentions left by the first
    // row would satisfy the second row's read.
    const std::string id = "r" + std::to_string(++room);
    auto result = set_level(id, "mentions");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(row.error)) << result.error();
    EXPECT_EQ(lock_app_state(core())->connection_up, row.still_up);
    EXPECT_EQ(level_of(id), json::Value("mentions"));
  }
  EXPECT_EQ(puts_, 1);  // nothing reaches the relay over a dead connection
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(LevelCommands, GuardsAnswerFirst) {
  struct Row {
    const char* name;
    bool backup;
    bool busy;
    std::string error;
  };
  const Row rows[] = {
      {"backup running", true, false, "a backup is running; try again in a moment"},
      {"busy", false, true, "busy; try again in a moment"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // The inner block releases the lock before the commands run, as they take it themselves.
      // Both flags are written for each row, so the busy row also clears backup_running from the
      // row before.
      CoreLock state = lock_app_state(core());
      state->backup_running = row.backup;
      state->busy = row.busy;
    }
    EXPECT_EQ(level_of("r1"), CommandResult(unexpected(row.error)));
    EXPECT_EQ(set_level("r1", "none"), CommandResult(unexpected(row.error)));
  }
  // The arguments were valid, so only the guards can have kept set_notify_level from reaching the
  // relay.
  EXPECT_EQ(puts_, 0);
}

}  // namespace
}  // namespace nolvane::app
