// Restoring and starting over through the commands against a real
// nolvane-relay: A1 of ThreeDevices backs up into a Dropbox folder that a
// temporary HOME names; a new computer of A logs in (through the relay's
// test provider, or with A's session put in as its waiting login) and
// restores from that backup or starts the account over, some through a
// proxy that cuts or rewrites the relay's answers. The old computers and
// B1 then see the start over as the relay tells them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "app/backup/backup_jobs.h"
#include "app/commands/account_jobs.h"
#include "app/loop/background_loop.h"
#include "app/settings_file.h"
#include "app/test_support.h"
#include "app/testing/scoped_env.h"
#include "app/testing/shell_harness.h"
#include "app/testing/stepped_loop.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "core/backup/folder.h"
#include "core/backup/passes.h"
#include "core/backup/recovery_key.h"
#include "core/files/keep_times.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/identity_lookup.h"
#include "core/ops/room_files.h"
#include "core/records/ids.h"
#include "core/snapshot/test_snapshots.h"
#include "core/store/identity.h"
#include "core/store/kept_files.h"
#include "core/store/messages.h"
#include "core/store/rooms.h"
#include "core/store/test_support.h"
#include "crypto/random.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/stand_in_opener.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using app::testing::object_of;
namespace fs = std::filesystem;

class BackupCommandsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / ".dropbox");
    fs::create_directories(dropbox());
    std::ofstream(home() / ".dropbox" / "info.json")
        << R"({"personal":{"path":")" << dropbox().string() << R"("}})";
    home_env_.emplace("HOME", home());
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path dropbox() const { return dir_.path() / "Dropbox"; }

  // A new computer of A at the login's link screen.
  std::unique_ptr<app::testing::ShellHarness> new_computer(std::string_view name,
                                                           std::optional<std::string> server = std::nullopt) {
    const fs::path profile = dir_.path() / std::string(name);
    if (!app::set_server_setting(profile, server.value_or(td_.server())))
      throw std::runtime_error("app.json");
    auto shell = std::make_unique<app::testing::ShellHarness>(profile);
    auto lock = app::lock_app_state(*shell->state->core());
    lock->waiting_login =
        app::WaitingLogin{td_.a1_.person_id(), core::login::SecretText(td_.a1_.person.session)};
    return shell;
  }
  // A new computer of A that logs in through the relay's test provider as
  // a person would, and lands at the link screen.
  std::unique_ptr<app::testing::ShellHarness> logged_in_computer(std::string_view name) {
    const fs::path profile = dir_.path() / std::string(name);
    if (!app::set_server_setting(profile, td_.server())) throw std::runtime_error("app.json");
    auto shell = std::make_unique<app::testing::ShellHarness>(profile);
    shell->handle = std::make_unique<app::AppHandle>(
        app::AppHandle{*shell->state,
                       {shell->window, shell->notifier, shell->dialogs, opener_, shell->events},
                       shell->pools,
                       "1.4.2",
                       app::detect_picture_kind});
    opener_.set_email("ann@example.org");
    if (call(*shell, "login", object_of({{"provider", "google"}})) != "null")
      throw std::runtime_error("A's login");
    return shell;
  }
  static std::string stage_of(app::testing::ShellHarness& shell) {
    auto status = json::parse(call(shell, "status"));
    if (!status || !status->find("stage")) return "no stage";
    return *status->find("stage")->if_string();
  }
  static std::string call(app::testing::ShellHarness& shell, std::string_view name,
                          const json::Value& args = json::Object{}) {
    auto result = shell.call(name, args, std::chrono::seconds(60));
    if (!result) return "no answer";
    return *result ? (*result)->text() : "error: " + result->error();
  }
  static core::store::Store& store_of(app::testing::ShellHarness& shell) {
    return *core::net::store_of(*shell.state->core()->state.device, "the test").value();
  }

  core::store::testing::TempDir dir_;
  std::optional<app::testing::ScopedEnv> home_env_;
  StandInOpener opener_;  // outlives the computers that open pages with it
  ThreeDevices td_;
};

TEST_F(BackupCommandsLive, ANewComputerRestoresFromTheBackupAndRejoins) {
  publish_key_packages(td_.a2_, 2);
  publish_key_packages(td_.b1_, 2);
  td_.open_room(td_.a1_, kRoom, "Kitchen");
  td_.add(td_.a1_, kRoom, {&td_.b1_});
  td_.pass_until({&td_.a1_, &td_.b1_}, [&] { return td_.joined(td_.b1_, kRoom); }, "B1 joins");
  td_.post(td_.a1_, kRoom, "before the backup");
  // A room only A is in.
  td_.open_room(td_.a1_, kGarden, "Garden");
  // A1 keeps the file it sent: the upload leaves the sealed copy in place.
  const Bytes kept_bytes = crypto::random_bytes_or_throw(40'000, "file");
  write_file(dir_.path() / "notes.bin", kept_bytes);
  auto in = core::net::upload_room_file(*td_.a1_.client, kRoom, dir_.path() / "notes.bin", "notes.bin",
                                        "application/octet-stream");
  ASSERT_TRUE(in) << in.error().to_string();
  const std::string with_file = td_.post(td_.a1_, kRoom, "the notes", std::nullopt, {*in});

  auto on = core::backup::enable_folder_backup(td_.a1_.store(), dropbox(), now_of(td_.a1_));
  ASSERT_TRUE(on) << on.error().to_string();
  ASSERT_TRUE(on->recovery_key);
  ASSERT_TRUE(core::backup::write_backup(td_.a1_.store(), now_of(td_.a1_)));
  // A2 backs up into a folder of its own, which the Dropbox list leaves out.
  const fs::path a2_folder = dir_.path() / "a2 backups";
  fs::create_directories(a2_folder);
  auto a2_on = core::backup::enable_folder_backup(td_.a2_.store(), a2_folder, now_of(td_.a2_));
  ASSERT_TRUE(a2_on) << a2_on.error().to_string();
  ASSERT_TRUE(core::backup::write_backup(td_.a2_.store(), now_of(td_.a2_)));
  // As typed: lower case, without hyphens.
  std::string typed;
  for (char c : *on->recovery_key) {
    if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }

  auto a3 = logged_in_computer("a3");
  EXPECT_EQ(stage_of(*a3), "link");
  EXPECT_EQ(call(*a3, "start_over_check"), "true");
  const auto list = json::parse(call(*a3, "restore_list"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->find("places")->if_array()->size(), 1u) << json::write(*list);
  const json::Value& dropbox_place = list->find("places")->if_array()->front();
  EXPECT_EQ(*dropbox_place.find("name")->if_string(), "Dropbox · Personal");
  ASSERT_EQ(dropbox_place.find("backups")->if_array()->size(), 1u) << json::write(*list);
  const json::Value& listed = dropbox_place.find("backups")->if_array()->front();
  EXPECT_EQ(*listed.find("folderName")->if_string(), on->folder_name);
  // Named without the folder's suffix.
  EXPECT_EQ(*listed.find("deviceName")->if_string(), "desk") << on->folder_name;
  EXPECT_TRUE(on->folder_name.starts_with("desk-")) << on->folder_name;
  a3->dialogs.queue(platform::DialogChoice{false, {a2_folder.string()}});
  const auto picked = json::parse(call(*a3, "restore_pick_folder"));
  ASSERT_TRUE(picked && picked->find("backups"));
  ASSERT_EQ(picked->find("backups")->if_array()->size(), 1u) << json::write(*picked);
  EXPECT_EQ(*picked->find("backups")->if_array()->front().find("folderName")->if_string(),
            a2_on->folder_name);

  // A wrong key changes nothing and leaves the link screen usable.
  std::string wrong = typed;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const json::Value wrong_args =
      object_of({{"key", wrong}, {"place", "dropbox:personal"}, {"folderName", on->folder_name}});
  EXPECT_EQ(call(*a3, "restore_from_backup", wrong_args),
            "error: this recovery key does not open this backup");
  EXPECT_TRUE(app::set_restore_unfinished_read(a3->state->profile()).value_or(false));
  EXPECT_TRUE(a3->state->core()->state.waiting_login);
  EXPECT_FALSE(a3->state->core()->state.account_job_running);
  EXPECT_EQ(stage_of(*a3), "link");

  const json::Value args =
      object_of({{"key", typed}, {"place", "dropbox:personal"}, {"folderName", on->folder_name}});
  const std::size_t changed_before = a3->events.payloads("changed").size();
  ASSERT_EQ(call(*a3, "restore_from_backup", args), "null");
  EXPECT_EQ(a3->events.payloads("changed").size(), changed_before + 1);
  EXPECT_FALSE(app::set_restore_unfinished_read(a3->state->profile()).value_or(true));
  {
    const app::CoreState& state = a3->state->core()->state;
    EXPECT_FALSE(state.waiting_login);
    EXPECT_TRUE(state.connection_up);
    EXPECT_TRUE(state.device_published);
    EXPECT_EQ(state.restored_backup_folder, dropbox() / "nolvane-backup" / on->folder_name);
  }
  EXPECT_EQ(stage_of(*a3), "ready");
  const std::string rooms = call(*a3, "rooms");
  EXPECT_NE(rooms.find("\"Kitchen\""), std::string::npos) << rooms;
  const std::string messages = call(*a3, "messages", object_of({{"room", std::string(kRoom)}}));
  EXPECT_NE(messages.find("before the backup"), std::string::npos) << messages;
  EXPECT_NE(messages.find("notes.bin"), std::string::npos) << messages;

  // B1's next pass takes A3 back in; A3 then reads B1's next post.
  td_.passes({&td_.b1_});
  td_.post(td_.b1_, kRoom, "after the restore");
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(call(*a3, "sync"), "null");
    td_.passes({&td_.b1_});
    if (call(*a3, "messages", object_of({{"room", std::string(kRoom)}})).find("after the restore") !=
        std::string::npos)
      break;
  }
  EXPECT_NE(call(*a3, "messages", object_of({{"room", std::string(kRoom)}})).find("after the restore"),
            std::string::npos);
  // B1 took A3 back into the kitchen: B's own post does not confirm it.
  EXPECT_EQ(confirmed_in_rooms(call(*a3, "rooms"), kRoom), false);
  // A1 takes A3 back into A's own garden, which is A3's at once.
  for (int i = 0; i < 10 && confirmed_in_rooms(call(*a3, "rooms"), kGarden) != true; ++i) {
    td_.passes({&td_.a1_});
    ASSERT_EQ(call(*a3, "sync"), "null");
  }
  EXPECT_EQ(confirmed_in_rooms(call(*a3, "rooms"), kGarden), true);

  // Online, a new recovery key reaches the relay at once and A1 reads it.
  const std::string made = call(*a3, "backup_new_recovery_key");
  EXPECT_EQ(made.find("settingError"), std::string::npos) << made;
  EXPECT_FALSE(a3->state->core()->state.recovery_key_to_share);
  EXPECT_FALSE(core::backup::local_setting_text(store_of(*a3), app::commands::kUnsharedKeySetting).value());
  const auto new_key = core::backup::read_backup_key(store_of(*a3)).value();
  ASSERT_TRUE(new_key);
  const Bytes wanted(new_key->view().begin(), new_key->view().end());
  td_.pass_until(
      {&td_.a1_},
      [&] {
        const auto read = core::backup::read_backup_key(td_.a1_.store()).value();
        return read && Bytes(read->view().begin(), read->view().end()) == wanted;
      },
      "A1 reads the new backup key");

  // With the relay stopped, A3's loop brings the kept file back from the
  // backup in its next cycle (A3's syncs may have fetched a copy from the
  // relay: it is removed first); the file then opens from it.
  const std::string kept_ref = core::store::message_files(store_of(*a3), with_file).value().at(0).file_ref;
  const fs::path kept_copy = core::files::kept_file_path(store_of(*a3), kRoom, kept_ref).value();
  fs::remove(kept_copy);
  td_.relay().kill_hard();
  ManualClock clock(*read_clock_ms());
  app::BackgroundLoop loop(*a3->handle, app::testing::stepped_loop_options(clock));
  loop.cycle();
  EXPECT_FALSE(a3->state->core()->state.restored_backup_folder);
  EXPECT_TRUE(fs::is_regular_file(kept_copy));
  EXPECT_TRUE(std::holds_alternative<core::store::KeepState::Kept>(
      core::store::file_keep_state(store_of(*a3), kRoom, kept_ref).value().value));
  a3->dialogs.queue(platform::DialogChoice{false, {(dir_.path() / "saved.bin").string()}});
  EXPECT_EQ(
      call(*a3, "save_file", object_of({{"room", std::string(kRoom)}, {"message", with_file}, {"index", 0}})),
      "\"saved\"");
  EXPECT_EQ(read_file(dir_.path() / "saved.bin"), kept_bytes);
  EXPECT_EQ(app::read_app_settings(a3->state->profile()).value().find("restoreUnfinished"), nullptr);
}

// A wrong recovery key leaves this computer's identity in its store; a
// person who forgot the key can still start the account over.
TEST_F(BackupCommandsLive, AComputerWhoseRecoveryKeyWasWrongCanStillStartOver) {
  td_.open_room(td_.a1_, kRoom, "Kitchen");
  auto on = core::backup::enable_folder_backup(td_.a1_.store(), dropbox(), now_of(td_.a1_));
  ASSERT_TRUE(on && on->recovery_key);
  ASSERT_TRUE(core::backup::write_backup(td_.a1_.store(), now_of(td_.a1_)));
  std::string wrong = *on->recovery_key;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  auto a3 = new_computer("a3");
  ASSERT_EQ(call(*a3, "restore_from_backup",
                 object_of({{"key", wrong}, {"place", "dropbox:personal"}, {"folderName", on->folder_name}})),
            "error: this recovery key does not open this backup");
  const auto identity = core::store::own_identity_text(store_of(*a3)).value();
  ASSERT_TRUE(identity) << "the failed restore stored this computer's identity";
  ASSERT_EQ(call(*a3, "start_over"), "null");
  EXPECT_EQ(stage_of(*a3), "ready");
  EXPECT_EQ(core::store::own_identity_text(store_of(*a3)).value(), identity);
  EXPECT_FALSE(app::set_restore_unfinished_read(a3->state->profile()).value_or(true));
}

TEST_F(BackupCommandsLive, ARestoreCutAfterTheKeyWasAdoptedFinishesWhenRunAgain) {
  // Three rooms of A1 and a backup of three pieces, the second damaged.
  for (const auto& [room, name] : {std::pair{kRoom, "Kitchen"}, {kGarden, "Garden"}, {kPorch, "Porch"}}) {
    td_.open_room(td_.a1_, room, name);
  }
  auto on = core::backup::enable_folder_backup(td_.a1_.store(), dropbox(), now_of(td_.a1_));
  ASSERT_TRUE(on && on->recovery_key);
  for (const char* text : {"one", "two", "three"}) {
    td_.post(td_.a1_, kRoom, text);
    ASSERT_TRUE(core::backup::write_backup(td_.a1_.store(), now_of(td_.a1_)));
  }
  const fs::path pieces = core::backup::pieces_folder(on->folder);
  ASSERT_TRUE(fs::is_regular_file(pieces / "00000003"));
  std::ofstream(pieces / "00000002", std::ios::binary | std::ios::trunc) << "damaged";

  // The proxy cuts the connection at the first rejoin, then answers the
  // rejoins of the rooms named with the refusals given.
  std::mutex rule_mutex;
  bool cut = false;
  std::map<std::string, std::string> refusals;
  RewriteProxy proxy(td_.relay().port());
  proxy.set_rule([&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    const json::Value* op = request.find("t");
    const json::Value* room = request.find("room");
    if (op == nullptr || op->if_string() == nullptr || *op->if_string() != "rejoin" || room == nullptr)
      return std::nullopt;
    std::lock_guard lock(rule_mutex);
    if (!cut) {
      cut = true;
      return std::string();
    }
    const auto refusal = refusals.find(std::string(*room->if_string()));
    if (refusal == refusals.end()) return std::nullopt;
    json::Value refused;
    refused.set("t", "re");
    refused.set("id", *answer.find("id"));
    refused.set("err", refusal->second);
    return json::write(refused);
  });
  auto a3 = new_computer("a3", proxy.address());
  const json::Value args =
      object_of({{"key", *on->recovery_key}, {"place", "dropbox:personal"}, {"folderName", on->folder_name}});
  const auto still_waiting = [&] {
    const app::CoreState& state = a3->state->core()->state;
    EXPECT_TRUE(state.waiting_login);
    EXPECT_FALSE(state.device_published);
    EXPECT_FALSE(state.account_job_running);
    EXPECT_TRUE(app::set_restore_unfinished_read(a3->state->profile()).value_or(false));
  };

  const std::string first = call(*a3, "restore_from_backup", args);
  EXPECT_EQ(first, "error: the server closed the connection: the connection ended");
  EXPECT_EQ(proxy.requests_of("rejoin").size(), 1u);
  still_waiting();
  // The account key was taken over before the cut.
  EXPECT_EQ(core::store::account_public_key(store_of(*a3)).value(),
            core::store::account_public_key(td_.a1_.store()).value());
  // Pieces were applied: the restore must be finished, not started over.
  EXPECT_EQ(call(*a3, "start_over"),
            "error: refused: this store is not empty; finish the restore or start with an empty store");
  still_waiting();

  {
    std::lock_guard lock(rule_mutex);
    refusals = {{std::string(kGarden), "you may not come back"}};
  }
  const std::string refused = call(*a3, "restore_from_backup", args);
  EXPECT_EQ(refused,
            "error: the server refused: the room refused the rejoin for garden: you may not come back");
  still_waiting();

  {
    std::lock_guard lock(rule_mutex);
    refusals = {{std::string(kGarden), "this room was deleted by its owner"},
                {std::string(kPorch), "not a member of this room"}};
  }
  const std::size_t rejoins = proxy.requests_of("rejoin").size();
  ASSERT_EQ(call(*a3, "restore_from_backup", args), "null");
  EXPECT_EQ(proxy.requests_of("rejoin").size(), rejoins + 3);
  EXPECT_FALSE(app::set_restore_unfinished_read(a3->state->profile()).value_or(true));
  EXPECT_TRUE(a3->state->core()->state.device_published);
  EXPECT_TRUE(core::store::is_room_deleted(store_of(*a3), kGarden).value());
  EXPECT_FALSE(core::store::is_room_deleted(store_of(*a3), kPorch).value());
  std::vector<std::string> problems;
  for (const auto& error : queued<core::net::event::Error>(a3->state->core()->state.device->events()))
    problems.push_back(error.text);
  EXPECT_EQ(problems, (std::vector<std::string>{"piece 2 did not open: the backup head is damaged: the piece "
                                                "00000002 is not a whole number of sealed pieces",
                                                "rejoin for porch was refused: not a member of this room"}));
  // The loop's next cycle tells each problem and keeps the connection.
  {
    app::testing::ReportedErrors reported;
    ManualClock clock(*read_clock_ms());
    app::BackgroundLoop loop(*a3->handle, app::testing::stepped_loop_options(clock));
    loop.cycle();
    EXPECT_EQ(reported.texts(), problems);
    EXPECT_TRUE(a3->state->core()->state.connection_up);
    EXPECT_TRUE(a3->events.payloads("connection").empty());
  }
  // Pieces 1 and 3 hold "one" and "three"; each once after three runs.
  for (const auto& [text, n] : {std::pair{"one", 1}, {"two", 0}, {"three", 1}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(
        core::store::testing::count(store_of(*a3).connection(),
                                    "SELECT count(*) FROM messages WHERE text = ?1", {std::string(text)}),
        n);
  }
}

// A restore cut after it read the pieces (at its first rejoin), run again
// once a newer increment holds an edit of a message the first run put in:
// the edit comes up to date, and the finished restore keeps no notes of its
// rows.
TEST_F(BackupCommandsLive, ARestoreCutAfterItsPiecesBringsALaterEditWhenRunAgain) {
  td_.open_room(td_.a1_, kRoom, "Kitchen");
  const std::string message = td_.post(td_.a1_, kRoom, "as first written");
  auto on = core::backup::enable_folder_backup(td_.a1_.store(), dropbox(), now_of(td_.a1_));
  ASSERT_TRUE(on && on->recovery_key);
  ASSERT_TRUE(core::backup::write_backup(td_.a1_.store(), now_of(td_.a1_)));

  std::atomic<bool> cut = false;
  RewriteProxy proxy(td_.relay().port());
  proxy.set_rule([&](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    const json::Value* op = request.find("t");
    if (op == nullptr || op->if_string() == nullptr || *op->if_string() != "rejoin") return std::nullopt;
    if (cut.exchange(true)) return std::nullopt;
    return std::string();
  });
  auto a3 = new_computer("a3", proxy.address());
  const json::Value args =
      object_of({{"key", *on->recovery_key}, {"place", "dropbox:personal"}, {"folderName", on->folder_name}});
  ASSERT_EQ(call(*a3, "restore_from_backup", args),
            "error: the server closed the connection: the connection ended");
  const auto count_in_a3 = [&](std::string_view sql, core::store::Params params = {}) {
    return core::store::testing::count(store_of(*a3).connection(), sql, params);
  };
  const std::string_view kText = "SELECT count(*) FROM messages WHERE id = ?1 AND text = ?2";
  ASSERT_EQ(count_in_a3(kText, {message, std::string("as first written")}), 1);

  td_.queue(td_.a1_, kRoom,
            core::records::MessageContent{
                core::records::MessageContent::Edit{core::records::new_message_id(), message, "edited", {}}});
  td_.passes({&td_.a1_});
  ASSERT_EQ(
      core::store::testing::count(td_.a1_.store().connection(), kText, {message, std::string("edited")}), 1);
  auto increment = core::backup::write_backup(td_.a1_.store(), now_of(td_.a1_));
  ASSERT_TRUE(increment && *increment);
  ASSERT_FALSE((*increment)->full);

  ASSERT_EQ(call(*a3, "restore_from_backup", args), "null");
  EXPECT_EQ(count_in_a3(kText, {message, std::string("edited")}), 1);
  EXPECT_EQ(count_in_a3("SELECT count(*) FROM sqlite_master WHERE name = 'restore_rows'"), 0);
}

// A synced folder still coming down on a new computer: a restore that
// misses a piece between the full one and the newest publishes nothing,
// says what it waits for and stays unfinished with its notes; run again
// with every piece it brings the whole history, the edit included. A head
// older than its pieces does not hide the newer ones.
TEST_F(BackupCommandsLive, ARestoreFromAFolderStillSyncingWaitsForEveryPiece) {
  td_.open_room(td_.a1_, kRoom, "Kitchen");
  const std::string first = td_.post(td_.a1_, kRoom, "as first written");
  auto on = core::backup::enable_folder_backup(td_.a1_.store(), dropbox(), now_of(td_.a1_));
  ASSERT_TRUE(on && on->recovery_key);
  const auto next_piece = [&](bool full) {
    auto written = core::backup::write_backup(td_.a1_.store(), now_of(td_.a1_));
    ASSERT_TRUE(written && *written);
    EXPECT_EQ((*written)->full, full);
  };
  next_piece(true);  // 1
  td_.post(td_.a1_, kRoom, "second");
  next_piece(false);  // 2
  const fs::path head = on->folder / "head";
  const Bytes head_of_two = read_file(head).value();
  td_.queue(td_.a1_, kRoom,
            core::records::MessageContent{
                core::records::MessageContent::Edit{core::records::new_message_id(), first, "edited", {}}});
  td_.passes({&td_.a1_});
  td_.post(td_.a1_, kRoom, "third");
  next_piece(false);  // 3
  const Bytes head_of_three = read_file(head).value();
  const json::Value args =
      object_of({{"key", *on->recovery_key}, {"place", "dropbox:personal"}, {"folderName", on->folder_name}});

  struct Row {
    const char* name;
    std::uint64_t aside;  // the piece not yet down at the first run; 0: none
    const Bytes* head;
    std::string first_answer;
  };
  const std::string kWaiting = "error: the backup folder is still syncing; waiting for ";
  const Row rows[] = {
      {"the full piece missing", 1, &head_of_three, kWaiting + "piece 1"},
      {"an increment missing, then there", 2, &head_of_three, kWaiting + "piece 2"},
      {"a head older than its pieces", 0, &head_of_two, "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(head, *row.head);
    const fs::path piece = core::backup::piece_path(on->folder, row.aside), aside = dir_.path() / "aside";
    if (row.aside != 0) fs::rename(piece, aside);
    const std::size_t devices = td_.devices_of(td_.a1_, td_.a1_.person_id()).size();
    auto a3 = new_computer(std::string("a3-") + std::to_string(&row - rows));
    const auto count_in_a3 = [&](std::string_view sql, core::store::Params params = {}) {
      return core::store::testing::count(store_of(*a3).connection(), sql, params);
    };
    ASSERT_EQ(call(*a3, "restore_from_backup", args), row.first_answer);
    if (row.aside != 0) {
      EXPECT_FALSE(a3->state->core()->state.device_published);
      EXPECT_TRUE(a3->state->core()->state.waiting_login);
      EXPECT_EQ(td_.devices_of(td_.a1_, td_.a1_.person_id()).size(), devices);
      EXPECT_TRUE(app::set_restore_unfinished_read(a3->state->profile()).value_or(false));
      EXPECT_EQ(count_in_a3("SELECT count(*) FROM sqlite_master WHERE name = 'restore_rows'"), 1);
      fs::rename(aside, piece);
      ASSERT_EQ(call(*a3, "restore_from_backup", args), "null");
    }
    EXPECT_FALSE(app::set_restore_unfinished_read(a3->state->profile()).value_or(true));
    EXPECT_EQ(count_in_a3("SELECT count(*) FROM messages WHERE room = ?1", {std::string(kRoom)}), 3);
    EXPECT_EQ(count_in_a3("SELECT count(*) FROM messages WHERE id = ?1 AND text = 'edited'", {first}), 1);
  }
}

// The relay ends the member's connection with 4401 once its device is
// gone; the close becomes the unknown-device text among its events.
void expect_closed_as_unknown(Member& m) {
  SCOPED_TRACE(m.identity);
  for (;;) {
    RelayClient::Next next = m.client->next_incoming(std::chrono::seconds(5));
    auto* item = std::get_if<core::net::Incoming>(&next);
    ASSERT_NE(item, nullptr) << "the connection was not closed";
    const auto* closed = std::get_if<core::net::incoming::Closed>(item);
    if (closed) {
      EXPECT_EQ(closed->code, std::optional<std::uint16_t>(core::net::kCloseUnknownDevice));
    }
    m.client->handle_notice(std::move(*item));
    if (closed) break;
  }
  const std::vector<std::string> texts = m.client->pending_events();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("this device is not known to nolvane: ")) << texts[0];
}

// The identity and signature key the store holds, as a look-up names a member.
core::net::MemberKey identity_key_of(Store& store) {
  const auto own = core::store::own_identity(store).value();
  if (!own) throw std::runtime_error("no identity");
  return {own->identity, own->signature_key};
}

TEST_F(BackupCommandsLive, StartOverGivesTheAccountANewKey) {
  // A3, a third computer of A, runs the app with its loop; B1 has pinned A's key.
  fs::create_directories(dir_.path() / "a3");
  Member a3_member = new_device(td_.server(), dir_.path() / "a3", "a3", td_.a1_, "tablet-0c1d2e");
  a3_member.client->drop_connection();  // the loop connects it
  app::testing::ShellHarness a3(dir_.path() / "a3-profile");
  app::replace_device_client(*app::lock_app_state(*a3.state->core()), std::move(*a3_member.client));
  ManualClock clock(*read_clock_ms());
  app::BackgroundLoop loop(*a3.handle, app::testing::stepped_loop_options(clock));
  ASSERT_TRUE(core::net::look_up_identity(*td_.b1_.client, {identity_key_of(td_.a1_.store())}));

  auto a4 = new_computer("a4");
  EXPECT_EQ(call(*a4, "start_over_check"), "false");
  ASSERT_EQ(call(*a4, "start_over"), "null");
  EXPECT_EQ(a4->events.payloads("changed").size(), 1u);
  const app::CoreState& state = a4->state->core()->state;
  EXPECT_FALSE(state.waiting_login);
  EXPECT_TRUE(state.connection_up);
  EXPECT_FALSE(core::store::start_over_pending(store_of(*a4)).value_or(true));
  // The relay holds the new key: A4 is A's only device under it.
  auto own = core::store::account_public_key(store_of(*a4));
  ASSERT_TRUE(own && *own);
  EXPECT_NE(**own, *core::store::account_public_key(td_.a1_.store()).value());
  const auto devices =
      core::net::look_up_person_devices(*a4->state->core()->state.device, td_.a1_.person_id());
  ASSERT_TRUE(devices) << devices.error().to_string();
  EXPECT_EQ(*devices, std::vector<std::string>{identity_key_of(store_of(*a4)).first});

  // The old computers are refused: A1 and A2 as their connections end, A3's
  // loop with its one event.
  expect_closed_as_unknown(td_.a1_);
  expect_closed_as_unknown(td_.a2_);
  loop.cycle();
  const std::vector<std::string> connection = a3.events.payloads("connection");
  ASSERT_EQ(connection.size(), 1u);
  EXPECT_NE(connection[0].find("this device could not sign in: "), std::string::npos) << connection[0];
  EXPECT_FALSE(a3.state->core()->state.connection_up);

  // B1 meets A4, as adding it or its rejoin would: the change waits for B.
  ASSERT_TRUE(core::net::look_up_identity(*td_.b1_.client, {identity_key_of(store_of(*a4))}));
  app::testing::ShellHarness b1(dir_.path() / "b1-profile");
  app::replace_device_client(*app::lock_app_state(*b1.state->core()), std::move(*td_.b1_.client));
  const std::string changes = call(b1, "key_changes");
  const auto listed = json::parse(changes);
  ASSERT_TRUE(listed && listed->if_array() && listed->if_array()->size() == 1u) << changes;
  EXPECT_EQ(*listed->if_array()->front().find("nickname")->if_string(), "ann.042");
  EXPECT_EQ(*listed->if_array()->front().find("newKey")->if_string(), hex_encode(**own));
}

TEST_F(BackupCommandsLive, ABackupWhosePiecesAllFailRestoresNothingAndPublishesNothing) {
  td_.open_room(td_.a1_, kRoom, "Kitchen");
  td_.post(td_.a1_, kRoom, "kept only in the backup");
  auto on = core::backup::enable_folder_backup(td_.a1_.store(), dropbox(), now_of(td_.a1_));
  ASSERT_TRUE(on && on->recovery_key);
  ASSERT_TRUE(core::backup::write_backup(td_.a1_.store(), now_of(td_.a1_)));
  for (const auto& piece : fs::directory_iterator(core::backup::pieces_folder(on->folder))) {
    std::ofstream(piece.path(), std::ios::binary | std::ios::trunc) << "damaged";
  }
  const std::size_t devices = td_.devices_of(td_.a1_, td_.a1_.person_id()).size();

  auto a3 = new_computer("a3");
  const std::string failed =
      call(*a3, "restore_from_backup",
           object_of(
               {{"key", *on->recovery_key}, {"place", "dropbox:personal"}, {"folderName", on->folder_name}}));
  EXPECT_TRUE(failed.starts_with("error: none of the backup's pieces could be read: piece 1 did not open"))
      << failed;
  EXPECT_EQ(td_.devices_of(td_.a1_, td_.a1_.person_id()).size(), devices);
  const app::CoreState& state = a3->state->core()->state;
  EXPECT_FALSE(state.device_published);
  EXPECT_TRUE(state.waiting_login);
  EXPECT_TRUE(app::set_restore_unfinished_read(a3->state->profile()).value_or(false));
  EXPECT_TRUE(a3->events.payloads("changed").empty());
}

TEST_F(BackupCommandsLive, AStartOverCutAfterTheResetFinishesWithTheSameKey) {
  // The relay applies each reset; the proxy answers the first ones in its place.
  struct Row {
    unsigned status;
    std::string body;
    std::string error;
  };
  const std::vector<Row> rows = {
      {401, R"({"error":"not signed in"})",
       "error: the server refused: the server answered 401 Unauthorized: not signed in"},
      {204, "", "error: the server refused: the server answered 204 No Content: the server gave no reason"},
      {502, R"({"error":"bad gateway"})",
       "error: the server refused: the server answered 502 Bad Gateway: bad gateway"},
  };
  RewriteProxy proxy(td_.relay().port());
  const fs::path app_json = dir_.path() / "a4" / "app.json";
  std::atomic<std::size_t> resets = 0;
  proxy.set_http_rule(
      [&](const std::string& line, unsigned, const std::string&) -> std::optional<RewriteProxy::HttpAnswer> {
        if (!line.starts_with("POST /account/reset")) return std::nullopt;
        const std::size_t n = resets++;
        if (n >= rows.size()) {
          // The last reset passes, but "app.json" can no longer be read.
          fs::remove(app_json);
          fs::create_directory(app_json);
          return std::nullopt;
        }
        return RewriteProxy::HttpAnswer{rows[n].status, rows[n].body};
      });
  auto a4 = new_computer("a4", proxy.address());
  std::optional<Bytes> key;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(call(*a4, "start_over"), row.error);
    EXPECT_TRUE(core::store::start_over_pending(store_of(*a4)).value_or(false));
    EXPECT_NE(call(*a4, "status").find("\"startOverPending\":true"), std::string::npos)
        << call(*a4, "status");
    // Every try sends the key stored before the first.
    const auto stored = core::store::account_public_key(store_of(*a4));
    ASSERT_TRUE(stored && *stored);
    if (!key) key = **stored;
    EXPECT_EQ(**stored, *key);
    EXPECT_TRUE(a4->events.payloads("changed").empty());
    EXPECT_TRUE(a4->state->core()->state.waiting_login);
  }

  // Started over all the same: only clearing the restore setting failed.
  const std::string last = call(*a4, "start_over");
  EXPECT_TRUE(
      last.starts_with("error: you started over, but the app's restore setting could not be cleared: "))
      << last;
  EXPECT_EQ(resets, rows.size() + 1);
  EXPECT_EQ(core::store::account_public_key(store_of(*a4)).value(), key);
  EXPECT_FALSE(core::store::start_over_pending(store_of(*a4)).value_or(true));
  EXPECT_EQ(a4->events.payloads("changed").size(), 1u);
  EXPECT_FALSE(a4->state->core()->state.waiting_login);
  EXPECT_TRUE(a4->state->core()->state.device_published);
}

TEST_F(BackupCommandsLive, StartOverRefusesAStoreHoldingARoomBeforeAnyRequest) {
  RewriteProxy proxy(td_.relay().port());
  auto a4 = new_computer("a4", proxy.address());
  core::snapshot::testing::add_room(store_of(*a4), "r1", "One");
  EXPECT_EQ(call(*a4, "start_over"),
            "error: refused: this store holds a room; finish the restore or start with an empty store");
  EXPECT_TRUE(proxy.http_requests().empty());
}

}  // namespace
}  // namespace nolvane::e2e
