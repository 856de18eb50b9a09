/*
 * Checks forget_removed_agents against a real store and a temporary profile folder. The fixture
 * sets up four agents, each with three store files: one deleted, one without a record, one live
 * and one deleted but held by the upkeep. The tests then look at which files, settings and entries
 * in memory are left.
 */
#include "app/agents/removal.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/agent/store_readers.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"

namespace nolvane::app::agents {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeleted = "aaaaaaaaaaaa";
constexpr std::string_view kAbsent = "bbbbbbbbbbbb";
constexpr std::string_view kLive = "cccccccccccc";
constexpr std::string_view kHeld = "dddddddddddd";

class ForgetRemovedAgents : public ::testing::Test {
 protected:
  // Settings are written before the store moves into the client; from then on it is reached
  // through state_.device.
  void SetUp() override {
    profile_ = dir_.path() / "profile";
    fs::create_directories(profile_ / "agents");
    core::store::Store store =
        core::rooms::testing::open_store(dir_, "device", std::string(32, 'a') + "/desk");
    // Both carry the deletion mark, so only the upkeep entry made in the first test can set them
    // apart.
    for (std::string_view id : {kDeleted, kHeld})
      put(store, "agent." + std::string(id), R"({"deleted":true})");
    put(store, "agent." + std::string(kLive), R"({"name":"Scout"})");
    put_local(store, "agent_setup." + std::string(kDeleted), R"({"model":"opus"})");
    put_local(store, "agent_tested_paths." + std::string(kDeleted), R"({"/srv/docs":"/srv/docs"})");
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)),
                                                 "http://127.0.0.1:9", {});
    ASSERT_TRUE(client);
    state_.device.emplace(std::move(*client));
    // kAbsent gets files but no record, as when its record has not reached this computer yet.
    for (std::string_view id : {kDeleted, kAbsent, kLive, kHeld}) {
      for (const char* tail : {".db", ".db-wal", ".db-shm"}) touch(std::string(id) + tail);
    }
    // The stem is no agent id, and the next file has an agent id but the wrong extension. Both
    // must outlive the clean-up, which shows that files are picked by name and not by folder.
    touch("notes.db");
    touch(std::string(kDeleted) + ".txt");
  }
  static void put(core::store::Store& store, const std::string& name, const char* value) {
    ASSERT_TRUE(core::store::put_setting(store, name, *json::parse(value)));
  }
  static void put_local(core::store::Store& store, const std::string& name, const char* value) {
    ASSERT_TRUE(core::store::put_local_setting(store, name, *json::parse(value)));
  }
  void touch(const std::string& name) { std::ofstream(profile_ / "agents" / name) << "x"; }
  bool has(const std::string& name) { return fs::exists(profile_ / "agents" / name); }

  core::store::testing::TempDir dir_;
  fs::path profile_;
  CoreState state_;
};

TEST_F(ForgetRemovedAgents, OnlyADeletionMarkRemovesAndAHeldClientWaits) {
  // Stands for a client taken out of agent_clients by the upkeep: the mark alone must not remove
  // files that may be open.
  state_.agents_in_upkeep.insert(std::string(kHeld));
  state_.agent_errors[std::string(kDeleted)] = "old";
  state_.agents_to_announce.insert(std::string(kDeleted));
  EXPECT_EQ(forget_removed_agents(state_, profile_), std::nullopt);
  for (const char* tail : {".db", ".db-wal", ".db-shm"}) {
    SCOPED_TRACE(tail);
    EXPECT_FALSE(has(std::string(kDeleted) + tail));
    EXPECT_TRUE(has(std::string(kAbsent) + tail)) << "an absent record deletes nothing";
    EXPECT_TRUE(has(std::string(kLive) + tail));
    EXPECT_TRUE(has(std::string(kHeld) + tail)) << "its client is out with the upkeep";
  }
  EXPECT_TRUE(has("notes.db"));
  EXPECT_TRUE(has(std::string(kDeleted) + ".txt"));
  EXPECT_TRUE(state_.agent_errors.empty());
  EXPECT_TRUE(state_.agents_to_announce.empty());
  // The local settings are read back through the client's store, the same one the removal worked
  // on.
  auto store = core::net::store_of(*state_.device, "test");
  EXPECT_EQ(core::agent::read_agent_setup(**store, kDeleted).value().model, "") << "the setup is removed";
  EXPECT_FALSE(core::store::local_setting(**store, "agent_tested_paths." + std::string(kDeleted)).value())
      << "so is where its folders led";

  // Once the client is back, the next cycle removes it.
  state_.agents_in_upkeep.clear();
  // kHeld never had a setup or tested paths, so this also expects that removing settings that do
  // not exist is no failure.
  EXPECT_EQ(forget_removed_agents(state_, profile_), std::nullopt);
  EXPECT_FALSE(has(std::string(kHeld) + ".db"));
}

// The main file is left in place because it is what makes the agent known; with only its
// companions missing, the removal must still finish without an error.
TEST_F(ForgetRemovedAgents, FilesAlreadyGoneCountAsRemoved) {
  for (const char* tail : {".db-wal", ".db-shm"})
    fs::remove(profile_ / "agents" / (std::string(kDeleted) + tail));
  EXPECT_EQ(forget_removed_agents(state_, profile_), std::nullopt);
  EXPECT_FALSE(has(std::string(kDeleted) + ".db"));
}

}  // namespace
}  // namespace nolvane::app::agents
