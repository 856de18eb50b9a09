// Letting a paused room's agents go on and deleting an agent, through the
// dispatcher against a real nolvane-relay. A1 runs the commands from a test
// shell's app state through a proxy that can cut its connection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/testing/shell_harness.h"
#include "core/net/store_adapter.h"
#include "core/store/message_queries.h"
#include "core/store/messages.h"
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
    const json::Value* t = request.find("t");
    if (t && t->if_string() && *t->if_string() == "send") return std::string();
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

}  // namespace
}  // namespace nolvane::e2e
