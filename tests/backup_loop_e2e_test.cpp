// The folder backup run by the background loop against a real nolvane-relay:
// the devices of ThreeDevices, each moved into a test shell whose profile
// holds its store as the program keeps it, back up into a Dropbox folder
// that a temporary HOME names. Cycles run one by one while a ManualClock is
// moved, so nothing waits for the loop's sleep or for minutes of backup time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/backup/backup_jobs.h"
#include "app/loop/background_loop.h"
#include "app/settings_file.h"
#include "app/store_key.h"
#include "app/support/guards.h"
#include "app/test_support.h"
#include "app/testing/scoped_env.h"
#include "app/testing/shell_harness.h"
#include "app/testing/stepped_loop.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "core/backup/disk.h"
#include "core/backup/find.h"
#include "core/backup/folder.h"
#include "core/backup/recovery_key.h"
#include "core/net/store_adapter.h"
#include "core/store/test_support.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace std::chrono_literals;
using app::testing::object_of;
namespace fs = std::filesystem;

constexpr std::int64_t kBackupMinute = 60'000;

// Holds the first pass that reaches a step until released.
class HeldPassDisk final : public core::backup::BackupDisk {
 public:
  void reached(core::backup::PassStep) override {
    std::unique_lock lock(mutex_);
    if (held_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_; });
  }
  bool held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// One computer of the program: its shell and its loop.
struct BackupComputer {
  std::unique_ptr<app::testing::ShellHarness> shell;
  std::unique_ptr<app::BackgroundLoop> loop;

  app::SharedCore& core() { return *shell->state->core(); }
  // The answer's JSON text, or "error: …".
  std::string call(std::string_view name, const json::Value& args = json::Object{}) {
    auto result = shell->call(name, args, std::chrono::seconds(60));
    if (!result) return "no answer";
    return *result ? (*result)->text() : "error: " + result->error();
  }
  json::Value answer(std::string_view name, const json::Value& args = json::Object{}) {
    const std::string text = call(name, args);
    auto parsed = json::parse(text);
    if (!parsed) {
      ADD_FAILURE() << name << ": " << text;
      return json::Value();
    }
    return std::move(*parsed);
  }
  // Dispatches without waiting.
  std::future<app::CommandResult> start(std::string_view name) {
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    auto answer = promise->get_future();
    app::dispatch(*shell->handle, name, json::Object{},
                  [promise](app::CommandResult result) { promise->set_value(std::move(result)); });
    return answer;
  }
  // Runs `look` on the store under the lock.
  template <typename Look>
  auto with_store(Look&& look) {
    app::CoreLock lock = app::lock_app_state(core());
    return look(*core::net::store_of(*lock->device, "the test").value());
  }
  std::int64_t count(std::string_view sql, core::store::Params params = {}) {
    return with_store([&](core::store::Store& store) {
      return core::store::testing::count(store.connection(), sql, params);
    });
  }
  std::optional<std::int64_t> last_attempt() { return app::lock_app_state(core())->last_backup_attempt_at; }
  std::string head_key() {
    return with_store([](core::store::Store& store) {
      auto state = core::backup::read_backup_state(store);
      if (!state || !*state) return std::string();
      const crypto::SecretBytes& key = (*state)->head_key;
      return std::string(reinterpret_cast<const char*>(key.data()), key.size());
    });
  }
  std::string backup_key_hex() {
    return with_store([](core::store::Store& store) {
      auto key = core::backup::read_backup_key(store);
      return key && *key ? hex_encode((*key)->view()) : std::string();
    });
  }
  fs::path place() {
    return with_store([](core::store::Store& store) { return **core::backup::backup_place(store); });
  }
};

class BackupLoopLive : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_ms(*read_clock_ms());
    fs::create_directories(home() / ".dropbox");
    fs::create_directories(dropbox());
    std::ofstream(home() / ".dropbox" / "info.json")
        << R"({"personal":{"path":")" << dropbox().string() << R"("}})";
    home_env_.emplace("HOME", home());
  }

  fs::path home() const { return td_.folder() / "home"; }
  fs::path dropbox() const { return td_.folder() / "Dropbox"; }

  app::AppStateOptions state_options() { return app::AppStateOptions{.clock = &clock_}; }
  std::unique_ptr<app::BackgroundLoop> new_loop(app::testing::ShellHarness& shell) {
    app::LoopOptions o = app::testing::stepped_loop_options(clock_);
    o.random = [](std::span<std::uint8_t>) { return false; };
    o.steps.backup_upkeep = [this](app::AppHandle& app) {
      if (held_) {
        app::backup_upkeep_on(app, *held_);
      } else {
        app::backup_upkeep(app);
      }
    };
    return std::make_unique<app::BackgroundLoop>(*shell.handle, std::move(o));
  }

  // The member's store moves into a profile of its own as "store.db" and is
  // opened there as at start-up, with the store key in the credential store;
  // the member keeps no client.
  BackupComputer open_as_app(Member& m, std::string_view name,
                             std::optional<std::string> server = std::nullopt) {
    const fs::path from = m.store().path();
    m.client.reset();
    const fs::path profile = td_.folder() / ("app-" + std::string(name));
    fs::create_directories(profile);
    for (const char* end : {"", "-wal", "-shm"}) {
      const fs::path file = from.string() + end;
      if (fs::exists(file)) fs::rename(file, (profile / "store.db").string() + end);
    }
    if (!app::set_server_setting(profile, server.value_or(td_.server())))
      throw std::runtime_error("app.json");
    BackupComputer c;
    // Without the key in the credential store the first start leaves the store closed.
    c.shell = std::make_unique<app::testing::ShellHarness>(profile, state_options());
    if (!app::save_store_key(c.shell->secrets, crypto::SecretBytes(Bytes(32, 0x42))))
      throw std::runtime_error("the store key");
    c.shell->restart(state_options());
    if (!c.core().state.device) throw std::runtime_error("the store: " + *c.core().state.store_closed_reason);
    c.loop = new_loop(*c.shell);
    return c;
  }

  // A1 owns the kitchen, with B1 in it.
  void kitchen_with_b1() {
    publish_key_packages(td_.b1_, 2);
    td_.open_room(td_.a1_, kRoom, "Kitchen");
    td_.add(td_.a1_, kRoom, {&td_.b1_});
    td_.pass_until({&td_.a1_, &td_.b1_}, [&] { return td_.joined(td_.b1_, kRoom); }, "B1 joins");
  }
  // Cycles without moving the clock until the post of B1 is read.
  void cycle_until_read(BackupComputer& c, std::string_view text) {
    cycle_until(c, "SELECT count(*) FROM messages WHERE text = ?1", {text}, text);
  }
  // Cycles without moving the clock until the query counts one row.
  void cycle_until(BackupComputer& c, std::string_view sql, core::store::Params params,
                   std::string_view what) {
    for (int round = 0; round < 50; ++round) {
      c.loop->cycle();
      if (c.count(sql, params) == 1) return;
      std::this_thread::sleep_for(100ms);  // the notice travels in real time
    }
    throw std::runtime_error("A1 did not read " + std::string(what));
  }
  void move_to(std::int64_t ms) {
    const std::int64_t now = *read_clock_ms(clock_);
    ASSERT_GE(ms, now);
    clock_.advance(std::chrono::milliseconds(ms - now));
  }
  // A1 connected, with the backup on in the Dropbox folder: its head is
  // written at once.
  BackupComputer a1_backing_up() {
    BackupComputer a1 = open_as_app(td_.a1_, "a1");
    a1.loop->cycle();
    if (!app::lock_app_state(a1.core())->connection_up) throw std::runtime_error("A1 did not connect");
    if (!a1.call("backup_turn_on", object_of({{"dropboxKind", "personal"}})).starts_with("{\"key\""))
      throw std::runtime_error("the backup did not turn on");
    return a1;
  }

  ThreeDevices td_;
  ManualClock clock_;
  std::optional<app::testing::ScopedEnv> home_env_;
  app::testing::ReportedErrors reported_;
  HeldPassDisk* held_ = nullptr;
};

TEST_F(BackupLoopLive, OneComputerTurnsTheBackupOnAndTheOtherFollowsWithTheSettings) {
  BackupComputer a1 = open_as_app(td_.a1_, "a1");
  BackupComputer a2 = open_as_app(td_.a2_, "a2");
  BackupComputer b1 = open_as_app(td_.b1_, "b1");
  for (BackupComputer* c : {&a1, &a2, &b1}) c->loop->cycle();

  json::Value status = a1.answer("backup_status");
  EXPECT_EQ(status.find("on")->if_bool(), false);
  EXPECT_EQ(status.find("place"), nullptr);
  EXPECT_EQ(json::write(*status.find("dropboxFolders")),
            R"([{"kind":"personal","name":"Dropbox · Personal"}])");
  // The warning is for a person with one computer, once `devices` counted them.
  EXPECT_EQ(status.find("warning")->if_bool(), false);
  for (const auto& [c, who, warning] :
       {std::tuple{&b1, "B with one computer", true}, std::tuple{&a1, "A with two", false}}) {
    SCOPED_TRACE(who);
    ASSERT_FALSE(c->call("devices").starts_with("error")) << c->call("devices");
    EXPECT_EQ(c->answer("backup_status").find("warning")->if_bool(), warning);
  }

  const json::Value on = a1.answer("backup_turn_on", object_of({{"dropboxKind", "personal"}}));
  ASSERT_NE(on.find("key"), nullptr) << json::write(on);
  const std::string key = *on.find("key")->if_string();
  EXPECT_EQ(key.size(), 39u);
  EXPECT_EQ(std::count(key.begin(), key.end(), '-'), 7) << key;
  EXPECT_EQ(on.find("settingError"), nullptr) << json::write(on);
  // Shared at once: nothing waits, in the state or in the store.
  EXPECT_FALSE(app::lock_app_state(a1.core())->recovery_key_to_share);
  EXPECT_FALSE(a1.with_store([](core::store::Store& s) {
    return core::backup::local_setting_text(s, app::commands::kUnsharedKeySetting).value();
  }));

  // Turning on wrote the first head.
  status = a1.answer("backup_status");
  EXPECT_EQ(status.find("on")->if_bool(), true);
  EXPECT_EQ(*status.find("place")->if_string(), "Dropbox · Personal");
  EXPECT_TRUE(status.find("lastAt")->if_int64());
  EXPECT_GT(status.find("bytes")->if_unsigned().value_or(0), 0u);
  EXPECT_EQ(status.find("warning")->if_bool(), false);
  EXPECT_EQ(status.find("stop"), nullptr);
  EXPECT_EQ(core::backup::find_backups(dropbox()).size(), 1u);

  // A2 reads the key with the settings and backs up into a folder it picks.
  ASSERT_EQ(a2.call("sync"), "null");
  const fs::path picked = td_.folder() / "a2 backups";
  fs::create_directories(picked);
  a2.shell->dialogs.queue(platform::DialogChoice{false, {picked.string()}});
  EXPECT_EQ(a2.call("backup_pick_folder"), R"({"folderName":"a2 backups","sameDisk":true})");
  EXPECT_EQ(a2.call("backup_turn_on", object_of({{"dropboxKind", json::Value()}})), "{}");
  EXPECT_FALSE(app::lock_app_state(a2.core())->recovery_key_to_share);
  EXPECT_FALSE(a2.with_store([](core::store::Store& s) {
    return core::backup::local_setting_text(s, app::commands::kUnsharedKeySetting).value();
  }));
  a2.loop->cycle();
  EXPECT_EQ(core::backup::find_backups(picked).size(), 1u);
  EXPECT_EQ(core::backup::find_backups(dropbox()).size(), 1u);
  EXPECT_EQ(*a2.answer("backup_status").find("place")->if_string(), "a2 backups");
  // Both heads are sealed under the one key of the account.
  EXPECT_FALSE(a1.head_key().empty());
  EXPECT_EQ(a2.head_key(), a1.head_key());
  EXPECT_EQ(a1.head_key(), a1.backup_key_hex());
  // Alone with the backup on, B has no warning.
  ASSERT_TRUE(b1.call("backup_turn_on", object_of({{"dropboxKind", "personal"}})).starts_with("{\"key\""));
  EXPECT_EQ(b1.answer("backup_status").find("warning")->if_bool(), false);
  EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
}

TEST_F(BackupLoopLive, APassComesFiveMinutesAfterTheLastWhenSomethingIsNewAndHoldsTheStore) {
  kitchen_with_b1();
  BackupComputer a1 = a1_backing_up();
  const std::int64_t first = core::backup::backup_head_time(a1.place()).value();

  // A new message: no pass before five minutes after the head's time, one at five.
  td_.post(td_.b1_, kRoom, "one");
  cycle_until_read(a1, "one");
  EXPECT_FALSE(a1.last_attempt());
  move_to(first + 5 * kBackupMinute - 1);
  a1.loop->cycle();
  EXPECT_FALSE(a1.last_attempt());
  const std::size_t changed = a1.shell->events.payloads("changed").size();
  move_to(first + 5 * kBackupMinute);
  a1.loop->cycle();
  EXPECT_EQ(a1.last_attempt(), first + 5 * kBackupMinute);
  EXPECT_EQ(a1.shell->events.payloads("changed").size(), changed + 1);

  // Nothing new: no pass in an hour.
  for (int i = 1; i <= 12; ++i) {
    move_to(first + (5 + 5 * i) * kBackupMinute);
    a1.loop->cycle();
  }
  EXPECT_EQ(a1.last_attempt(), first + 5 * kBackupMinute);
  const auto before = a1.answer("backup_status").find("lastAt")->if_int64();

  // The loop's next pass holds the store: a second backup is refused,
  // reading commands wait and answer after it.
  HeldPassDisk held;
  held_ = &held;
  td_.post(td_.b1_, kRoom, "two");
  std::thread looping([&] {
    for (int round = 0; round < 50 && !held.held(); ++round) {
      a1.loop->cycle();
      std::this_thread::sleep_for(100ms);
    }
  });
  if (!held.wait_held(10s)) {
    held.release();
    looping.join();
    FAIL() << "the loop's pass did not come";
  }
  EXPECT_EQ(a1.call("back_up_now"), "error: " + std::string(app::commands::kBackupRunning));
  EXPECT_EQ(a1.call("backup_status"), "error: " + std::string(app::commands::kBackupRunning));
  auto status = a1.start("status");
  auto rooms = a1.start("rooms");
  EXPECT_EQ(status.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(rooms.wait_for(0ms), std::future_status::timeout);
  held.release();
  looping.join();
  ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(rooms.wait_for(20s), std::future_status::ready);
  const app::CommandResult status_answer = status.get();
  EXPECT_TRUE(status_answer) << status_answer.error();
  const app::CommandResult rooms_answer = rooms.get();
  ASSERT_TRUE(rooms_answer) << rooms_answer.error();
  EXPECT_NE((*rooms_answer).text().find("\"kitchen\""), std::string::npos) << (*rooms_answer).text();
  // The held pass finished and wrote a newer head.
  EXPECT_FALSE(app::lock_app_state(a1.core())->backup_running);
  const json::Value after = a1.answer("backup_status");
  EXPECT_EQ(after.find("stop"), nullptr);
  EXPECT_GT(after.find("lastAt")->if_int64().value_or(0), before.value_or(0));
  EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
}

// A reaction changes a row that the pieces hold already: a pass is due for
// it at the loop's next turn, though no message is newer.
TEST_F(BackupLoopLive, AReactionMakesAPassDueAtTheNextTurn) {
  kitchen_with_b1();
  BackupComputer a1 = a1_backing_up();
  const std::int64_t first = core::backup::backup_head_time(a1.place()).value();
  const std::string one = td_.post(td_.b1_, kRoom, "one");
  cycle_until_read(a1, "one");
  move_to(first + 5 * kBackupMinute);
  a1.loop->cycle();
  ASSERT_EQ(a1.last_attempt(), first + 5 * kBackupMinute);

  td_.queue(td_.b1_, kRoom,
            core::records::MessageContent{core::records::MessageContent::React{"x1", one, "+1"}});
  td_.pass(td_.b1_);
  cycle_until(a1, "SELECT count(*) FROM reactions WHERE message_id = ?1", {one}, "the reaction");
  const char* kMarked = "SELECT count(*) FROM local_settings WHERE name = 'backup.rows_moved'";
  ASSERT_EQ(a1.count(kMarked), 1);
  move_to(first + 10 * kBackupMinute - 1);
  a1.loop->cycle();
  EXPECT_EQ(a1.last_attempt(), first + 5 * kBackupMinute);
  move_to(first + 10 * kBackupMinute);
  a1.loop->cycle();
  EXPECT_EQ(a1.last_attempt(), first + 10 * kBackupMinute);
  EXPECT_EQ(a1.count(kMarked), 0);
  EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
}

TEST_F(BackupLoopLive, ABrokenBackupIsToldOnceAndTriedLessAndLessOftenUntilItWorks) {
  kitchen_with_b1();
  BackupComputer a1 = a1_backing_up();
  const fs::path place = a1.place();
  td_.post(td_.b1_, kRoom, "one");
  cycle_until_read(a1, "one");

  fs::remove_all(core::backup::pieces_folder(place));
  std::ofstream(core::backup::pieces_folder(place)) << "in the way";
  ASSERT_FALSE(a1.last_attempt());
  const std::int64_t start = core::backup::backup_head_time(place).value() + 5 * kBackupMinute;
  std::vector<std::int64_t> attempts;
  for (std::int64_t minute = 0; minute <= 200; ++minute) {
    const auto before = a1.last_attempt();
    move_to(start + minute * kBackupMinute);
    a1.loop->cycle();
    if (a1.last_attempt() != before) attempts.push_back(minute);
  }
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{0, 5, 15, 35, 75, 135, 195}));
  EXPECT_EQ(reported_.texts(),
            std::vector<std::string>{"the backup could not be written: the pieces folder of "
                                     "the backup folder " +
                                     core::backup::path_text(place) + " is gone"});
  EXPECT_NE(a1.answer("backup_status").find("stop"), nullptr);

  // With the folder back, the next attempt succeeds and the stop clears.
  fs::remove(core::backup::pieces_folder(place));
  fs::create_directories(core::backup::pieces_folder(place));
  move_to(start + 254 * kBackupMinute);
  a1.loop->cycle();
  EXPECT_EQ(a1.last_attempt(), start + 195 * kBackupMinute);
  move_to(start + 255 * kBackupMinute);
  a1.loop->cycle();
  EXPECT_EQ(a1.last_attempt(), start + 255 * kBackupMinute);
  EXPECT_EQ(a1.answer("backup_status").find("stop"), nullptr);
  EXPECT_EQ(app::lock_app_state(a1.core())->backup_failures, 0u);
  EXPECT_EQ(reported_.texts().size(), 1u);
}

TEST_F(BackupLoopLive, AKeyMadeOfflineIsSharedAfterARestartAndTheOtherComputerReseals) {
  std::atomic<int> stripped = 0;  // outlives the proxy's rule
  RewriteProxy proxy(td_.relay().port());
  BackupComputer a1 = open_as_app(td_.a1_, "a1", proxy.address());
  BackupComputer a2 = open_as_app(td_.a2_, "a2");
  a1.loop->cycle();
  a2.loop->cycle();
  // The relay's first answer to putSetting comes without its version: the
  // key waits, and the loop sends it again.
  proxy.set_rule([&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    const json::Value* op = request.find("t");
    if (!op || !op->if_string() || *op->if_string() != "putSetting" || !answer.find("ok") || stripped++ > 0)
      return std::nullopt;
    json::Value changed = answer;
    for (json::Member& m : *changed.if_object()) {
      if (m.key == "ok") m.value = json::Object{};
    }
    return json::write(changed);
  });
  const json::Value on = a1.answer("backup_turn_on", object_of({{"dropboxKind", "personal"}}));
  ASSERT_NE(on.find("key"), nullptr) << json::write(on);
  ASSERT_NE(on.find("settingError"), nullptr) << json::write(on);
  EXPECT_EQ(
      *on.find("settingError")->if_string(),
      "the recovery key could not be shared with your other devices: the server sent something unexpected: "
      "putSetting answered without a version");
  EXPECT_TRUE(app::lock_app_state(a1.core())->recovery_key_to_share);
  a1.loop->cycle();
  EXPECT_FALSE(app::lock_app_state(a1.core())->recovery_key_to_share);
  EXPECT_EQ(stripped.load(), 2);
  proxy.set_rule(nullptr);
  ASSERT_EQ(a2.call("sync"), "null");
  ASSERT_EQ(a2.call("backup_turn_on", object_of({{"dropboxKind", "personal"}})), "{}");
  a2.loop->cycle();
  const std::string old_key = a2.backup_key_hex();
  ASSERT_EQ(a2.head_key(), old_key);

  td_.relay().kill_hard();
  std::this_thread::sleep_for(200ms);  // the proxy drops A1's connection
  a1.loop->cycle();
  const json::Value made = a1.answer("backup_new_recovery_key");
  ASSERT_NE(made.find("key"), nullptr) << json::write(made);
  const std::string new_key = a1.backup_key_hex();
  ASSERT_NE(new_key, old_key);

  // The program ends and starts again, offline.
  a1.loop.reset();
  a1.shell->restart(state_options());
  a1.loop = new_loop(*a1.shell);
  EXPECT_TRUE(app::lock_app_state(a1.core())->recovery_key_to_share);
  a1.loop->cycle();
  EXPECT_TRUE(app::lock_app_state(a1.core())->recovery_key_to_share);

  const auto key_puts = [&] {
    std::size_t n = 0;
    for (const json::Value& request : proxy.requests_of("putSetting")) {
      const json::Value* name = request.find("name");
      n += name && name->if_string() && *name->if_string() == core::backup::kBackupKeySetting;
    }
    return n;
  };
  const std::size_t puts = key_puts();
  ASSERT_TRUE(td_.relay().restart());
  for (int round = 0; round < 20 && app::lock_app_state(a1.core())->recovery_key_to_share; ++round) {
    clock_.advance(60s);
    a1.loop->cycle();
  }
  EXPECT_FALSE(app::lock_app_state(a1.core())->recovery_key_to_share);
  EXPECT_FALSE(a1.with_store([](core::store::Store& s) {
    return core::backup::local_setting_text(s, app::commands::kUnsharedKeySetting).value();
  }));
  clock_.advance(60s);
  a1.loop->cycle();
  EXPECT_EQ(key_puts(), puts + 1);

  // A2's loop reads the new key and seals its head under it.
  for (int round = 0; round < 30 && a2.head_key() != new_key; ++round) {
    clock_.advance(60s);
    a2.loop->cycle();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(a2.backup_key_hex(), new_key);
  EXPECT_EQ(a2.head_key(), new_key);
  EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
}

}  // namespace
}  // namespace nolvane::e2e
