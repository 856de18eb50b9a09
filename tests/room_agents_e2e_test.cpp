// Agents in rooms through the dispatcher against a real nolvane-relay: an
// agent of A signed in on A1 (a subscription provider, no keyring) added to
// the garden, its rows on both sides, removals, the room's agent rules and
// the agent's posting limit, and the provider statements of the loop that
// are never stated twice. A1 and later B1 run the commands from test
// shells, through proxies that count and rewrite the relay's answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "app/agents/provider_statements.h"
#include "app/commands/role_edits.h"
#include "app/errors/error_path.h"
#include "app/errors/wiring.h"
#include "app/report_hook.h"
#include "app/store_key.h"
#include "app/testing/shell_harness.h"
#include "base/clock.h"
#include "core/net/store_adapter.h"
#include "core/ops/key_package_ops.h"
#include "core/ops/roles_ops.h"
#include "core/store/profiles.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
#include "proto/identity.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using app::testing::object_of;
namespace fs = std::filesystem;

// The system's clocks moved ahead by the test, for the app's state.
class AheadClock final : public Clock {
 public:
  std::expected<std::chrono::nanoseconds, std::string> since_epoch() const override {
    auto now = system_clock().since_epoch();
    if (!now) return now;
    return *now + ahead_.load();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return system_clock().steady_now() + ahead_.load();
  }
  void advance(std::chrono::nanoseconds by) { ahead_ = ahead_.load() + by; }

 private:
  std::atomic<std::chrono::nanoseconds> ahead_{};
};

std::size_t room_agents_sends_to(RewriteProxy& proxy, std::string_view room) {
  std::size_t n = 0;
  for (const json::Value& request : proxy.requests_of("send")) {
    const json::Value* r = request.find("room");
    n += r && r->if_string() && *r->if_string() == room ? 1 : 0;
  }
  return n;
}

class RoomAgentsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    app::connect_error_path(*shell_.state, app::process_error_path(), app::process_kept_errors());
    app::process_error_path().set_event_sink(&shell_.events);
    ASSERT_TRUE(app::save_store_key(shell_.secrets, crypto::SecretBytes(store::testing::test_key())));
  }
  void TearDown() override {
    app::process_error_path().set_event_sink(nullptr);
    app::hook::set_report_error({});
    app::hook::set_readable_error_text({});
  }

  // `m` speaks through a proxy of its own and goes into `shell`'s state.
  RewriteProxy& hand_over(Member& m, app::testing::ShellHarness& shell) {
    proxies_.push_back(std::make_unique<RewriteProxy>(world_.relay().port()));
    world_.speak_through(m, proxies_.back()->address());
    app::CoreLock state = app::lock_app_state(*shell.state->core());
    state->server = world_.server();
    state->device.emplace(std::move(*m.client));
    state->connection_up = true;
    return *proxies_.back();
  }
  store::Store& store_in(app::testing::ShellHarness& shell) {
    return *net::store_of(*shell.state->core()->state.device, "the test").value();
  }

  app::CommandResult call(std::string_view name, const json::Value& args,
                          app::testing::ShellHarness* shell = nullptr) {
    auto result = (shell ? shell : &shell_)->call(name, args, std::chrono::seconds(90));
    if (!result) throw std::runtime_error(std::string(name) + " did not answer");
    return std::move(*result);
  }
  std::string answer_of(std::string_view name, const json::Value& args,
                        app::testing::ShellHarness* shell = nullptr) {
    auto result = call(name, args, shell);
    return result ? json::write(*result) : "failed: " + result.error();
  }
  json::Value in_garden(std::initializer_list<std::pair<const char*, json::Value>> more = {}) {
    json::Value out = object_of(more);
    out.set("room", std::string(kGarden));
    return out;
  }
  void sync(app::testing::ShellHarness& shell) {
    auto synced = call("sync", object_of({}), &shell);
    ASSERT_TRUE(synced) << synced.error();
  }

  // B1 (and A2 when asked) in the garden, which A1 owns, having read it.
  void garden_with_b(bool with_a2 = false) {
    world_.open_room(world_.a1_, kGarden, "Garden");
    publish_key_packages(world_.b1_, 5);
    std::vector<const Member*> joining = {&world_.b1_};
    if (with_a2) {
      publish_key_packages(world_.a2_, 5);
      joining.push_back(&world_.a2_);
    }
    world_.add(world_.a1_, kGarden, joining);
    world_.pass_until(
        {&world_.b1_, &world_.a2_},
        [&] {
          return world_.joined(world_.b1_, kGarden) && (!with_a2 || world_.joined(world_.a2_, kGarden));
        },
        "the garden's members joining");
  }

  // Agent X of A, made and set up on A1 through the commands: a
  // subscription provider and the stand-in's model. Gives its id.
  std::string make_x(std::string_view setup_more = "") {
    auto put = store::put_local_setting(store_in(shell_), "providers",
                                        *json::parse(R"([{"id":"sub","kind":"subscription"}])"));
    EXPECT_TRUE(put);
    auto made = call("create_agent", object_of({{"name", "X"}}));
    if (!made) throw std::runtime_error("create_agent: " + made.error());
    const std::string id = *made->value().find("id")->if_string();
    const std::string setup = fmt::format(R"({{"provider":"sub","model":"standin:ok"{}}})", setup_more);
    auto set = call("set_agent_setup", object_of({{"id", id}, {"setup", *json::parse(setup)}}));
    if (!set) throw std::runtime_error("set_agent_setup: " + set.error());
    return id;
  }
  std::string x_identity(std::string_view id) {
    return *proto::make_agent_identity(world_.a1_.person_id(), id, "desk-a1b2c3");
  }
  void state_providers() { app::agents::state_agent_providers(*shell_.handle); }

  // The missingKeys of agent `id`'s row in the garden, as room_agents answers.
  bool missing_keys(std::string_view id) {
    auto rows = call("room_agents", in_garden());
    if (!rows) throw std::runtime_error("room_agents: " + rows.error());
    for (const json::Value& row : *rows->value().if_array()) {
      if (*row.find("id")->if_string() == id) return *row.find("missingKeys")->if_bool();
    }
    throw std::runtime_error("room_agents: no row of " + std::string(id));
  }
  // A refresh of the own agents is running in `shell`'s state.
  bool refreshing(app::testing::ShellHarness* shell = nullptr) {
    return app::lock_app_state(*(shell ? shell : &shell_)->state->core())->published_agents_refreshing;
  }

  ThreeDevices world_;
  std::vector<std::unique_ptr<RewriteProxy>> proxies_;
  AheadClock clock_;
  app::testing::ShellHarness shell_{{}, app::AppStateOptions{.clock = &clock_}};
};

TEST_F(RoomAgentsLive, AnAgentJoinsIsListedOnBothSidesAndLeavesOnlyByItsOwnerOrTheRoomsOwner) {
  garden_with_b();
  // B's agent Y is in the garden already; A1 added it as the owner.
  const std::string y_id = "0b0b0b0b0b0b";
  fs::create_directories(world_.folder() / "y");
  Member y = new_agent(world_.server(), world_.folder() / "y", "y", world_.b1_, y_id, "phone-a7b8c9");
  publish_key_packages(y, 3);
  world_.add(world_.a1_, kGarden, {&y});
  world_.pass_until(
      {&world_.b1_}, [&] { return store::is_room_member(world_.b1_.store(), kGarden, y.identity).value(); },
      "B1 reading Y's arrival");
  RewriteProxy& proxy = hand_over(world_.a1_, shell_);
  const std::string x = make_x(R"(,"globalClaudeMd":true)");
  // The view answered is that of the changed entry.
  EXPECT_EQ(
      answer_of("set_agent_room", object_of({{"id", x},
                                             {"room", std::string(kGarden)},
                                             {"reacts", "every"},
                                             {"answers", "own"},
                                             {"files", false}})),
      R"({"react":"every","answers":"own","files":false,"roomLimits":["this room allows agents' files only )"
      R"(after your review"],"warnings":[{"code":"private","reason":"others here can reach your personal )"
      R"(instructions through this agent"},{"code":"own","reason":"this agent posts on its own, without your )"
      R"(review"},{"code":"every","reason":"this agent answers every new message"}]})");

  EXPECT_EQ(answer_of("add_agent_to_room", in_garden({{"id", x}})), "null");
  EXPECT_TRUE(lock_app_state(*shell_.state->core())->agents_to_announce.contains(x));
  world_.pass_until(
      {&world_.b1_},
      [&] { return store::is_room_member(world_.b1_.store(), kGarden, x_identity(x)).value(); },
      "B1 listing X");

  // The loop's pass states X's provider; B reads it with the room.
  state_providers();
  EXPECT_FALSE(lock_app_state(*shell_.state->core())->agents_to_announce.contains(x));
  world_.pass_until(
      {&world_.b1_}, [&] { return !store::room_agent_providers(world_.b1_.store(), kGarden)->empty(); },
      "B1 reading X's provider");

  // A's rows: X with its rules' warnings and, once the room was read after
  // the relay learnt it runs here, ready; B's agent Y removable by the owner.
  sync(shell_);
  const std::string reach = "others here can reach your personal instructions through this agent";
  auto x_row = [&](bool missing) {
    return fmt::format(
        R"({{"id":"{}","name":"X","owner":true,"canRemove":true,"privateReason":"{}","warnings":[)"
        R"({{"code":"untested","reason":"this agent needs a Test on this computer; until then it answers )"
        R"(nothing"}},{{"code":"private","reason":"{}"}},{{"code":"own","reason":"this agent posts on its own, without your )"
        R"(review"}},{{"code":"every","reason":"this agent answers every new message"}}],"canAnswerNow":true,)"
        R"("providers":"Anthropic · standin:ok","missingKeys":{}}})",
        x, reach, reach, missing);
  };
  const std::string y_row_for_a = fmt::format(
      R"({{"id":"{}","name":"Bot bob.042","owner":false,"canRemove":true,"warnings":[],"canAnswerNow":false,)"
      R"("providers":"provider not stated yet","missingKeys":false}})",
      y_id);
  EXPECT_EQ(answer_of("room_agents", in_garden()), "[" + y_row_for_a + "," + x_row(false) + "]");

  // X signed in on A2 too: one identity short, until added again.
  fs::create_directories(world_.folder() / "x2");
  Member x2 = new_agent(world_.server(), world_.folder() / "x2", "x2", world_.a2_, x, "laptop-d4e5f6");
  publish_key_packages(x2, 3);
  // The rows read the own agents A1 keeps; a sync lists them again.
  sync(shell_);
  EXPECT_EQ(answer_of("room_agents", in_garden()), "[" + y_row_for_a + "," + x_row(true) + "]");
  EXPECT_EQ(answer_of("add_agent_to_room", in_garden({{"id", x}})), "null");
  EXPECT_EQ(answer_of("room_agents", in_garden()), "[" + y_row_for_a + "," + x_row(false) + "]");

  // Removing an agent that is not there sends nothing and changes nothing.
  const std::size_t requests = proxy.requests().size();
  const std::size_t changed = shell_.events.payloads("changed").size();
  EXPECT_EQ(answer_of("remove_agent_from_room", in_garden({{"id", "0c0c0c0c0c0c"}})), "null");
  EXPECT_EQ(proxy.requests().size(), requests);
  EXPECT_EQ(shell_.events.payloads("changed").size(), changed);
  // The owner removes B's agent, as its row offers.
  EXPECT_EQ(answer_of("remove_agent_from_room", in_garden({{"id", y_id}})), "null");
  EXPECT_FALSE(store::is_room_member(store_in(shell_), kGarden, y.identity).value());
  EXPECT_EQ(proxy.requests_of("removal").size(), 1u);

  // B's view: X under A's name, not removable by a plain member, whose call sends nothing.
  world_.pass_until(
      {&world_.b1_}, [&] { return !store::is_room_member(world_.b1_.store(), kGarden, y.identity).value(); },
      "B1 reading Y's removal");
  app::testing::ShellHarness shell_b;
  RewriteProxy& proxy_b = hand_over(world_.b1_, shell_b);
  EXPECT_EQ(answer_of("room_agents", in_garden(), &shell_b),
            fmt::format(R"([{{"id":"{}","name":"Bot ann.042","owner":false,"canRemove":false,"warnings":[],)"
                        R"("canAnswerNow":true,"providers":"Anthropic · standin:ok","missingKeys":false}}])",
                        x));
  // The read started B1's first refresh of its own agents: counted once it ended.
  ASSERT_TRUE(eventually([&] { return !refreshing(&shell_b); }));
  const std::size_t b_requests = proxy_b.requests().size();
  EXPECT_EQ(answer_of("remove_agent_from_room", in_garden({{"id", x}}), &shell_b), "null");
  EXPECT_EQ(proxy_b.requests().size(), b_requests);
  EXPECT_TRUE(store::is_room_member(store_in(shell_b), kGarden, x_identity(x)).value());
}

// Reading the rows starts a refresh of the own agents at most once a minute:
// an agent another computer published after the connect shows after one.
TEST_F(RoomAgentsLive, AnAgentPublishedElsewhereShowsAfterTheRefreshAReadStarts) {
  garden_with_b();
  RewriteProxy& proxy = hand_over(world_.a1_, shell_);
  const std::string x = make_x();
  EXPECT_EQ(answer_of("add_agent_to_room", in_garden({{"id", x}})), "null");
  const auto asks = [&] { return proxy.requests_of("personDevices").size(); };
  const std::size_t before = asks();
  EXPECT_FALSE(missing_keys(x));
  ASSERT_TRUE(eventually([&] { return asks() == before + 1 && !refreshing(); })) << "the first refresh";

  // X on A2 too, after A1's refresh: the reads within the minute ask nothing.
  fs::create_directories(world_.folder() / "x2");
  Member x2 = new_agent(world_.server(), world_.folder() / "x2", "x2", world_.a2_, x, "laptop-d4e5f6");
  EXPECT_FALSE(missing_keys(x));
  EXPECT_FALSE(refreshing());
  EXPECT_EQ(asks(), before + 1);

  // A minute on, a read answers from the store at once and starts one ask,
  // whose `changed` has the page read X's row one identity short.
  clock_.advance(std::chrono::seconds(61));
  const std::size_t changed = shell_.events.payloads("changed").size();
  EXPECT_FALSE(missing_keys(x));
  ASSERT_TRUE(eventually([&] { return shell_.events.payloads("changed").size() > changed; }))
      << "the refresh's changed";
  EXPECT_TRUE(missing_keys(x));
  EXPECT_EQ(asks(), before + 2);
}

TEST_F(RoomAgentsLive, RulesAreCheckedFirstSignedIntoTheChainAndTheLimitReachesTheRelayFirst) {
  garden_with_b(true);
  world_.devices_of(world_.a1_, world_.a1_.person_id());  // A1 knows its own nickname
  RewriteProxy& proxy = hand_over(world_.a1_, shell_);
  app::testing::ShellHarness shell_b;
  hand_over(world_.b1_, shell_b);
  const std::string x = make_x();

  // Refused before the lock, so before anything is sent.
  struct Bad {
    const char* name;
    const char* command;
    json::Value args;
    std::string error;
  };
  const Bad bad[] = {
      {"ceiling 0", "set_agent_ceiling", in_garden({{"perMinute", 0}}),
       "a posting limit is a whole number from 1 to 600"},
      {"ceiling 601", "set_agent_ceiling", in_garden({{"perMinute", 601}}),
       "a posting limit is a whole number from 1 to 600"},
      {"files rule with a capital", "set_agent_files", in_garden({{"rule", "Review"}}),
       "the rule must be review, never or own"},
      {"reacts with a capital", "set_agent_room",
       in_garden({{"id", x}, {"reacts", "Mine"}, {"answers", "review"}, {"files", true}}),
       "what the agent reacts to must be click, mine, anyone or every, not \"Mine\""},
      {"answers with a capital", "set_agent_room",
       in_garden({{"id", x}, {"reacts", "mine"}, {"answers", "Review"}, {"files", true}}),
       "the answers must be review or own, not \"Review\""},
      {"limit 0", "set_agent_limit", object_of({{"id", x}, {"perMinute", 0}}),
       "a posting limit is a whole number from 1 to 600"},
      {"no agent id", "set_agent_limit", object_of({{"id", "X"}, {"perMinute", 3}}), "no such agent"},
      {"no agent id for the settings", "agent_room_settings", in_garden({{"id", "0123"}}), "no such agent"},
  };
  const std::size_t before = proxy.requests().size();
  for (const Bad& row : bad) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answer_of(row.command, row.args), "failed: " + row.error);
  }
  EXPECT_EQ(proxy.requests().size(), before);

  // A ceiling of 10 in B's rights and in the room limits of A's agent; null clears it.
  EXPECT_EQ(answer_of("set_agent_ceiling", in_garden({{"perMinute", 10}})), "null");
  sync(shell_b);
  auto rights = call("room_rights", in_garden(), &shell_b);
  ASSERT_TRUE(rights) << rights.error();
  EXPECT_EQ(json::write(*rights->value().find("agentCeiling")), "10");
  EXPECT_EQ(
      answer_of("agent_room_settings", in_garden({{"id", x}})),
      R"({"react":"mine","answers":"review","files":true,"roomLimits":["this room allows all agents together )"
      R"(at most 10 a minute","this room allows agents' files only after your review"],"warnings":[]})");
  EXPECT_EQ(answer_of("set_agent_ceiling", in_garden({{"perMinute", nullptr}})), "null");
  EXPECT_EQ(store::room_roles(store_in(shell_), kGarden).value()->agent_ceiling, std::nullopt);

  // A member's agents refused by the nickname the member rows show; a repeat adds a record, not a name.
  auto no_agents = [&] { return store::room_roles(store_in(shell_), kGarden).value()->no_agents; };
  const std::size_t records_before = proxy.requests_of("setRoles").size();
  EXPECT_EQ(answer_of("set_agents_allowed", in_garden({{"member", " bob.042 "}, {"allowed", false}})),
            "null");
  EXPECT_EQ(answer_of("set_agents_allowed", in_garden({{"member", "bob.042"}, {"allowed", false}})), "null");
  EXPECT_EQ(proxy.requests_of("setRoles").size(), records_before + 2);
  EXPECT_EQ(no_agents(), std::vector<std::string>{world_.b1_.person_id()});
  EXPECT_EQ(answer_of("set_agents_allowed", in_garden({{"member", " "}, {"allowed", true}})),
            "failed: the member is empty");
  EXPECT_EQ(answer_of("set_agents_allowed", in_garden({{"member", "bob.042"}, {"allowed", true}})), "null");
  EXPECT_TRUE(no_agents().empty());

  // A2 changes the roles first: one retry on top of its record keeps both.
  ASSERT_TRUE(net::change_room_roles(*world_.a2_.client, kGarden, app::commands::suspicious_edit(true)));
  const std::size_t set_roles = proxy.requests_of("setRoles").size();
  EXPECT_EQ(answer_of("set_agent_files", in_garden({{"rule", "never"}})), "null");
  EXPECT_EQ(proxy.requests_of("setRoles").size(), set_roles + 2);
  const store::RoomRoles both = *store::room_roles(store_in(shell_), kGarden).value();
  EXPECT_TRUE(both.suspicious_off);
  EXPECT_EQ(both.agent_files, records::AgentFiles::Never);

  // A private chat has no one to sign its rules.
  auto chat = call("start_private_chat", object_of({{"room", std::string(kGarden)}, {"member", "bob.042"}}));
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(
      answer_of("set_agent_ceiling", object_of({{"room", *chat->value().if_string()}, {"perMinute", 10}})),
      "failed: the room's agent ceiling could not be set: the server refused: a private chat has no owner or "
      "admins");

  // A limit of 3 lets three of X's posts through one window, the fourth waits.
  fs::create_directories(world_.folder() / "x2");
  Member x2 = new_agent(world_.server(), world_.folder() / "x2", "x2", world_.a2_, x, "laptop-d4e5f6");
  publish_key_packages(x2, 3);
  EXPECT_EQ(answer_of("add_agent_to_room", in_garden({{"id", x}})), "null");
  world_.pass_until({&x2}, [&] { return world_.joined(x2, kGarden); }, "X on A2 joining");
  EXPECT_EQ(answer_of("set_agent_limit", object_of({{"id", x}, {"perMinute", 3}})), "null");
  for (int i = 0; i < 4; ++i) world_.post(x2, kGarden, fmt::format("post {}", i));
  EXPECT_EQ(count(x2, "SELECT COUNT(*) FROM messages WHERE delivery = 'waiting'"), 1);

  // A deleted agent: the relay takes the limit, the record refuses it.
  std::vector<std::string> limit_answers;
  proxy.set_rule([&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    if (request_op(request) == "setAgentLimit") limit_answers.push_back(json::write(answer));
    return std::nullopt;
  });
  ASSERT_TRUE(store::put_setting(store_in(shell_), "agent." + x, *json::parse(R"({"deleted":true})")));
  EXPECT_EQ(answer_of("set_agent_limit", object_of({{"id", x}, {"perMinute", 5}})),
            "failed: this agent was deleted");
  proxy.set_rule(nullptr);
  ASSERT_EQ(limit_answers.size(), 1u);
  EXPECT_EQ(limit_answers[0].find("\"err\""), std::string::npos) << limit_answers[0];
}

TEST_F(RoomAgentsLive, AFailedStatementIsTriedAgainAloneAndReportedOnce) {
  world_.open_room(world_.a1_, kGarden, "Garden");
  world_.open_room(world_.a1_, kPorch, "Porch");
  world_.open_room(world_.a1_, kWorkshop, "Workshop");
  RewriteProxy& proxy = hand_over(world_.a1_, shell_);
  const std::string x = make_x();
  for (std::string_view room : {kGarden, kPorch, kWorkshop}) {
    EXPECT_EQ(answer_of("add_agent_to_room", object_of({{"room", std::string(room)}, {"id", x}})), "null");
  }
  auto sends = [&] {
    return std::vector<std::size_t>{room_agents_sends_to(proxy, kGarden), room_agents_sends_to(proxy, kPorch),
                                    room_agents_sends_to(proxy, kWorkshop)};
  };
  const std::vector<std::size_t> start = sends();
  auto since_start = [&] {
    std::vector<std::size_t> now = sends();
    for (std::size_t i = 0; i < now.size(); ++i) now[i] -= start[i];
    return now;
  };

  // The porch refuses: the garden's statement stays, the workshop is not tried.
  const RewriteProxy::Rule refuse_porch = [](const json::Value& request,
                                             const json::Value& answer) -> std::optional<std::string> {
    const json::Value* room = request.find("room");
    if (request_op(request) != "send" || !room || *room->if_string() != kPorch) return std::nullopt;
    json::Value out;
    out.set("t", "re");
    out.set("id", *answer.find("id"));
    out.set("err", "the porch is resting");
    return json::write(out);
  };
  proxy.set_rule(refuse_porch);
  state_providers();
  EXPECT_EQ(since_start(), (std::vector<std::size_t>{1, 1, 0}));
  EXPECT_TRUE(lock_app_state(*shell_.state->core())->agents_to_announce.contains(x));
  ASSERT_EQ(shell_.events.payloads("error").size(), 1u);
  EXPECT_NE(json::write(shell_.events.payloads("error")[0]).find("the porch is resting"), std::string::npos)
      << json::write(shell_.events.payloads("error")[0]);
  // The same failure again: the porch alone is tried, and nothing more is reported.
  state_providers();
  EXPECT_EQ(since_start(), (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(shell_.events.payloads("error").size(), 1u);

  proxy.set_rule(nullptr);
  state_providers();
  EXPECT_EQ(since_start(), (std::vector<std::size_t>{1, 3, 1}));
  {
    app::CoreLock state = lock_app_state(*shell_.state->core());
    EXPECT_TRUE(state->agents_to_announce.empty());
    EXPECT_TRUE(state->stated_provider_rooms.empty());
    EXPECT_EQ(state->reported_provider_error, std::nullopt);
    // A new failure after a success is reported again.
    state->agents_to_announce.insert(x);
  }
  proxy.set_rule(refuse_porch);
  state_providers();
  EXPECT_EQ(since_start(), (std::vector<std::size_t>{2, 4, 1}));
  EXPECT_EQ(shell_.events.payloads("error").size(), 2u);
  // A new model is stated again everywhere, the garden too.
  auto set =
      call("set_agent_setup",
           object_of({{"id", x}, {"setup", *json::parse(R"({"provider":"sub","model":"standin:other"})")}}));
  ASSERT_TRUE(set) << set.error();
  proxy.set_rule(nullptr);
  state_providers();
  EXPECT_EQ(since_start(), (std::vector<std::size_t>{3, 5, 2}));
}

}  // namespace
}  // namespace nolvane::e2e
