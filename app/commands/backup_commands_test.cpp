// The backup commands and jobs over a store of P's first computer behind a
// client that never connects, with a temporary HOME whose Dropbox lists one
// personal folder.
#include "app/commands/backup_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "app/backup/backup_jobs.h"
#include "app/commands/account_commands.h"
#include "app/commands/account_jobs.h"
#include "app/commands/backup_places.h"
#include "app/loop/background_loop.h"
#include "app/report_hook.h"
#include "app/support/guards.h"
#include "app/testing/scoped_env.h"
#include "app/testing/shell_harness.h"
#include "core/backup/find.h"
#include "core/backup/folder.h"
#include "core/net/fixtures/scripted_relay.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/snapshot/test_snapshots.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"

namespace nolvane::app::commands {
namespace {

namespace fs = std::filesystem;
using app::testing::object_of;
using platform::DialogChoice;

// Sends commands through the shell by name, as the interface would, and looks at the state and
// store behind them. The store starts with one room and one message, so a backup has something to
// write.
class BackupCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dropbox_);
    // The Dropbox client lists its account folders in this file. Only a personal entry is written,
    // so asking for the business folder finds nothing.
    fs::create_directories(home_ / ".dropbox");
    std::ofstream(home_ / ".dropbox" / "info.json")
        << R"({"personal":{"path":")" << dropbox_.string() << R"("}})";
    core().device.reset();
    auto client =
        core::net::RelayClient::create(core::net::client_store_of(core::rooms::testing::open_store(
                                           shell_.dir, "a", core::snapshot::testing::kPerson + "/first-pc")),
                                       "http://127.0.0.1:9");
    // Creating the client opens no connection, so this succeeds although no relay listens at the
    // address.
    ASSERT_TRUE(client) << client.error().to_string();
    core().device.emplace(std::move(*client));
    // Comes after the client is in place, because store() reaches the store through core().device.
    core::snapshot::testing::add_room(store(), "r1", "One");
    core::snapshot::testing::add_message(store(),
                                         core::snapshot::testing::message("m1", "r1", 1000, "hello"));
  }

  // Gives the state without taking its lock, so use it only when no other thread can be changing
  // it, for example after a pass has been joined.
  CoreState& core() { return shell_.state->core()->state; }
  // Needs a device in the state. Tests that take the client away, or lend it to a pass, check that
  // it is back before they read the store again.
  core::store::Store& store() { return *core::net::store_of(*core().device, "the test").value(); }

  // The answer's JSON text, or "error: …".
  std::string call(std::string_view name, const json::Value& args = json::Object{}) {
    // Two layers are folded into one string: an empty outer result means that no answer came, and
    // the inner one holds either a value or an error. An object's text begins with '{', so tests
    // compare the first character as a short proof of success.
    auto result = shell_.call(name, args);
    if (!result) return "no answer";
    return *result ? result->value().text() : "error: " + result->error();
  }
  // For commands that are expected to succeed. A failure marks the test as failed but does not
  // stop it: the caller goes on with a null value.
  json::Value answer(std::string_view name, const json::Value& args = json::Object{}) {
    auto result = shell_.call(name, args);
    if (!result || !*result) {
      ADD_FAILURE() << name << ": " << (result ? result->error() : "no answer");
      return json::Value();
    }
    return (*result)->value();
  }

  // The order of these members matters. The shell holds a pointer to the clock, and both paths lie
  // in the shell's temporary folder, so each needs the ones before it. Destruction runs backwards,
  // which keeps the clock alive for as long as the shell.
  ManualClock clock_{1'700'000'000'000};
  app::testing::ShellHarness shell_{{}, AppStateOptions{.clock = &clock_}};
  fs::path home_ = shell_.dir.path() / "home";
  fs::path dropbox_ = shell_.dir.path() / "Dropbox";
  app::testing::ScopedEnv home_env_{"HOME", home_};
};

// Follows one backup through its whole life and reads the status at each stage: off, on with a
// finished pass, and off again.
TEST_F(BackupCommandsTest, TurnOnBackUpAndTurnOff) {
  // One own device together with a backup that is off is the one combination that raises the
  // warning.
  core().own_device_count = 1;
  json::Value status = answer("backup_status");
  EXPECT_EQ(status.find("on")->if_bool(), false);
  EXPECT_EQ(status.find("warning")->if_bool(), true);
  EXPECT_EQ(status.find("place"), nullptr);
  EXPECT_EQ(json::write(*status.find("dropboxFolders")),
            R"([{"kind":"personal","name":"Dropbox · Personal"}])");

  const json::Value on = answer("backup_turn_on", object_of({{"dropboxKind", "personal"}}));
  ASSERT_NE(on.find("key"), nullptr);
  const std::string key = *on.find("key")->if_string();
  // Eight groups of four characters joined by seven dashes: 8 * 4 + 7 = 39.
  EXPECT_EQ(key.size(), 39u) << key;
  EXPECT_EQ(std::count(key.begin(), key.end(), '-'), 7);
  EXPECT_EQ(on.find("settingError"), nullptr);  // offline: the key waits, unreported
  // With no connection nothing was sent, so the key must still be waiting in the state.
  EXPECT_TRUE(core().recovery_key_to_share);

  EXPECT_EQ(call("back_up_now"), "null");
  status = answer("backup_status");
  EXPECT_EQ(status.find("on")->if_bool(), true);
  EXPECT_EQ(*status.find("place")->if_string(), "Dropbox · Personal");
  EXPECT_EQ(*status.find("folderName")->if_string(), "Dropbox");
  EXPECT_TRUE(status.find("lastAt")->if_int64());
  EXPECT_GT(status.find("bytes")->if_unsigned().value_or(0), 0u);
  EXPECT_EQ(status.find("warning")->if_bool(), false);
  EXPECT_EQ(status.find("stop"), nullptr);
  // Turning on already creates the backup, and the pass writes into that same one, so the count
  // stays at one and does not grow to two.
  EXPECT_EQ(core::backup::find_backups(dropbox_).size(), 1u);

  EXPECT_EQ(call("backup_turn_off"), "null");
  status = answer("backup_status");
  EXPECT_EQ(status.find("on")->if_bool(), false);
  EXPECT_EQ(status.find("place"), nullptr);
  EXPECT_EQ(status.find("folderName"), nullptr);
  EXPECT_EQ(status.find("stop"), nullptr);
  // With the backup off, read_status does not look up the device's place, so the size keeps its 0
  // and the time stays null.
  EXPECT_EQ(status.find("bytes")->if_unsigned(), 0u);
  EXPECT_TRUE(status.find("lastAt")->is_null());
}

// The rows share one fixture and run in order. The last one turns the backup on and leaves it on,
// so it must stay last: the rows above it need the backup to be off.
TEST_F(BackupCommandsTest, RefusalsLeaveTheStateAsItWas) {
  struct Row {
    const char* name;
    std::function<void()> before;
    std::string command;
    json::Value args;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"null without a pick", [] {}, "backup_turn_on", object_of({{"dropboxKind", json::Value()}}),
       "choose a folder for the backup first"},
      {"empty without a pick", [] {}, "backup_turn_on", object_of({{"dropboxKind", ""}}),
       "choose a folder for the backup first"},
      {"a kind in capitals", [] {}, "backup_turn_on", object_of({{"dropboxKind", "Personal"}}),
       "unknown Dropbox account Personal"},
      {"no business folder", [] {}, "backup_turn_on", object_of({{"dropboxKind", "business"}}),
       "that Dropbox folder is no longer there"},
      {"back up while off", [] {}, "back_up_now", json::Object{}, "the backup is off"},
      {"already on",
       [&] { ASSERT_EQ(call("backup_turn_on", object_of({{"dropboxKind", "personal"}})).front(), '{'); },
       "backup_turn_on", object_of({{"dropboxKind", "personal"}}),
       "backup is already on; turn it off or make a new recovery key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    // Taken after the row's preparation, because turning the backup on there makes a key wait.
    // Only a change made by the refused command itself should fail the comparison.
    const auto waiting = core().recovery_key_to_share;
    EXPECT_EQ(call(row.command, row.args), "error: " + row.error);
    EXPECT_EQ(core().recovery_key_to_share, waiting);
  }
}

// The client stays in the state and only the flag is raised, so the refusals must come from the
// flag and not from a missing store.
TEST_F(BackupCommandsTest, CommandsFailAtOnceWhileAJobHasTheStore) {
  // With the backup on, back_up_now has no other reason to refuse, so the error it gives can only
  // be the running job.
  ASSERT_EQ(call("backup_turn_on", object_of({{"dropboxKind", "personal"}})).front(), '{');
  core().backup_running = true;
  for (const char* command : {"backup_status", "back_up_now", "backup_new_recovery_key", "backup_turn_off"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command), "error: " + std::string(kBackupRunning));
  }
  EXPECT_EQ(call("backup_turn_on", object_of({{"dropboxKind", "personal"}})),
            "error: " + std::string(kBackupRunning));
  core().backup_running = false;
}

// Holds a pass at its first step until released.
class HeldDisk final : public core::backup::BackupDisk {
 public:
  // Runs on the pass's thread. The first step announces itself and sleeps until release(); later
  // steps see held_ still set and return at once, so the rest of the pass runs freely.
  void reached(core::backup::PassStep) override {
    std::unique_lock lock(mutex_);
    if (held_) return;
    held_ = true;
    changed_.notify_all();
    // The condition is checked before sleeping and after each wake-up, so neither an early
    // release() nor a spurious wake-up does harm.
    changed_.wait(lock, [&] { return released_; });
  }
  // Runs on the test's thread. held_ is not lowered again, so a pass that arrived earlier lets
  // this return at once.
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    // Both sides wait on the same condition variable, each for its own flag, so everyone is woken
    // and checks for itself.
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(BackupCommandsTest, ASecondBackupIsRefusedAndTheFirstFinishes) {
  ASSERT_EQ(call("backup_turn_on", object_of({{"dropboxKind", "personal"}})).front(), '{');
  // Planted so that the last check can show that a pass that succeeds clears the failure told
  // before.
  core().reported_backup_error = "an old failure";
  HeldDisk disk;
  expected<void, std::string> first;
  // The thread writes first and uses disk by reference. Both are declared before it, and first is
  // read only after join(), which orders the write before the read.
  std::thread pass([&] { first = run_backup(shell_.state->core(), 5'000'000, disk); });
  // Without this wait the second backup could be asked for before the first one has raised its
  // flag, and might run in its place.
  disk.wait_held();
  EXPECT_EQ(call("back_up_now"), "error: " + std::string(kBackupRunning));
  // The command has its own check, so run_backup is also called directly to show that it refuses
  // by itself.
  EXPECT_EQ(run_backup(shell_.state->core(), 5'000'000).error(), kBackupRunning);
  disk.release();
  pass.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(core().backup_running);
  // The client goes back into the state when the pass ends; without it store() could not be used.
  EXPECT_TRUE(core().device);
  EXPECT_FALSE(core().reported_backup_error);
}

// Breaks the backup folder between two passes, then checks the error's full text, the returned
// client and the failure recorded for the status.
TEST_F(BackupCommandsTest, AFailedPassNamesItsCauseAndPutsTheStoreBack) {
  ASSERT_EQ(call("backup_turn_on", object_of({{"dropboxKind", "personal"}})).front(), '{');
  const auto place = core::backup::backup_place(store());
  ASSERT_TRUE(place && *place);
  fs::remove_all(core::backup::pieces_folder(**place));
  // A plain file in the folder's place stops the pass for any user. Withdrawn permissions would
  // not stop a test run as root.
  std::ofstream(core::backup::pieces_folder(**place)) << "not a folder";
  const std::string text = call("back_up_now");
  EXPECT_EQ(text, "error: the backup could not be written: the pieces folder of the backup folder " +
                      core::backup::path_text(**place) + " is gone");
  EXPECT_FALSE(core().backup_running);
  // Must hold before the status is asked for, because that command reads the store.
  ASSERT_TRUE(core().device);
  const json::Value status = answer("backup_status");
  // The stop comes from the store, so the failed pass has recorded its failure there and not only
  // returned it.
  ASSERT_NE(status.find("stop"), nullptr);
}

TEST_F(BackupCommandsTest, AnUnsharedKeySurvivesReopeningTheStore) {
  // The backup is off here: a recovery key can be made without turning it on.
  const json::Value made = answer("backup_new_recovery_key");
  ASSERT_NE(made.find("key"), nullptr);
  EXPECT_EQ(made.find("settingError"), nullptr);
  const auto waiting = core().recovery_key_to_share;
  // Stops the test if no key waits, since two empty values would compare equal further down.
  ASSERT_TRUE(waiting);
  // A restart: the state forgets, the store is opened again.
  core().recovery_key_to_share.reset();
  // The same client is taken out and given back. replace_device_client is then the step that must
  // load the waiting key, as the state's own copy has just been cleared.
  auto client = std::move(core().device);
  replace_device_client(core(), std::move(client));
  EXPECT_EQ(core().recovery_key_to_share, waiting);
  // Offline, sharing does nothing and keeps it.
  EXPECT_EQ(share_recovery_key(shell_.state->core(), ShareBy::Command).kind, ShareOutcome::Kind::Nothing);
  EXPECT_EQ(core().recovery_key_to_share, waiting);
}

// A relay out of reach is an outage, told by the banner: the key waits for
// the next connect, and the dead connection is not lent again meanwhile.
TEST_F(BackupCommandsTest, AnUnreachableRelayIsNoSharingFailure) {
  ASSERT_TRUE(answer("backup_new_recovery_key").find("key"));
  // Claims a connection that does not exist, so that sharing really tries to send and runs into
  // the missing relay.
  core().connection_up = true;  // the relay at port 9 is not there
  EXPECT_EQ(share_recovery_key(shell_.state->core(), ShareBy::Command).kind, ShareOutcome::Kind::Nothing);
  // The attempt itself has to lower the flag. If it stayed up, the next call would use the dead
  // connection again.
  EXPECT_FALSE(core().connection_up);
  EXPECT_FALSE(core().reported_share_error);
  EXPECT_TRUE(core().recovery_key_to_share);
  EXPECT_FALSE(core().backup_running);
  // Sharing borrows the client for its request, so the marks of a running job must be gone and the
  // client back afterwards.
  EXPECT_FALSE(core().busy);
  ASSERT_TRUE(core().device);
}

// A relay that refuses the key's setting is a real failure: told once for
// the same text, with the connection kept and the key waiting, by either
// sender.
TEST(ShareRefused, ARefusalIsToldOnceAndTheKeyWaits) {
  // Each sender gets its own relay, store and shell. With shared ones, the failure told to the
  // first sender would already count as told for the second.
  for (const ShareBy by : {ShareBy::Loop, ShareBy::Command}) {
    SCOPED_TRACE(by == ShareBy::Loop ? "from the loop" : "from a command");
    core::net::scripted::FakeRelay::Script script;
    script.on_request = [](const json::Value& request) -> std::vector<core::net::scripted::Reply> {
      // The reply repeats the request's id, so the client can match the refusal to the request
      // that is waiting for it.
      const std::uint64_t id = *request.find("id")->if_unsigned();
      return {core::net::scripted::text(R"({"t":"re","id":)" + std::to_string(id) +
                                        R"(,"err":"settings are full"})")};
    };
    core::net::scripted::FakeRelay relay(std::move(script));
    core::store::testing::TempDir dir;
    testing::ShellHarness shell;
    auto client = core::net::RelayClient::create(core::net::client_store_of(core::rooms::testing::open_store(
                                                     dir, "device", std::string(32, 'a') + "/desk")),
                                                 relay.address());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->connect());
    // Filler bytes: the test only checks that the same ones are still waiting at the end.
    const Bytes key(48, 0x42);
    {
      // The block releases the lock before sharing begins, since share_recovery_key is given the
      // core and not the lock.
      CoreLock state = lock_app_state(*shell.state->core());
      state->device.emplace(std::move(*client));
      state->connection_up = true;
      state->recovery_key_to_share = key;
    }
    const ShareOutcome first = share_recovery_key(shell.state->core(), by);
    EXPECT_EQ(first.kind, ShareOutcome::Kind::Failed);
    EXPECT_TRUE(first.text.starts_with("the recovery key could not be shared with your other devices: "))
        << first.text;
    // The relay's own words must reach the user behind the fixed opening.
    EXPECT_NE(first.text.find("settings are full"), std::string::npos) << first.text;
    // The relay refuses again with the same text, so this time there is nothing new to tell.
    EXPECT_EQ(share_recovery_key(shell.state->core(), by).kind, ShareOutcome::Kind::Nothing);
    CoreLock state = lock_app_state(*shell.state->core());
    // A refusal is an answer, so the connection counts as up, unlike after a relay that could not
    // be reached.
    EXPECT_TRUE(state->connection_up);
    EXPECT_EQ(state->recovery_key_to_share, key);
    EXPECT_FALSE(state->busy);
    EXPECT_TRUE(state->device);
  }
}

// The key is stored before it is kept for sharing: a store that cannot keep
// it still gives the key, with the failure beside it.
TEST_F(BackupCommandsTest, AKeyThatCannotBeKeptForSharingIsStillGiven) {
  // The trigger makes SQLite abort just the insert of the setting that keeps a key for sharing.
  // Other settings are still written, so the backup turns on and the key is stored as usual.
  core::store::testing::exec(store().connection(),
                             "CREATE TRIGGER no_unshared BEFORE INSERT ON local_settings WHEN NEW.name = "
                             "'backup.key_unshared' BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
  std::vector<std::string> keys;
  // The order matters: the first command turns the backup on, and the second then replaces its
  // key.
  for (const auto& [command, args] : {std::pair{"backup_turn_on", object_of({{"dropboxKind", "personal"}})},
                                      std::pair{"backup_new_recovery_key", json::Value(json::Object{})}}) {
    SCOPED_TRACE(command);
    const json::Value made = answer(command, args);
    ASSERT_NE(made.find("key"), nullptr);
    keys.push_back(*made.find("key")->if_string());
    // Offline, sharing reports Nothing, so shared_result passes the keep failure on. A share that
    // failed would have shown its own text here.
    ASSERT_NE(made.find("settingError"), nullptr);
    EXPECT_EQ(*made.find("settingError")->if_string(),
              "the new recovery key could not be kept for sharing: store: the disk is full");
    // This run still shares it.
    EXPECT_TRUE(core().recovery_key_to_share);
    EXPECT_TRUE(core::backup::backup_is_on(store()).value());
  }
  // The second command made a new key and did not hand out the first one again.
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(BackupCommandsTest, ADriveRootAndAnUnreadableDropbox) {
  // A drive root has no name of its own.
  shell_.dialogs.queue(DialogChoice{false, {"/"}});
  const json::Value root = answer("backup_pick_folder");
  ASSERT_NE(root.find("folderName"), nullptr);
  // The path "/" has an empty file name, so the answer falls back to a plain word.
  EXPECT_EQ(*root.find("folderName")->if_string(), "folder");
  // The state keeps the real path; the word "folder" is only what is shown.
  EXPECT_EQ(core().picked_backup_folder, fs::path("/"));

  // An unreadable Dropbox lists no folder, says why, and turning on there fails with it.
  std::ofstream(home_ / ".dropbox" / "info.json") << "{";
  const json::Value status = answer("backup_status");
  EXPECT_TRUE(status.find("dropboxFolders")->if_array()->empty());
  ASSERT_NE(status.find("dropboxError"), nullptr);
  const std::string why = *status.find("dropboxError")->if_string();
  EXPECT_FALSE(why.empty());
  // The pick of "/" is still waiting, so this also shows that a Dropbox kind does not fall back to
  // the pick when its folder cannot be read.
  EXPECT_EQ(call("backup_turn_on", object_of({{"dropboxKind", "personal"}})), "error: " + why);
  EXPECT_FALSE(core::backup::backup_is_on(store()).value());
}

// Runs each kind of dialog answer through agent_pick_folder first, then follows one pick through
// backup_pick_folder into backup_turn_on.
TEST_F(BackupCommandsTest, PickingFolders) {
  const fs::path folder = shell_.dir.path() / "a folder";
  fs::create_directories(folder);
  struct Row {
    const char* name;
    // An empty value stands for a dialog that closed without giving any answer, which is an error
    // and not a cancel.
    std::optional<DialogChoice> answer;
    std::string agent;  // agent_pick_folder's answer
  };
  // The file URI writes the space as %20 and must come back as the same path as the plain row. The
  // byte 0xff cannot occur in UTF-8, so the last row's name is refused.
  const std::vector<Row> rows = {
      {"a path", DialogChoice{false, {folder.string()}}, json::write(json::Value(folder.string()))},
      {"a file URI", DialogChoice{false, {"file://" + (shell_.dir.path() / "a%20folder").string()}},
       json::write(json::Value(folder.string()))},
      {"another URI", DialogChoice{false, {"https://example.org/x"}},
       "error: the chosen folder could not be used: "},
      {"cancelled", DialogChoice{true, {}}, "null"},
      {"no answer", std::nullopt, "error: the folder picker closed unexpectedly"},
      {"not UTF-8", DialogChoice{false, {(shell_.dir.path() / "bad\xff").string()}},
       "error: " + std::string(kNotPlainText)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    shell_.dialogs.queue(row.answer);
    const std::string got = call("agent_pick_folder");
    // An expected text that ends in ": " is only an opening, because the cause after it is worded
    // elsewhere. Other rows must match in full.
    if (row.agent.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(row.agent)) << got;
    } else {
      EXPECT_EQ(got, row.agent);
    }
  }

  shell_.dialogs.queue(DialogChoice{false, {folder.string()}});
  EXPECT_EQ(call("backup_pick_folder"), R"({"folderName":"a folder","sameDisk":true})");
  shell_.dialogs.queue(DialogChoice{true, {}});
  EXPECT_EQ(call("backup_pick_folder"), "error: no folder was chosen");
  shell_.dialogs.queue(DialogChoice{false, {(shell_.dir.path() / "bad\xff").string()}});
  EXPECT_EQ(call("backup_pick_folder"), "error: " + std::string(kNotPlainText));
  EXPECT_EQ(core().picked_backup_folder, folder);  // the earlier pick stays

  // A null kind counts as none, so the folder picked above is used.
  const json::Value on = answer("backup_turn_on", object_of({{"dropboxKind", json::Value()}}));
  EXPECT_NE(on.find("key"), nullptr);
  // The pick is used up: turning the backup on again later needs a new one.
  EXPECT_FALSE(core().picked_backup_folder);
  EXPECT_EQ(core::backup::find_backups(folder).size(), 1u);
  // No Dropbox place has this path, so the status shows the picked folder and not a Dropbox label.
  EXPECT_EQ(*answer("backup_status").find("place")->if_string(), "a folder");
}

// The place in the first loop names no known folder, yet the error is about the name, so the name
// must have been checked first.
TEST(BackupNameTest, BadNamesAreRefusedBeforeThePlace) {
  // A bare state is enough: nothing here needs a store or a client.
  CoreState state;
  // Empty names, dot names and names with either slash are refused, and so is ".." inside a longer
  // name such as "a..b".
  for (const char* name : {"", ".", "..", "a..b", "a/b", "a\\b", "/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(check_backup_name(state, "dropbox:nowhere", name).error(),
              "that backup was not named correctly");
  }
  EXPECT_EQ(check_backup_name(state, "picked", "pc-0123456789ab").error(),
            "choose a folder to restore from first");
  state.picked_restore_folder = "/x";
  // The path is put together from the pick, the backup root and the name. "picked" is the same id
  // that restore_pick_folder gives its place.
  EXPECT_EQ(check_backup_name(state, "picked", "pc").value(), fs::path("/x/nolvane-backup/pc"));
}

// The loop's backup step on a clock the test moves, with the head's time
// set by hand.
class BackupUpkeepTest : public BackupCommandsTest {
 protected:
  // The base set-up comes first, as turning the backup on needs its store and its Dropbox folder.
  void SetUp() override {
    BackupCommandsTest::SetUp();
    // Collects what the background steps report, so that tests can count the reports. The mutex
    // lets a report arrive from another thread.
    hook::set_report_error([this](std::string_view text) {
      std::lock_guard lock(reports_mutex_);
      reports_.emplace_back(text);
    });
    ASSERT_EQ(call("backup_turn_on", object_of({{"dropboxKind", "personal"}})).front(), '{');
    // Looked up once, since the tests built on this leave the backup on in the same folder.
    place_ = **core::backup::backup_place(store());
  }
  // The hook points at this fixture, so it must be gone before the fixture is destroyed.
  void TearDown() override { hook::set_report_error(nullptr); }

  void set_head_time(std::int64_t ms) {
    // File times count on the file system's own clock, whose starting point may differ from Unix
    // time, so the value is converted and not just copied.
    const auto at = std::chrono::file_clock::from_sys(
        std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
    fs::last_write_time(core::backup::backup_head_path(place_), at);
  }
  // Runs the step at `ms`; true when it started a pass.
  bool upkeep_at(std::int64_t ms) {
    clock_.set_ms(ms);
    // The attempt time tells a started pass from a skipped one, whether the pass succeeds or
    // fails. Each call needs a new time: two passes at the same millisecond would look like none.
    const auto before = core().last_backup_attempt_at;
    backup_upkeep(*shell_.handle);
    return core().last_backup_attempt_at != before;
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(reports_mutex_);
    return reports_;
  }

  // The same moment at which the fixture's clock starts.
  static constexpr std::int64_t kHead = 1'700'000'000'000;
  static constexpr std::int64_t kMinute = 60'000;
  fs::path place_;
  std::mutex reports_mutex_;
  std::vector<std::string> reports_;
};

// Goes through the schedule in three parts: nothing new to back up, a new message, and a pass that
// keeps failing until its folder is repaired.
TEST_F(BackupUpkeepTest, PassesComeWhenDueAndBackOffAfterFailures) {
  set_head_time(kHead);
  // Nothing newer than the head: no pass, however long.
  EXPECT_FALSE(upkeep_at(kHead + 10 * 60 * kMinute));
  EXPECT_FALSE(upkeep_at(kHead + 20 * 60 * kMinute));

  // A newer message: due 5 minutes after the head's time, not before.
  core::snapshot::testing::add_message(store(),
                                       core::snapshot::testing::message("m2", "r1", kHead + 1, "new"));
  set_head_time(kHead);
  // Five minutes are 300,000 ms: at 299,999 ms after the head nothing runs, and at 300,000 ms the
  // pass does.
  EXPECT_FALSE(upkeep_at(kHead + 5 * kMinute - 1));
  EXPECT_TRUE(upkeep_at(kHead + 5 * kMinute));
  EXPECT_TRUE(reports().empty());
  // The pass wrote a head later than every message: nothing is due.
  EXPECT_FALSE(upkeep_at(kHead + 2 * 60 * kMinute));

  // A pass that fails is told once and tried again 5, 10, 20, 40, 60, 60
  // minutes apart.
  const std::int64_t start = core::backup::backup_head_time(place_).value() + 60 * kMinute;
  core::snapshot::testing::add_message(
      store(), core::snapshot::testing::message("m3", "r1", start - kMinute, "newer"));
  fs::remove_all(core::backup::pieces_folder(place_));
  std::ofstream(core::backup::pieces_folder(place_)) << "in the way";
  std::vector<std::int64_t> attempts;
  // Asks once a minute, as a loop would, and notes the minute of each attempt counted from the
  // start.
  for (std::int64_t t = start; t <= start + 250 * kMinute; t += kMinute) {
    if (upkeep_at(t)) attempts.push_back((t - start) / kMinute);
  }
  // Each entry adds the next wait: 0, then +5 = 5, +10 = 15, +20 = 35, +40 = 75, +60 = 135 and +60
  // = 195. Doubling 40 would give 80, but the wait stops growing at 60. The following attempt, at
  // 255, lies past the loop's end at 250.
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{0, 5, 15, 35, 75, 135, 195}));
  // Seven attempts failed for the same reason, but the user is told once.
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_TRUE(reports()[0].starts_with("the backup could not be written: ")) << reports()[0];

  // With the folder back, the next attempt succeeds and the stop clears.
  fs::remove(core::backup::pieces_folder(place_));
  fs::create_directories(core::backup::pieces_folder(place_));
  // 195 + 60 = 255, so this is the first minute at which the next attempt is due.
  EXPECT_TRUE(upkeep_at(start + 255 * kMinute));
  EXPECT_EQ(core().backup_failures, 0u);
  EXPECT_FALSE(core().reported_backup_error);
  EXPECT_EQ(answer("backup_status").find("stop"), nullptr);
  // Success adds no report of its own.
  EXPECT_EQ(reports().size(), 1u);
}
TEST_F(BackupUpkeepTest, KeptFilesComeBackOnceEvenOffline) {
  // Stands for a restore that has brought the messages back and still has files to fetch from this
  // backup.
  core().restored_backup_folder = place_;
  ASSERT_FALSE(core().connection_up);
  finish_restore_files(*shell_.handle);
  EXPECT_FALSE(core().restored_backup_folder);
  // No message in this store has a file, so nothing can be missing, and the interface is told once
  // to refresh.
  EXPECT_EQ(shell_.events.payloads("changed").size(), 1u);
  finish_restore_files(*shell_.handle);  // nothing left to bring back
  // The folder was cleared by the first call, so the second does nothing and the count stays at
  // one.
  EXPECT_EQ(shell_.events.payloads("changed").size(), 1u);
  EXPECT_TRUE(reports().empty());
}

TEST_F(BackupUpkeepTest, KeptFilesMissingFromTheBackupAreToldTogether) {
  for (const std::string ref : {"ref1", "ref2"}) {
    // Added after the backup was made in SetUp, so the backup has no content for these files.
    core::snapshot::testing::add_message(store(),
                                         core::snapshot::testing::message("m-" + ref, "r1", 3000, "file"));
    ASSERT_TRUE(core::store::add_message_file(
        store(), "m-" + ref,
        {core::records::FileIn{ref + ".bin", 10, "application/octet-stream", ref, std::string(64, '0'),
                               std::string(64, '0')}}));
  }
  core().restored_backup_folder = place_;
  finish_restore_files(*shell_.handle);
  // Two missing files give one report, joined by a semicolon, and not one report each.
  EXPECT_EQ(reports(),
            std::vector<std::string>{"some files are not in the backup: the file ref1.bin in r1 is not "
                                     "in the backup; the file ref2.bin in r1 is not in the backup"});
  EXPECT_TRUE(shell_.events.payloads("changed").empty());
  // Cleared although files are missing, so the same report does not come back with each later
  // step.
  EXPECT_FALSE(core().restored_backup_folder);
}

TEST_F(BackupUpkeepTest, ThinningRunsOnceADayFromTheLastStartAndOnlyConnected) {
  clock_.set_ms(kHead);
  // The first call is made offline and must leave no start time. Otherwise the day's wait would
  // begin without any thinning done.
  thinning_upkeep(*shell_.handle);
  EXPECT_FALSE(core().last_thinning_at);  // offline: not yet
  core().connection_up = true;
  // A day is 24 * 60 * 60 * 1000 = 86,400,000 ms. One millisecond short of it the old start
  // stands, and at exactly a day a new start is recorded. One millisecond later the wait already
  // counts from that new start.
  for (const auto& [at, expected] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{kHead, kHead},
                                                          {kHead + 86'400'000 - 1, kHead},
                                                          {kHead + 86'400'000, kHead + 86'400'000},
                                                          {kHead + 86'400'000 + 1, kHead + 86'400'000}}) {
    SCOPED_TRACE(at);
    clock_.set_ms(at);
    thinning_upkeep(*shell_.handle);
    EXPECT_EQ(core().last_thinning_at, expected);
  }
  // Nothing was thinned: no "changed".
  EXPECT_TRUE(shell_.events.payloads("changed").empty());
  EXPECT_TRUE(reports().empty());
}

TEST_F(BackupUpkeepTest, TheLoopTellsNoOutageAsASharingFailure) {
  ASSERT_TRUE(core().recovery_key_to_share);  // offline since the backup was turned on
  share_recovery_key(*shell_.handle);
  EXPECT_TRUE(reports().empty());
  // Each failed attempt lowers the flag, so it is raised again for every round. Repeated outages
  // must stay as silent as the first.
  for (int i = 0; i < 3; ++i) {
    core().connection_up = true;  // the relay at port 9 is not there
    share_recovery_key(*shell_.handle);
    EXPECT_FALSE(core().connection_up);
  }
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(core().recovery_key_to_share);
}

TEST_F(BackupCommandsTest, RestorePlacesListDropboxAndThePick) {
  // The Dropbox folder is listed but holds no backup yet, so the answer is false.
  EXPECT_EQ(call("start_over_check"), "false");
  EXPECT_EQ(call("restore_list"),
            R"({"places":[{"id":"dropbox:personal","name":"Dropbox · Personal","backups":[]}]})");
  ASSERT_EQ(call("backup_turn_on", object_of({{"dropboxKind", "personal"}})).front(), '{');
  // Turning the backup on has already written one that can be found, with no separate pass.
  EXPECT_EQ(call("start_over_check"), "true");
  json::Value list = answer("restore_list");
  const json::Value& backups = *list.find("places")->if_array()->front().find("backups");
  ASSERT_EQ(backups.if_array()->size(), 1u);
  // The device's name is the part after the slash in the identity the store was opened with.
  EXPECT_EQ(*backups.if_array()->front().find("deviceName")->if_string(), "first-pc");

  const fs::path picked = shell_.dir.path() / "picked";
  fs::create_directories(picked);
  shell_.dialogs.queue(DialogChoice{false, {picked.string()}});
  EXPECT_EQ(call("restore_pick_folder"), R"({"id":"picked","name":"picked","backups":[]})");
  shell_.dialogs.queue(DialogChoice{true, {}});
  EXPECT_EQ(call("restore_pick_folder"), "error: no folder was chosen");
  // The cancelled dialog returned before the state was touched, so the earlier pick is still
  // there.
  EXPECT_EQ(core().picked_restore_folder, picked);

  // A Dropbox that cannot be read: the list still shows the pick, the check fails.
  std::ofstream(home_ / ".dropbox" / "info.json") << "{";
  list = answer("restore_list");
  EXPECT_TRUE(list.find("places")->if_array()->empty());
  ASSERT_NE(list.find("dropboxError"), nullptr);
  EXPECT_EQ(*list.find("picked")->find("id")->if_string(), "picked");
  EXPECT_EQ(call("start_over_check"), "error: " + *list.find("dropboxError")->if_string());
  EXPECT_NE(answer("backup_status").find("dropboxError"), nullptr);
}

// Pins the order in which the two account commands refuse: a running job, then a running backup,
// then a missing login, then a login without a person. The rows that break two rules at once show
// which one speaks first.
TEST_F(BackupCommandsTest, AccountJobGuardsInOrder) {
  const std::string key = "0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ";
  const json::Value restore_args =
      object_of({{"key", key}, {"place", "dropbox:personal"}, {"folderName", "pc"}});
  struct Row {
    const char* name;
    // Brings the state into the row's condition, starting from a fresh waiting login.
    std::function<void(CoreState&)> set;
    std::string start_over;
    std::string restore;
  };
  const std::vector<Row> rows = {
      {"a job runs", [](CoreState& s) { s.account_job_running = true; }, std::string(kStartOverJobRefusal),
       std::string(kLinkJobRefusal)},
      {"a backup runs", [](CoreState& s) { s.backup_running = true; }, std::string(kBackupRunning),
       std::string(kBackupRunning)},
      {"no login", [](CoreState& s) { s.waiting_login.reset(); },
       "no login is waiting to be started over; log in first",
       "no login is waiting to be restored; log in first"},
      {"no person", [](CoreState& s) { s.waiting_login->person.clear(); }, "the login did not name a person",
       "the login did not name a person"},
      // Two at once: the earlier guard speaks.
      {"a job and a backup run",
       [](CoreState& s) {
         s.account_job_running = true;
         s.backup_running = true;
       },
       std::string(kStartOverJobRefusal), std::string(kLinkJobRefusal)},
      {"a job runs without a login",
       [](CoreState& s) {
         s.account_job_running = true;
         s.waiting_login.reset();
       },
       std::string(kStartOverJobRefusal), std::string(kLinkJobRefusal)},
      {"a backup runs without a login",
       [](CoreState& s) {
         s.backup_running = true;
         s.waiting_login.reset();
       },
       std::string(kBackupRunning), std::string(kBackupRunning)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set anew for each row, since some rows remove the login or clear its person.
    core().waiting_login = WaitingLogin{core::snapshot::testing::kPerson, core::login::SecretText("session")};
    row.set(core());
    EXPECT_EQ(call("start_over"), "error: " + row.start_over);
    EXPECT_EQ(call("restore_from_backup", restore_args), "error: " + row.restore);
    // The guards come before the backup's name.
    EXPECT_EQ(call("restore_from_backup",
                   object_of({{"key", key}, {"place", "dropbox:personal"}, {"folderName", ".."}})),
              "error: " + row.restore);
    // A refused command must not have begun to write the profile.
    EXPECT_FALSE(fs::exists(shell_.state->profile() / "app.json"));
    core().account_job_running = false;
    core().backup_running = false;
  }
  // The key is read before any guard.
  core().account_job_running = true;
  // Dropping the last character leaves 31 of the 32. A job is marked as running, yet the error is
  // about the key.
  EXPECT_EQ(
      call("restore_from_backup",
           object_of({{"key", key.substr(0, key.size() - 1)}, {"place", "picked"}, {"folderName", "pc"}})),
      "error: not a recovery key: a recovery key is 32 characters, but this one has 31");
  core().account_job_running = false;

  // A bad name or an empty pick fails before "app.json" is touched.
  core().waiting_login = WaitingLogin{core::snapshot::testing::kPerson, core::login::SecretText("session")};
  // The guards all pass here, so the later checks speak: the name first, then the missing pick,
  // then a well-formed name for which no backup folder exists.
  for (const auto& [place, name, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"dropbox:personal", "..", "that backup was not named correctly"},
           {"picked", "pc", "choose a folder to restore from first"},
           {"dropbox:personal", "pc", "that backup folder is gone; choose it again"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call("restore_from_backup", object_of({{"key", key}, {"place", place}, {"folderName", name}})),
              "error: " + error);
    EXPECT_FALSE(fs::exists(shell_.state->profile() / "app.json"));
  }
}

// Both commands run against a store that belongs to someone other than the waiting login, and must
// leave its identity and contents alone.
TEST_F(BackupCommandsTest, AStoreOfAnotherPersonIsRefusedAndKeptAsItWas) {
  // The profile's own store, which a failed job opens again, set up for P.
  core().device.reset();
  reopen_device_store(*shell_.state, core(), core().server);
  ASSERT_TRUE(core().device);
  const std::string identity = core::snapshot::testing::kPerson + "/first-pc";
  ASSERT_TRUE(core::store::set_identity(store(), identity));
  core::snapshot::testing::add_room(store(), "r1", "One");
  // Gives the restore an existing folder to name, so that it gets past the folder check and
  // reaches the comparison of persons.
  fs::create_directories(dropbox_ / core::backup::kBackupRoot / "pc");
  const std::string key = "0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ";
  for (const auto& [command, args] : std::vector<std::pair<std::string, json::Value>>{
           {"start_over", json::Object{}},
           {"restore_from_backup",
            object_of({{"key", key}, {"place", "dropbox:personal"}, {"folderName", "pc"}})}}) {
    SCOPED_TRACE(command);
    // Differs from the person named in the store's identity, while the rest of the request is
    // acceptable.
    core().waiting_login = WaitingLogin{"someone-else", core::login::SecretText("session")};
    EXPECT_EQ(call(command, args), "error: this computer is already set up for a different person");
    EXPECT_FALSE(core().account_job_running);
    // The login is kept, so the user need not log in again after the refusal.
    EXPECT_TRUE(core().waiting_login);
    ASSERT_TRUE(core().device);
    EXPECT_EQ(core::store::own_identity_text(store()).value(), std::optional<std::string>(identity));
    // The one room added above is still there, so nothing was emptied before the refusal.
    EXPECT_EQ(core::store::testing::count(store().connection(), "SELECT count(*) FROM rooms"), 1);
  }
}

TEST_F(BackupCommandsTest, StartOverRefusesAStoreInUseBeforeAnyRequest) {
  // The login names the person the fixture's store belongs to, so it is not refused as a different
  // person.
  core().waiting_login = WaitingLogin{core::snapshot::testing::kPerson, core::login::SecretText("session")};
  // The relay at port 9 is not there: a request would fail otherwise.
  EXPECT_EQ(call("start_over"),
            "error: refused: this store is not empty; finish the restore or start with an empty store");
  // The refusal comes after the job has begun, so the running mark must be taken down again, or
  // later account commands would be refused.
  EXPECT_FALSE(core().account_job_running);
  EXPECT_TRUE(core().waiting_login);
  EXPECT_TRUE(core().device);  // the profile's store, opened again
  EXPECT_FALSE(core().connection_up);
}

}  // namespace
}  // namespace nolvane::app::commands
