// Restoring and starting over through the commands against a real
// nolvane-relay: A1 of ThreeDevices backs up into a Dropbox folder that a
// temporary HOME names; a new computer of A logs in (its waiting login is
// A's session) and restores from that backup or starts the account over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/commands/account_jobs.h"
#include "app/commands/backup_jobs.h"
#include "app/settings_file.h"
#include "app/testing/scoped_env.h"
#include "app/testing/shell_harness.h"
#include "core/backup/folder.h"
#include "core/backup/passes.h"
#include "core/backup/recovery_key.h"
#include "core/net/store_adapter.h"
#include "core/snapshot/test_snapshots.h"
#include "core/store/identity.h"
#include "core/store/test_support.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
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
  ThreeDevices td_;
};

TEST_F(BackupCommandsLive, ANewComputerRestoresFromTheBackupAndRejoins) {
  publish_key_packages(td_.a2_, 2);
  publish_key_packages(td_.b1_, 2);
  td_.open_room(td_.a1_, kRoom, "Kitchen");
  td_.add(td_.a1_, kRoom, {&td_.b1_});
  td_.pass_until({&td_.a1_, &td_.b1_}, [&] { return td_.joined(td_.b1_, kRoom); }, "B1 joins");
  td_.post(td_.a1_, kRoom, "before the backup");

  auto on = core::backup::enable_folder_backup(td_.a1_.store(), dropbox(), now_of(td_.a1_));
  ASSERT_TRUE(on) << on.error().to_string();
  ASSERT_TRUE(on->recovery_key);
  ASSERT_TRUE(core::backup::write_backup(td_.a1_.store(), now_of(td_.a1_)));
  // As typed: lower case, without hyphens.
  std::string typed;
  for (char c : *on->recovery_key) {
    if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }

  auto a3 = new_computer("a3");
  EXPECT_EQ(call(*a3, "start_over_check"), "true");
  const std::string list = call(*a3, "restore_list");
  EXPECT_NE(list.find("\"folderName\":\"" + on->folder_name + "\""), std::string::npos) << list;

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

  const json::Value args =
      object_of({{"key", typed}, {"place", "dropbox:personal"}, {"folderName", on->folder_name}});
  ASSERT_EQ(call(*a3, "restore_from_backup", args), "null");
  EXPECT_EQ(a3->events.payloads("changed").size(), 1u);
  EXPECT_FALSE(app::set_restore_unfinished_read(a3->state->profile()).value_or(true));
  {
    const app::CoreState& state = a3->state->core()->state;
    EXPECT_FALSE(state.waiting_login);
    EXPECT_TRUE(state.connection_up);
    EXPECT_TRUE(state.device_published);
    EXPECT_EQ(state.restored_backup_folder, dropbox() / "nolvane-backup" / on->folder_name);
  }
  EXPECT_EQ(core::store::testing::count(store_of(*a3).connection(),
                                        "SELECT count(*) FROM messages WHERE text = 'before the backup'"),
            1);

  // B1's next pass takes A3 back in; A3 then reads B1's next post.
  td_.passes({&td_.b1_});
  td_.post(td_.b1_, kRoom, "after the restore");
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(call(*a3, "sync"), "null");
    td_.passes({&td_.b1_});
    if (core::store::testing::count(store_of(*a3).connection(),
                                    "SELECT count(*) FROM messages WHERE text = 'after the restore'") == 1)
      break;
  }
  EXPECT_EQ(core::store::testing::count(store_of(*a3).connection(),
                                        "SELECT count(*) FROM messages WHERE text = 'after the restore'"),
            1);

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
}

TEST_F(BackupCommandsLive, StartOverGivesTheAccountANewKey) {
  auto a4 = new_computer("a4");
  EXPECT_EQ(call(*a4, "start_over_check"), "false");
  ASSERT_EQ(call(*a4, "start_over"), "null");
  EXPECT_EQ(a4->events.payloads("changed").size(), 1u);
  const app::CoreState& state = a4->state->core()->state;
  EXPECT_FALSE(state.waiting_login);
  EXPECT_TRUE(state.connection_up);
  EXPECT_FALSE(core::store::start_over_pending(store_of(*a4)).value_or(true));
  // The relay holds the new key: A4 is a device of A under it.
  auto own = core::store::account_public_key(store_of(*a4));
  ASSERT_TRUE(own && *own);
  EXPECT_NE(**own, *core::store::account_public_key(td_.a1_.store()).value());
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
  RewriteProxy proxy(td_.relay().port());
  int resets = 0;
  proxy.set_http_rule(
      [&](const std::string& line, unsigned, const std::string&) -> std::optional<RewriteProxy::HttpAnswer> {
        if (!line.starts_with("POST /account/reset") || resets++ > 0) return std::nullopt;
        return RewriteProxy::HttpAnswer{502, R"({"error":"bad gateway"})"};
      });
  auto a4 = new_computer("a4", proxy.address());
  EXPECT_EQ(call(*a4, "start_over"),
            "error: the server refused: the server answered 502 Bad Gateway: bad gateway");
  EXPECT_TRUE(core::store::start_over_pending(store_of(*a4)).value_or(false));
  EXPECT_NE(call(*a4, "status").find("\"startOverPending\":true"), std::string::npos) << call(*a4, "status");
  const auto key = core::store::account_public_key(store_of(*a4));
  ASSERT_TRUE(key && *key);
  EXPECT_TRUE(a4->events.payloads("changed").empty());

  ASSERT_EQ(call(*a4, "start_over"), "null");
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(core::store::account_public_key(store_of(*a4)).value(), *key);
  EXPECT_FALSE(core::store::start_over_pending(store_of(*a4)).value_or(true));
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
