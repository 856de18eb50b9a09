// The account deletion through the dispatcher against a real nolvane-relay:
// A's device A1 owns the garden ("R", B1 its admin), shares a private chat
// with B1 and is alone in the porch ("S"), whose leave the proxy answers
// "not a member of this room". A1 runs in a test shell on a manual clock,
// signs in again through the stand-in browser, and speaks to the relay
// through a proxy that rewrites or cuts the answers to /account/delete.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/commands/account_jobs.h"
#include "app/commands/delete_account.h"
#include "app/settings_file.h"
#include "app/support/guards.h"
#include "app/testing/shell_harness.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/store/identity.h"
#include "core/store/profiles.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/stand_in_opener.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using app::testing::object_of;
namespace fs = std::filesystem;

const std::string kDeleted = R"({"error":"the account was deleted"})";

std::string room_of(const json::Value& request) {
  const json::Value* room = request.find("room");
  return room && room->if_string() ? *room->if_string() : std::string();
}

class DeleteAccountLive : public ::testing::Test {
 protected:
  DeleteAccountLive()
      : clock_(read_clock_ms().value_or(0)),
        shell_(fs::path(), app::AppStateOptions{.clock = &clock_}),
        proxy_(world_.relay().port()) {}

  void SetUp() override {
    // What start-up left in the profile: a marked store, kept files and agents.
    {
      app::CoreLock lock = app::lock_app_state(core());
      ASSERT_TRUE(lock->device);
      ASSERT_TRUE(core::store::put_local_setting(store(), "test.marker", json::Value(true)));
    }
    for (const char* folder : {"files", "agents", "agent-runs"}) {
      fs::create_directories(profile() / folder / "inside");
      std::ofstream(profile() / folder / "inside" / "kept") << "kept";
    }
    ASSERT_TRUE(app::set_restore_unfinished(profile(), true));

    world_.open_room(world_.a1_, kGarden, "R");
    world_.open_room(world_.a1_, kPorch, "S");
    publish_key_packages(world_.b1_, 5);
    world_.add(world_.a1_, kGarden, {&world_.b1_});
    world_.pass_until({&world_.b1_}, [&] { return world_.joined(world_.b1_, kGarden); }, "B1 joining");
    world_.devices_of(world_.a1_, world_.a1_.person_id());

    world_.speak_through(world_.a1_, proxy_.address());
    {
      app::CoreLock lock = app::lock_app_state(core());
      lock->device.emplace(std::move(*world_.a1_.client));
      lock->connection_up = true;
      lock->server = proxy_.address();
    }
    shell_.use_opener(opener_);
    opener_.set_email("ann@example.org");
    answer_deletion_with({});

    const json::Value bob = object_of({{"room", std::string(kGarden)}, {"member", "bob.042"}});
    auto admin = shell_.call("make_admin", bob, std::chrono::seconds(90));
    ASSERT_TRUE(admin && *admin) << (admin ? admin->error() : "no answer");
    auto chat = shell_.call("start_private_chat", bob, std::chrono::seconds(90));
    ASSERT_TRUE(chat && *chat) << (chat ? chat->error() : "no answer");
    chat_ = *json::parse((*chat)->text())->if_string();
    world_.pass_until({&world_.b1_}, [&] { return world_.joined(world_.b1_, chat_); }, "B1 in the chat");

    // The porch is gone for this account as far as the relay is concerned.
    proxy_.set_rule([](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
      if (request_op(request) != "leave" || room_of(request) != kPorch) return std::nullopt;
      json::Value out;
      out.set("t", "re");
      out.set("id", *answer.find("id"));
      out.set("err", "not a member of this room");
      return json::write(out);
    });
    changed_at_start_ = changed();
    roles_at_start_ = proxy_.requests_of("setRoles").size();
  }

  // The sign-in goes through the proxy too; `deletion` answers the
  // /account/delete calls in turn (the relay's own answer past the list).
  void answer_deletion_with(std::vector<std::optional<RewriteProxy::HttpAnswer>> deletion) {
    // The proxy copies its rule for each call: the count lives outside it.
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    proxy_.set_http_rule([relay = world_.server(), proxied = proxy_.address(), deletion, calls](
                             const std::string& line, unsigned status,
                             const std::string& body) -> std::optional<RewriteProxy::HttpAnswer> {
      if (line.starts_with("POST /account/delete")) {
        const std::size_t call = (*calls)++;
        return call < deletion.size() ? deletion[call] : std::nullopt;
      }
      if (!line.starts_with("POST /auth/start")) return std::nullopt;
      std::string changed = body;
      for (auto at = changed.find(relay); at != std::string::npos; at = changed.find(relay, at))
        changed.replace(at, relay.size(), proxied);
      return RewriteProxy::HttpAnswer{status, changed};
    });
  }

  std::string delete_account(std::string provider = "google") {
    auto result =
        shell_.call("delete_account", object_of({{"provider", provider}}), std::chrono::seconds(120));
    if (!result) return "no answer";
    return *result ? (*result)->text() : "error: " + result->error();
  }

  app::SharedCore& core() { return *shell_.state->core(); }
  core::store::Store& store() { return *core::net::store_of(*core().state.device, "the test").value(); }
  fs::path profile() const { return shell_.state->profile(); }
  std::size_t deletion_calls() {
    std::size_t n = 0;
    for (const std::string& line : proxy_.http_requests())
      n += line.starts_with("POST /account/delete") ? 1 : 0;
    return n;
  }
  std::size_t changed() { return shell_.events.payloads("changed").size(); }

  // Nothing of this computer's data went: the same store with its identity,
  // the kept files, the settings key; no `changed` since `changed_before`.
  void expect_local_data_kept(std::size_t changed_before) {
    EXPECT_EQ(changed(), changed_before);
    EXPECT_TRUE(fs::exists(profile() / "files" / "inside" / "kept"));
    EXPECT_TRUE(app::set_restore_unfinished_read(profile()).value_or(false));
    app::CoreLock lock = app::lock_app_state(core());
    ASSERT_TRUE(lock->device);
    EXPECT_EQ(core::store::own_identity(store()).value()->identity, world_.a1_.identity);
  }

  // The relay's own word on A, as B1 asks it.
  bool relay_knows_a() {
    json::Value body;
    body.set("person", world_.a1_.person_id());
    auto answer = world_.b1_.client->request("personDevices", std::move(body));
    if (!answer) throw std::runtime_error(answer.error().to_string());
    if (answer->succeeded()) return true;
    EXPECT_EQ(answer->err, std::optional<std::string>("no such person"));
    return false;
  }

  // This computer is back at its first start.
  void expect_first_start() {
    EXPECT_FALSE(fs::exists(profile() / "files"));
    EXPECT_FALSE(fs::exists(profile() / "agents"));
    EXPECT_FALSE(fs::exists(profile() / "agent-runs"));
    EXPECT_FALSE(app::set_restore_unfinished_read(profile()).value_or(true));
    {
      app::CoreLock lock = app::lock_app_state(core());
      ASSERT_TRUE(lock->device);
      EXPECT_FALSE(core::store::own_identity(store()).value());
      EXPECT_FALSE(core::store::local_setting(store(), "test.marker").value());
      EXPECT_FALSE(lock->connection_up);
      EXPECT_FALSE(lock->device_published);
      EXPECT_TRUE(lock->agent_clients.empty());
    }
    auto status = shell_.call("status", json::Object{});
    ASSERT_TRUE(status && *status);
    EXPECT_EQ(json::parse((*status)->text())->find("stage")->if_string()->c_str(), std::string("login"));
    EXPECT_EQ(changed(), changed_at_start_ + 1);
  }

  ManualClock clock_;
  ThreeDevices world_;
  app::testing::ShellHarness shell_;
  RewriteProxy proxy_;
  StandInOpener opener_;  // after the shell: its tasks stop before it goes
  std::string chat_;
  std::size_t changed_at_start_ = 0;
  std::size_t roles_at_start_ = 0;  // B1 made admin
};

TEST_F(DeleteAccountLive, RoomsArePassedOnAndLeftAndTheComputerStartsAfresh) {
  EXPECT_EQ(delete_account(), R"({"skipped":[{"room":"S","reason":"not a member of this room"}]})");
  EXPECT_EQ(opener_.opened().size(), 1u);
  EXPECT_EQ(deletion_calls(), 1u);

  // R passed to B; the private chat left without a role change.
  const std::vector<json::Value> roles_sent = proxy_.requests_of("setRoles");
  ASSERT_EQ(roles_sent.size(), roles_at_start_ + 1);
  EXPECT_EQ(room_of(roles_sent.back()), kGarden);
  for (const json::Value& request : roles_sent) EXPECT_NE(room_of(request), chat_);
  std::set<std::string> left;
  for (const json::Value& request : proxy_.requests_of("leave")) left.insert(room_of(request));
  EXPECT_EQ(left, (std::set<std::string>{std::string(kGarden), std::string(kPorch), chat_}));
  world_.pass(world_.b1_);
  auto roles = core::store::room_roles(world_.b1_.store(), kGarden);
  ASSERT_TRUE(roles && *roles);
  EXPECT_EQ((*roles)->owner, world_.b1_.person_id());

  EXPECT_FALSE(relay_knows_a());
  expect_first_start();
}

// Refused before the relay hears of it: nothing changes on either side.
TEST_F(DeleteAccountLive, GuardsProviderAndAnotherLoginChangeNothing) {
  struct Row {
    const char* name;
    std::function<void(app::CoreState&, bool on)> flag;
    std::string want;
  };
  const Row rows[] = {
      {"a backup runs", [](app::CoreState& s, bool on) { s.backup_running = on; },
       std::string(app::commands::kBackupRunning)},
      {"a new device is being added", [](app::CoreState& s, bool on) { s.approving_new_device = on; },
       std::string(app::commands::kApprovingRefusal)},
      {"an agent answers",
       [](app::CoreState& s, bool on) {
         if (on)
           s.running_agents.insert(std::string(kAgent));
         else
           s.running_agents.clear();
       },
       std::string(app::commands::kAgentAnsweringNoDeletion)},
      {"an agent syncs",
       [](app::CoreState& s, bool on) {
         if (on)
           s.agents_in_upkeep.insert(std::string(kAgent));
         else
           s.agents_in_upkeep.clear();
       },
       std::string(app::commands::kAgentSyncing)},
      {"an account job runs", [](app::CoreState& s, bool on) { s.account_job_running = on; },
       std::string(app::commands::kStartOverJobRefusal)},
  };
  const std::size_t changed_before = changed();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.flag(*app::lock_app_state(core()), true);
    EXPECT_EQ(delete_account(), "error: " + row.want);
    row.flag(*app::lock_app_state(core()), false);
  }
  // The provider is checked first, even while a backup runs.
  app::lock_app_state(core())->backup_running = true;
  EXPECT_EQ(delete_account("test"), "error: unknown login provider: test");
  app::lock_app_state(core())->backup_running = false;
  EXPECT_TRUE(opener_.opened().empty());

  opener_.set_email("bob@example.org");
  EXPECT_EQ(delete_account(), "error: " + std::string(app::commands::kAnotherAccountsLogin));
  EXPECT_EQ(opener_.opened().size(), 1u);
  EXPECT_TRUE(proxy_.requests_of("leave").empty());
  EXPECT_EQ(deletion_calls(), 0u);
  EXPECT_TRUE(relay_knows_a());
  expect_local_data_kept(changed_before);
}

// Only a 200, or a 410 saying exactly that the account was deleted, counts.
// The first two rows answer in the relay's place, which keeps the account;
// the last cuts every answer after the relay deleted it.
TEST_F(DeleteAccountLive, AnswersThatAreNoDeletionKeepTheLocalData) {
  const RewriteProxy::HttpAnswer cut{0, "", true};
  struct Row {
    const char* name;
    std::optional<RewriteProxy::HttpAnswer> in_relays_place;
    std::vector<std::optional<RewriteProxy::HttpAnswer>> after_the_relay;
  };
  const Row rows[] = {
      {"a 500 quoting the words", RewriteProxy::HttpAnswer{500, kDeleted}, {}},
      {"a 410 saying more",
       RewriteProxy::HttpAnswer{410, R"({"error":"the account was deleted already"})"},
       {}},
      {"both answers cut", std::nullopt, {cut, cut, cut, cut}},
  };
  const std::size_t changed_before = changed();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t calls_before = deletion_calls();
    proxy_.set_http_stand_in([&row](const std::string& line) -> std::optional<RewriteProxy::HttpAnswer> {
      if (!line.starts_with("POST /account/delete")) return std::nullopt;
      return row.in_relays_place;
    });
    answer_deletion_with(row.after_the_relay);
    const std::string failed = delete_account();
    EXPECT_TRUE(failed.starts_with("error: " + std::string(app::commands::kNotDeletedPrefix))) << failed;
    // Only a call whose answer never came is sent again.
    if (row.in_relays_place)
      EXPECT_EQ(deletion_calls(), calls_before + 1);
    else
      EXPECT_GE(deletion_calls(), calls_before + 2);
    expect_local_data_kept(changed_before);
  }
  EXPECT_FALSE(relay_knows_a());
}

TEST_F(DeleteAccountLive, ALostAnswerIsAskedAgainAndA410OfTheDeletionCounts) {
  answer_deletion_with({RewriteProxy::HttpAnswer{0, "", true}});
  EXPECT_EQ(delete_account(), R"({"skipped":[{"room":"S","reason":"not a member of this room"}]})");
  EXPECT_GE(deletion_calls(), 2u);
  EXPECT_FALSE(relay_knows_a());
  expect_first_start();
}

TEST_F(DeleteAccountLive, A410OfTheDeletionRunsTheCleanUp) {
  answer_deletion_with({RewriteProxy::HttpAnswer{410, kDeleted}});
  EXPECT_EQ(delete_account(), R"({"skipped":[{"room":"S","reason":"not a member of this room"}]})");
  EXPECT_EQ(deletion_calls(), 1u);
  expect_first_start();
}

// The account is gone once the relay said so: a removal that fails still
// ends with a fresh store and `changed`, and says what stayed.
TEST_F(DeleteAccountLive, AFailedRemovalStillOpensAFreshStore) {
  // A folder where the snapshot's scratch file belongs cannot be removed as a file.
  fs::create_directories(profile() / "store.db.snapshot" / "inside");
  const std::string failed = delete_account();
  EXPECT_TRUE(failed.starts_with("error: " + std::string(app::commands::kDataNotRemovedPrefix) +
                                 "the file store.db.snapshot could not be removed: "))
      << failed;
  EXPECT_FALSE(relay_knows_a());
  EXPECT_EQ(changed(), changed_at_start_ + 1);
  // What came after the failed step stays, "restoreUnfinished" with it.
  EXPECT_TRUE(fs::exists(profile() / "files" / "inside" / "kept"));
  EXPECT_TRUE(app::set_restore_unfinished_read(profile()).value_or(false));
  app::CoreLock lock = app::lock_app_state(core());
  ASSERT_TRUE(lock->device) << lock->store_closed_reason.value_or("");
  EXPECT_FALSE(core::store::own_identity(store()).value());
  EXPECT_FALSE(core::store::local_setting(store(), "test.marker").value());
  // The fresh store is the person's now: no mark has the next start clear it.
  EXPECT_FALSE(app::clear_unfinished_read(profile()).value_or(true));
}

// The clean-up needs no keyring: with it locked, this computer's copy still
// goes and the unlock opens a fresh store. The store key is one entry for
// every profile of this user: another profile's store keeps opening.
TEST_F(DeleteAccountLive, TheCleanUpLeavesTheKeyAndNeedsNoKeyring) {
  const fs::path other = shell_.dir.path() / "other-profile";
  ASSERT_TRUE(app::lock_app_state(*app::AppState::create(other, shell_.keys)->core())->device);
  shell_.secrets.fail_get(platform::SecretStoreError::locked("the collection is locked"));
  const std::string answer = delete_account();
  EXPECT_FALSE(relay_knows_a());
  EXPECT_FALSE(fs::exists(profile() / "files"));
  EXPECT_FALSE(app::clear_unfinished_read(profile()).value_or(true));
  EXPECT_EQ(app::lock_app_state(core())->store_closed_reason,
            std::optional<std::string>(app::kStoreKeyLocked))
      << answer;
  shell_.secrets.fail_get(std::nullopt);
  ASSERT_TRUE(shell_.call("unlock_keyring", json::Object{}));
  {
    app::CoreLock lock = app::lock_app_state(core());
    ASSERT_TRUE(lock->device) << lock->store_closed_reason.value_or("");
    EXPECT_FALSE(core::store::own_identity(store()).value());
    EXPECT_FALSE(core::store::local_setting(store(), "test.marker").value());
  }
  auto again = app::AppState::create(other, shell_.keys);
  app::CoreLock lock = app::lock_app_state(*again->core());
  EXPECT_TRUE(lock->device) << lock->store_closed_reason.value_or("");
}

// A leave refused with anything but exactly "not a member of this room"
// stops the deletion before the relay is asked; the rooms before it stay left.
TEST_F(DeleteAccountLive, AnyOtherLeaveRefusalStopsBeforeTheDeletion) {
  proxy_.set_rule([](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    if (request_op(request) != "leave" || room_of(request) != kPorch) return std::nullopt;
    json::Value out;
    out.set("t", "re");
    out.set("id", *answer.find("id"));
    out.set("err", "not a member of this room, it seems");
    return json::write(out);
  });
  EXPECT_EQ(delete_account(),
            "error: the server refused: the room S could not be left: not a member of this room, it seems");
  EXPECT_EQ(deletion_calls(), 0u);
  EXPECT_TRUE(relay_knows_a());
  expect_local_data_kept(changed_at_start_);
  app::CoreLock lock = app::lock_app_state(core());
  EXPECT_TRUE(core::store::has_left_room(store(), kGarden).value());
  EXPECT_FALSE(core::store::has_left_room(store(), chat_).value());
}

}  // namespace
}  // namespace nolvane::e2e
