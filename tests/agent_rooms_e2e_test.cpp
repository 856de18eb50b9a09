// Letting a paused room's agents go on and deleting an agent, through the
// dispatcher against a real nolvane-relay. A1 runs the commands from a test
// shell's app state through a proxy that can cut its connection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "app/agents/removal.h"
#include "app/agents/sessions.h"
#include "app/shell/dispatch.h"
#include "app/testing/shell_harness.h"
#include "core/agent/record.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/settings_ops.h"
#include "core/store/message_queries.h"
#include "core/store/messages.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "proto/identity.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using app::testing::object_of;
namespace fs = std::filesystem;

class AgentRoomsLive : public ::testing::Test {
 protected:
  // A's agents (one post each: the relay's posting limit holds a second)
  // and B1 are in the garden, which A1 owns; A1 and B1 have read the posts.
  void garden_with_agent_posts(int posts) {
    publish_key_packages(world_.b1_, 2);
    world_.open_room(world_.a1_, kGarden, "Garden");
    std::vector<const Member*> joining{&world_.b1_};
    for (int i = 0; i < posts; ++i) {
      const std::string folder = "agent" + std::to_string(i);
      fs::create_directories(world_.folder() / folder);
      agents_.push_back(new_agent(world_.server(), world_.folder() / folder, folder, world_.a1_,
                                  fmt::format("{:012x}", 0xa9e000 + i), "desk-a1b2c3"));
      publish_key_packages(agents_.back(), 1);
    }
    for (const Member& agent : agents_) joining.push_back(&agent);
    world_.add(world_.a1_, kGarden, joining);
    for (Member& agent : agents_) {
      world_.pass_until({&agent}, [&] { return world_.joined(agent, kGarden); }, "an agent's join");
      world_.post(agent, kGarden, "an answer");
    }
    world_.pass_until(
        {&world_.a1_, &world_.b1_},
        [&] { return in_a_row(world_.a1_.store()) == posts && in_a_row(world_.b1_.store()) == posts; },
        "the agents' posts");
  }

  static std::int64_t in_a_row(const store::Store& s) {
    return static_cast<std::int64_t>(store::automatic_posts_in_a_row(s, kGarden).value());
  }

  // A1 speaks through the proxy and goes into the shell's state.
  void hand_over_a1() {
    world_.speak_through(world_.a1_, proxy_->address());
    core().device.emplace(std::move(*world_.a1_.client));
    core().connection_up = true;
  }

  // The room of each "removal" A1 sent, in order.
  std::vector<std::string> removal_rooms() {
    std::vector<std::string> rooms;
    for (const json::Value& request : proxy_->requests_of("removal"))
      rooms.push_back(*request.find("room")->if_string());
    return rooms;
  }

  app::CoreState& core() { return shell_.state->core()->state; }
  store::Store& a_store() { return *net::store_of(*core().device, "the test").value(); }

  app::CommandResult call(std::string_view name, const json::Value& args) {
    auto result = shell_.call(name, args, std::chrono::seconds(90));
    if (!result) throw std::runtime_error(std::string(name) + " did not answer");
    return std::move(*result);
  }

  ThreeDevices world_;
  std::unique_ptr<RewriteProxy> proxy_ = std::make_unique<RewriteProxy>(world_.relay().port());
  std::vector<Member> agents_;
  app::testing::ShellHarness shell_;
};

TEST_F(AgentRoomsLive, ResumeRoomRestartsTheCountOnEveryDeviceAndWaitsInTheOutboxWhenCut) {
  garden_with_agent_posts(2);
  hand_over_a1();
  const json::Value garden = object_of({{"room", std::string(kGarden)}});

  auto before = call("room_pause_count", garden);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(json::write(*before), "2");
  auto resumed = call("resume_room", garden);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(json::write(*resumed), "null");
  EXPECT_EQ(shell_.events.payloads("changed").size(), 1u);
  EXPECT_EQ(json::write(*call("room_pause_count", garden)), "0");
  world_.pass_until(
      {&world_.b1_}, [&] { return in_a_row(world_.b1_.store()) == 0; }, "B1 applying the resume");

  // A resume whose sending is cut stays queued and goes out with the next
  // flush, under a new id each time.
  proxy_->set_rule([](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    if (request_op(request) == "send") return std::string();
    return std::nullopt;
  });
  auto cut = call("resume_room", garden);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("the resume could not be sent: ")) << cut.error();
  EXPECT_EQ(shell_.events.payloads("changed").size(), 1u);
  EXPECT_EQ(store::testing::count(a_store().connection(), "SELECT COUNT(*) FROM outbox WHERE room = ?1",
                                  {std::string(kGarden)}),
            1);

  proxy_->set_rule({});
  auto again = call("resume_room", garden);
  ASSERT_TRUE(again) << again.error();
  world_.pass_until(
      {&world_.b1_}, [&] { return store::room_resumes(world_.b1_.store(), kGarden)->size() == 3; },
      "B1 reading both later resumes");
  const auto resumes = store::room_resumes(world_.b1_.store(), kGarden).value();
  EXPECT_NE(resumes[1].id, resumes[2].id);
  EXPECT_EQ(in_a_row(world_.b1_.store()), 0);
}

// X runs on A1 and A2, with an identity each, both in the garden and the
// porch. Deleting it from A1 takes both out of each room with one removal
// per room, marks it deleted, drops A1's copy and withdraws both
// identities; a refused withdrawal fails the command and a repeat finishes.
TEST_F(AgentRoomsLive, DeleteAgentLeavesEveryRoomMarksForgetsAndWithdrawsAndARepeatCompletes) {
  const std::string x = "0123456789ab";
  std::vector<Member> copies;
  for (auto [owner, device] : {std::pair{&world_.a1_, "desk-x1"}, std::pair{&world_.a2_, "laptop-x2"}}) {
    fs::create_directories(world_.folder() / device);
    copies.push_back(new_agent(world_.server(), world_.folder() / device, device, *owner, x, device));
    publish_key_packages(copies.back(), 2);
  }
  for (auto [room, name] : {std::pair{kGarden, "Garden"}, std::pair{kPorch, "Porch"}}) {
    world_.open_room(world_.a1_, room, name);
    world_.add(world_.a1_, room, {&copies[0], &copies[1]});
  }
  core::agent::AgentRecord record;
  record.id = x;
  record.name = "X";
  ASSERT_TRUE(
      core::net::put_setting(*world_.a1_.client, "agent." + x, core::agent::agent_record_to_json(record)));
  hand_over_a1();
  const fs::path files = shell_.state->profile() / "agents";
  fs::create_directories(files);
  for (const char* end : {".db", ".db-wal"}) write_file(files / (x + end), to_bytes("x"));
  {
    app::CoreLock lock = app::lock_app_state(*shell_.state->core());
    lock->agents_with_session.insert(x);
  }

  // Nothing but an agent id goes further than the check.
  auto odd = call("delete_agent", object_of({{"id", "../x"}}));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "no such agent");
  EXPECT_TRUE(proxy_->requests().empty());

  // The second withdrawal is refused.
  int unpublished = 0;
  proxy_->set_rule([&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    if (request_op(request) != "unpublish" || ++unpublished != 2) return std::nullopt;
    json::Value refused;
    refused.set("t", "re");
    refused.set("id", *answer.find("id"));
    refused.set("err", "not now");
    return json::write(refused);
  });
  auto first = call("delete_agent", object_of({{"id", x}}));
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("could not be removed from the directory: "), std::string::npos)
      << first.error();
  EXPECT_EQ(removal_rooms(), (std::vector<std::string>{"garden", "garden", "porch", "porch"}));
  EXPECT_TRUE(proxy_->requests_of("setAgents").size() >= 1u);
  EXPECT_FALSE(fs::exists(files / (x + ".db")));
  EXPECT_FALSE(fs::exists(files / (x + ".db-wal")));
  EXPECT_FALSE(core().agents_with_session.contains(x));
  auto marked = store::setting(a_store(), "agent." + x);
  ASSERT_TRUE(marked && *marked);
  EXPECT_EQ(json::write(**marked), R"({"deleted":true})");

  proxy_->set_rule({});
  auto again = call("delete_agent", object_of({{"id", x}}));
  ASSERT_TRUE(again) << again.error();
  // No room lists X any more, so the repeat removes nothing; the relay
  // withdrew the identity whose answer was refused, so nothing is left to
  // withdraw either.
  EXPECT_EQ(removal_rooms().size(), 4u);
  std::vector<std::string> withdrawn;
  for (const json::Value& request : proxy_->requests_of("unpublish")) {
    withdrawn.push_back(*request.find("identity")->if_string());
  }
  EXPECT_EQ(sorted(withdrawn), sorted({copies[0].identity, copies[1].identity}));
  auto listed = core::net::look_up_person_devices(*core().device, world_.a1_.person_id());
  ASSERT_TRUE(listed) << listed.error().to_string();
  for (const Member& copy : copies) EXPECT_EQ(std::ranges::count(*listed, copy.identity), 0) << copy.identity;
  // A2 reads the mark and drops its own copy of X's files.
  const fs::path a2_profile = world_.folder() / "a2-profile";
  fs::create_directories(a2_profile / "agents");
  write_file(a2_profile / "agents" / (x + ".db"), to_bytes("x"));
  world_.pass(world_.a2_);
  app::CoreState a2;
  a2.device.emplace(std::move(*world_.a2_.client));
  EXPECT_EQ(app::agents::forget_removed_agents(a2, a2_profile), std::nullopt);
  EXPECT_FALSE(fs::exists(a2_profile / "agents" / (x + ".db")));
  for (std::string_view room : {kGarden, kPorch}) {
    const std::vector<std::string> members = store::room_members(a_store(), room).value();
    for (const std::string& member : members) {
      EXPECT_FALSE(proto::is_agent_identity_of(member, world_.a1_.person_id(), x)) << member;
    }
  }
}

// While the upkeep has X's client out, the deletion waits for it and then
// completes; no session of X is left.
TEST_F(AgentRoomsLive, DeleteAgentWaitsForTheAgentsClient) {
  const std::string x = "0123456789ab";
  core::agent::AgentRecord record;
  record.id = x;
  record.name = "X";
  ASSERT_TRUE(
      store::put_setting(world_.a1_.store(), "agent." + x, core::agent::agent_record_to_json(record)));
  hand_over_a1();
  {
    app::CoreLock lock = app::lock_app_state(*shell_.state->core());
    lock->agents_in_upkeep.insert(x);
  }
  auto promise = std::make_shared<std::promise<app::CommandResult>>();
  auto answer = promise->get_future();
  app::dispatch(*shell_.handle, "delete_agent", object_of({{"id", x}}),
                [promise](app::CommandResult result) { promise->set_value(std::move(result)); });
  // It cannot end while the client is out.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(proxy_->requests_of("putSetting").empty());
  {
    app::CoreLock lock = app::lock_app_state(*shell_.state->core());
    lock->agents_in_upkeep.erase(x);
    lock->agents_with_session.insert(x);
  }
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  auto result = answer.get();
  ASSERT_TRUE(result) << result.error();
  app::CoreLock lock = app::lock_app_state(*shell_.state->core());
  EXPECT_FALSE(app::agents::holds_agent_session(*lock, x));
  EXPECT_FALSE(lock->agents_with_session.contains(x));
}

}  // namespace
}  // namespace nolvane::e2e
