// The people commands through the dispatcher against a real nolvane-relay:
// the device list and removal, adding people, private chats and key
// changes. A's device A1 (and for one check B's B1) runs the commands from
// a test shell's app state, most of the time through a proxy that counts
// and rewrites the relay's answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "app/errors/error_path.h"
#include "app/errors/wiring.h"
#include "app/report_hook.h"
#include "app/testing/shell_harness.h"
#include "base/encoding.h"
#include "core/net/store_adapter.h"
#include "core/outbox/outbox.h"
#include "core/store/account_key.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/rooms.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using app::testing::object_of;
namespace fs = std::filesystem;

// The relay's answer to `answer`'s request replaced by {"ok": ok} or {"err": err}.
std::string people_answer(const json::Value& answer, std::string_view key, json::Value value) {
  json::Value out;
  out.set("t", "re");
  out.set("id", *answer.find("id"));
  out.set(std::string(key), std::move(value));
  return json::write(out);
}

class PeopleCommandsLive : public ::testing::Test {
 protected:
  // Errors reach the shell's events, with people's names, as in the app.
  void SetUp() override {
    app::connect_error_path(*shell_.state, app::process_error_path(), app::process_kept_errors());
    app::process_error_path().set_event_sink(&shell_.events);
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
    app::CoreState& state = shell.state->core()->state;
    state.device.emplace(std::move(*m.client));
    state.connection_up = true;
    return *proxies_.back();
  }

  app::CoreState& core() { return shell_.state->core()->state; }
  store::Store& store() { return *net::store_of(*core().device, "the test").value(); }

  app::CommandResult call(std::string_view name, const json::Value& args,
                          app::testing::ShellHarness* shell = nullptr) {
    auto result = (shell ? shell : &shell_)->call(name, args, std::chrono::seconds(90));
    if (!result) throw std::runtime_error(std::string(name) + " did not answer");
    return std::move(*result);
  }
  std::string error_of(std::string_view name, const json::Value& args) {
    auto result = call(name, args);
    return result ? "answered " + json::write(*result) : result.error();
  }
  std::size_t changed() { return shell_.events.payloads("changed").size(); }

  // B1 is in the garden, which A1 owns, and has read it.
  void garden_with_b() {
    world_.open_room(world_.a1_, kGarden, "Garden");
    publish_key_packages(world_.b1_, 5);
    world_.add(world_.a1_, kGarden, {&world_.b1_});
    world_.pass_until({&world_.b1_}, [&] { return world_.joined(world_.b1_, kGarden); }, "B1 joining");
  }

  Member other_device(Member& owner, std::string_view device, int packages) {
    fs::create_directories(world_.folder() / device);
    Member m = new_device(world_.server(), world_.folder() / device, device, owner, device);
    if (packages > 0) publish_key_packages(m, packages);
    return m;
  }

  ThreeDevices world_;
  std::vector<std::unique_ptr<RewriteProxy>> proxies_;
  app::testing::ShellHarness shell_;
};

TEST_F(PeopleCommandsLive, DevicesListsLabelsMarksAndCountsTheAccountsComputers) {
  Member a3 = other_device(world_.a1_, "laptop-a1b2c3", 0);
  fs::create_directories(world_.folder() / "agent");
  Member agent = new_agent(world_.server(), world_.folder() / "agent", "agent", world_.a1_, "0123456789ab",
                           "desk-a1b2c3");
  // The store holds the account's nickname, as after a sign-up.
  world_.devices_of(world_.a1_, world_.a1_.person_id());
  const std::string nickname = "ann.042";
  RewriteProxy& proxy = hand_over(world_.a1_, shell_);

  auto listed = call("devices", object_of({}));
  ASSERT_TRUE(listed) << listed.error();
  auto row = [&](std::string id, std::string name, bool current, bool agent_key) {
    return fmt::format(R"({{"id":"{}","name":"{}","nickname":"{}","current":{},"agentKey":{}}})", id, name,
                       nickname, current, agent_key);
  };
  // In the order of the full identities; the two laptops keep their whole ids.
  EXPECT_EQ(json::write(*listed),
            "[" + row("agent.0123456789ab.desk-a1b2c3", "agent.0123456789ab.desk", false, true) + "," +
                row("desk-a1b2c3", "desk", true, false) + "," +
                row("laptop-a1b2c3", "laptop-a1b2c3", false, false) + "," +
                row("laptop-d4e5f6", "laptop-d4e5f6", false, false) + "]");
  EXPECT_EQ(core().own_device_count, 3u);
  EXPECT_EQ(changed(), 0u);

  // A failed listing keeps the count it had.
  proxy.set_rule([](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    if (request_op(request) != "personDevices") return std::nullopt;
    return people_answer(answer, "err", "the directory is resting");
  });
  EXPECT_EQ(error_of("devices", object_of({})),
            "the devices could not be read: the server refused: the directory does not hold ann.042: the "
            "directory is resting");
  EXPECT_EQ(core().own_device_count, 3u);
  proxy.set_rule(nullptr);
}

TEST_F(PeopleCommandsLive, RemoveDeviceChecksTheAnswerAndSyncsAfterwards) {
  Member a3 = other_device(world_.a1_, "laptop-a1b2c3", 0);
  // A room gives the pass after a removal something to ask the relay.
  world_.open_room(world_.a1_, kGarden, "Garden");
  RewriteProxy& proxy = hand_over(world_.a1_, shell_);
  const std::string person = world_.a1_.person_id();

  EXPECT_EQ(error_of("remove_device", object_of({{"id", " desk-a1b2c3 "}})),
            "this is the device you are using");

  // The relay refuses an unknown device; the proxy puts other answers in its place.
  struct Row {
    const char* name;
    std::optional<json::Value> ok;
    std::string result;  // the answer as JSON, or the error
  };
  json::Value number_list = json::Array{json::Value(person + "/a"), json::Value(std::uint64_t{7})};
  const Row rows[] = {
      {"the relay's refusal", std::nullopt,
       "the device could not be removed: the server refused: no such device"},
      {"no removed list", json::Value(json::Object{}),
       "the device could not be removed: the server sent something unexpected: the removeDevice answer has "
       "no "
       "removed list"},
      {"a number in the list", object_of({{"removed", number_list}}),
       "the device could not be removed: the server sent something unexpected: the removeDevice answer holds "
       "an identity that is not a string"},
      {"an empty list", object_of({{"removed", json::Array{}}}), "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t changed_before = changed();
    proxy.set_rule(
        [&row](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
          if (request_op(request) != "removeDevice" || !row.ok) return std::nullopt;
          return people_answer(answer, "ok", *row.ok);
        });
    auto result = call("remove_device", object_of({{"id", "gone-000000"}}));
    EXPECT_EQ(result ? json::write(*result) : result.error(), row.result);
    EXPECT_EQ(changed(), changed_before + (result ? 1 : 0));
  }
  proxy.set_rule(nullptr);
  // Only the account's own person id goes with the id as typed.
  const auto sent = proxy.requests_of("removeDevice");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(*sent.back().find("identity")->if_string(), person + "/gone-000000");

  auto removed = call("remove_device", object_of({{"id", " laptop-a1b2c3"}}));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(json::write(*removed), "1");
  auto listed = call("devices", object_of({}));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(json::write(*listed).find("laptop-a1b2c3"), std::string::npos);
  EXPECT_EQ(core().own_device_count, 2u);

  // The pass after a removal fails: reported as an error, the count still answered.
  bool cut = false;
  proxy.set_rule([&cut](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    if (request_op(request) == "removeDevice") {
      cut = true;
      return std::nullopt;
    }
    if (cut) return std::string();
    return std::nullopt;
  });
  const std::size_t errors_before = shell_.events.payloads("error").size();
  auto after = call("remove_device", object_of({{"id", "laptop-d4e5f6"}}));
  proxy.set_rule(nullptr);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(json::write(*after), "1");
  const auto errors = shell_.events.payloads("error");
  ASSERT_EQ(errors.size(), errors_before + 1);
  EXPECT_TRUE(errors.back().starts_with("\"the device was removed, but syncing after it failed: "))
      << errors.back();
  EXPECT_FALSE(core().connection_up);
}

TEST_F(PeopleCommandsLive, AddPersonCountsTheDevicesItAdds) {
  world_.open_room(world_.a1_, kGarden, "Garden");
  publish_key_packages(world_.b1_, 3);
  const std::string bob = world_.b1_.person_id();
  RewriteProxy& proxy = hand_over(world_.a1_, shell_);
  auto garden_members = [&] { return *store::room_members(store(), kGarden); };

  auto first = call("add_person", object_of({{"room", std::string(kGarden)}, {"name", " bob.042 "}}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(json::write(*first), "1");
  auto asked = proxy.requests_of("personDevices");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(*asked.back().find("nickname")->if_string(), "bob.042");
  EXPECT_EQ(changed(), 1u);

  // Two more devices come: two of three are new.
  Member b2 = other_device(world_.b1_, "tablet-0a0b0c", 2);
  Member b3 = other_device(world_.b1_, "watch-0d0e0f", 2);
  const std::size_t packages_before = proxy.requests_of("takeKeyPackage").size();
  auto second = call("add_person", object_of({{"room", std::string(kGarden)}, {"name", "\t" + bob}}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(json::write(*second), "2");
  asked = proxy.requests_of("personDevices");
  EXPECT_EQ(*asked.back().find("person")->if_string(), bob);
  EXPECT_EQ(proxy.requests_of("takeKeyPackage").size(), packages_before + 2);
  EXPECT_EQ(garden_members().size(), 4u);

  // Everyone is in: 0, nothing sent to the room, and still `changed`.
  const std::size_t sends_before = proxy.requests_of("send").size();
  auto third = call("add_person", object_of({{"room", std::string(kGarden)}, {"name", "bob.042"}}));
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(json::write(*third), "0");
  EXPECT_EQ(proxy.requests_of("send").size(), sends_before);
  EXPECT_EQ(changed(), 3u);

  EXPECT_EQ(error_of("add_person", object_of({{"room", std::string(kGarden)}, {"name", "nobody.404"}})),
            "nobody.404 could not be added: the server refused: nobody.404 has no account on nolvane");

  // A change of the room that waits for its answer holds the next one back.
  Member b5 = other_device(world_.b1_, "pad-202020", 3);
  auto package = core().device->request("takeKeyPackage", object_of({{"identity", b5.identity}}));
  ASSERT_TRUE(package);
  const Bytes bytes = *base64_decode(*package->ok.find("bytes")->if_string());
  ASSERT_TRUE(outbox::enqueue_change(store(), kGarden, "held", {bytes}, {}, *store::now_ms(store())));
  EXPECT_EQ(error_of("add_person", object_of({{"room", std::string(kGarden)}, {"name", "bob.042"}})),
            "bob.042 could not be added: store: a key change for garden is already waiting for the room's "
            "answer");
  EXPECT_EQ(changed(), 3u);
}

TEST_F(PeopleCommandsLive, APlainMemberIsStoppedBeforeTheDirectoryIsAsked) {
  garden_with_b();
  app::testing::ShellHarness shell_b;
  RewriteProxy& proxy = hand_over(world_.b1_, shell_b);
  auto result =
      call("add_person", object_of({{"room", std::string(kGarden)}, {"name", "someone.123"}}), &shell_b);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "only the room's owner and admins add people");
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_TRUE(shell_b.events.payloads("changed").empty());
}

TEST_F(PeopleCommandsLive, StartPrivateChatFindsResumesOrStartsOne) {
  garden_with_b();
  // A1 knows its own nickname as the member list shows it.
  world_.devices_of(world_.a1_, world_.a1_.person_id());
  RewriteProxy& proxy = hand_over(world_.a1_, shell_);
  const json::Value with_bob = object_of({{"room", " garden "}, {"member", "bob.042"}});
  auto rooms = [&] { return *store::room_ids(store()); };
  const std::size_t rooms_at_start = rooms().size();

  // A refusal leaves no room behind and reads as the relay's text alone.
  proxy.set_rule([](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    if (request_op(request) != "openPrivate") return std::nullopt;
    return people_answer(answer, "err", "private chats are resting");
  });
  EXPECT_EQ(error_of("start_private_chat", with_bob), "private chats are resting");
  EXPECT_EQ(rooms().size(), rooms_at_start);

  // The connection breaks before the answer: the started room stays and is resumed.
  proxy.set_rule([](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    if (request_op(request) == "openPrivate") return std::string();
    return std::nullopt;
  });
  auto broken = call("start_private_chat", with_bob);
  ASSERT_FALSE(broken);
  ASSERT_EQ(rooms().size(), rooms_at_start + 1);
  const std::string started = rooms().back();
  proxy.set_rule(nullptr);
  const std::size_t changed_before = changed();
  auto resumed = call("start_private_chat", with_bob);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(json::write(*resumed), json::write(json::Value(started)));
  EXPECT_EQ(rooms().size(), rooms_at_start + 1);
  EXPECT_EQ(changed(), changed_before + 1);
  // The two devices of the chat: A1 and B1.
  EXPECT_EQ(store::room_members(store(), started)->size(), 2u);

  // Once opened, the chat is found without a request and without `changed`.
  const std::size_t requests_before = proxy.requests().size();
  auto again = call("start_private_chat", with_bob);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json::write(*again), json::write(json::Value(started)));
  EXPECT_EQ(proxy.requests().size(), requests_before);
  EXPECT_EQ(changed(), changed_before + 1);

  // The opening record names both people in ascending order; `via` is trimmed.
  const auto opened = proxy.requests_of("openPrivate");
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(*opened.back().find("via")->if_string(), "garden");
  const std::string record = *opened.back().find("record")->find("record")->if_string();
  std::vector<std::string> pair = {world_.a1_.person_id(), world_.b1_.person_id()};
  std::ranges::sort(pair);
  EXPECT_NE(record.find(fmt::format(R"(["{}","{}"])", pair[0], pair[1])), std::string::npos) << record;

  EXPECT_EQ(error_of("add_person", object_of({{"room", started}, {"name", "bob.042"}})),
            "a private chat holds only its two people");
  EXPECT_EQ(error_of("start_private_chat", object_of({{"room", "garden"}, {"member", "ann.042"}})),
            "you cannot start a private chat with yourself");
}

TEST_F(PeopleCommandsLive, AcceptingAChangedKeyTakesThePersonBackIn) {
  garden_with_b();
  Member b2 = world_.start_over_b("phone-b2c3d4");
  publish_key_packages(b2, 3);
  const Bytes new_key = **store::account_public_key(b2.store());
  const std::string code = *store::own_key_code(b2.store());
  hand_over(world_.a1_, shell_);

  // Looking B up under the new key records the change and trusts nothing.
  EXPECT_EQ(error_of("add_person", object_of({{"room", std::string(kGarden)}, {"name", "bob.042"}})),
            "bob.042 could not be added: the server refused: bob.042's account key changed; not trusted");
  auto changes = call("key_changes", object_of({}));
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_EQ(json::write(*changes),
            fmt::format(R"([{{"nickname":"bob.042","code":"{}","newKey":"{}","rooms":[{{"id":"garden",)"
                        R"("name":"Garden"}}],"unfinished":false}}])",
                        code, hex_encode(new_key)));

  std::string upper = hex_encode(new_key);
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto accepted = call("accept_key_change", object_of({{"newKeyHex", "  " + upper + "\n"}}));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(json::write(*accepted), R"("bob.042 is back in Garden")");
  const auto members = *store::room_members(store(), kGarden);
  EXPECT_NE(std::ranges::find(members, b2.identity), members.end());
  EXPECT_EQ(std::ranges::find(members, world_.b1_.identity), members.end());

  EXPECT_EQ(
      error_of("accept_key_change", object_of({{"newKeyHex", hex_encode(new_key)}})),
      "the new key could not be accepted: the server refused: no key change is waiting for that key; the "
      "notice may be out of date");
  auto none = call("key_changes", object_of({}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(json::write(*none), "[]");

  auto own = call("key_code", object_of({}));
  ASSERT_TRUE(own) << own.error();
  EXPECT_TRUE(std::regex_match(json::write(*own), std::regex(R"("\d{4}( \d{4}){4}")"))) << json::write(*own);
}

// A1's pass reads Garden's removal of B's old device before anything else
// meets B's new key: the change is still shown for Garden, which then holds
// no device of B's, and accepting takes B back in there.
TEST_F(PeopleCommandsLive, AStartOverMetWhenItsRemovalIsReadIsShownForTheRoomLeft) {
  garden_with_b();
  // The hourly key-reset check is done, so the next passes read rooms only.
  world_.pass(world_.a1_);
  Member b2 = world_.start_over_b("phone-b2c3d4");
  publish_key_packages(b2, 3);
  const Bytes new_key = **store::account_public_key(b2.store());
  world_.pass_until(
      {&world_.a1_},
      [&] { return !store::is_room_member(world_.a1_.store(), kGarden, world_.b1_.identity).value(); },
      "A1 carrying out the removal of B's old device");
  hand_over(world_.a1_, shell_);

  auto changes = call("key_changes", object_of({}));
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_NE(json::write(*changes).find(R"("rooms":[{"id":"garden","name":"Garden"}])"), std::string::npos)
      << json::write(*changes);
  auto accepted = call("accept_key_change", object_of({{"newKeyHex", hex_encode(new_key)}}));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(json::write(*accepted), R"("bob.042 is back in Garden")");
  EXPECT_TRUE(store::is_room_member(store(), kGarden, b2.identity).value());
}

TEST_F(PeopleCommandsLive, AnAcceptanceThatFailedInOneRoomCanBeRunAgain) {
  garden_with_b();
  constexpr std::string_view kAttic = "attic";
  world_.open_room(world_.a1_, kAttic, "Attic");
  world_.add(world_.a1_, kAttic, {&world_.b1_});
  Member b2 = world_.start_over_b("phone-b2c3d4");
  publish_key_packages(b2, 5);
  const std::string new_key = hex_encode(**store::account_public_key(b2.store()));
  RewriteProxy& proxy = hand_over(world_.a1_, shell_);
  ASSERT_FALSE(call("add_person", object_of({{"room", std::string(kGarden)}, {"name", "bob.042"}})));

  // The rooms are handled in the order they were made: the attic's key
  // package of B's new device is refused, so the attic keeps B's old device.
  int packages = 0;
  proxy.set_rule([&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    if (request_op(request) != "takeKeyPackage" || ++packages != 2) return std::nullopt;
    return people_answer(answer, "err", "no key package left");
  });
  auto first = call("accept_key_change", object_of({{"newKeyHex", new_key}}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(
      json::write(*first),
      R"("bob.042 is back in Garden; could not take bob.042 back into Attic: bob.042/phone-b2c3d4: the )"
      R"(server refused: no key package left; none of the new devices could be added yet; the old ones )"
      R"(stay until one can")");
  auto open = call("key_changes", object_of({}));
  ASSERT_TRUE(open) << open.error();
  EXPECT_NE(json::write(*open).find(R"("unfinished":true)"), std::string::npos) << json::write(*open);

  proxy.set_rule(nullptr);
  auto second = call("accept_key_change", object_of({{"newKeyHex", new_key}}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(json::write(*second), R"("nothing had to change in Garden; bob.042 is back in Attic")");
  const auto attic = *store::room_members(store(), kAttic);
  EXPECT_NE(std::ranges::find(attic, b2.identity), attic.end());
  auto none = call("key_changes", object_of({}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(json::write(*none), "[]");
}

}  // namespace
}  // namespace nolvane::e2e
