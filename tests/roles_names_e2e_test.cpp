// The role, display-name and invitation commands through the dispatcher
// against a real nolvane-relay: A (the room's owner) runs them from the
// test shell with its client in the app state, behind a proxy that keeps
// A's requests and can rewrite the relay's answers; B and C are two more
// people in the room, each with a store of their own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "app/commands/role_edits.h"
#include "app/testing/shell_harness.h"
#include "core/net/fixtures/tcp_proxy.h"
#include "core/net/store_adapter.h"
#include "core/ops/roles_ops.h"
#include "core/outbox/outbox.h"
#include "core/store/helpers.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/role_chain.h"
#include "core/store/roles.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using app::testing::object_of;
using Ordinary = records::RoleRecord::Ordinary;

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// The room of every answer's request, for counting what A sent where.
std::string room_of(const json::Value& request) {
  const json::Value* room = request.find("room");
  return room && room->if_string() ? *room->if_string() : "";
}

// Only A reaches the relay through the proxy, so the requests it records are A's alone. By the end
// of SetUp A's client has moved into the app state; from then on the tests reach A's store with
// a_store(), while B and C are used through their Member.
class RolesNamesLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    proxy_ = std::make_unique<RewriteProxy>(port_of(server_));
    a_ = new_person_device(proxy_->address(), dir_.path(), "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    b_ = new_person_device(server_, dir_.path(), "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    c_ = new_person_device(server_, dir_.path(), "c", "cat@example.org", "cat.042", "phone-a7b8c9");
    nicknames_ = {{&a_, "ann.042"}, {&b_, "bob.042"}, {&c_, "cat.042"}};
    // Every store knows every person and nickname, as the directory tells them.
    for (auto& [m, unused] : nicknames_) {
      // Three stores times three people makes nine entries, each store's own person included. The
      // commands take nicknames, so A's store has to know whom each one names.
      for (auto& [p, nickname] : nicknames_) {
        auto remembered = store::remember_person(m->store(), p->person_id(), p->person.account.public_key,
                                                 std::string(nickname));
        ASSERT_TRUE(remembered) << remembered.error().message();
      }
    }
    for (Member* m : {&b_, &c_}) publish_key_packages(*m, 2);
    roles_.owner = a_.person_id();
    open_room(a_, kRoom, roles_);
    take_role_chain(a_, kRoom, {&a_});
    // Holds who must read the next change: A alone when B joins, A and B when C joins.
    std::vector<Member*> in = {&a_};
    for (Member* joiner : {&b_, &c_}) {
      ASSERT_NO_FATAL_FAILURE(add(*joiner, in));
      take_role_chain(*joiner, kRoom, {&a_});
      in.push_back(joiner);
    }
    open_room(a_, kPorch, roles_);
    take_role_chain(a_, kPorch, {&a_});
    // A's client goes into the app state; the commands use it from there.
    core().device.emplace(std::move(*a_.client));
    core().connection_up = true;
  }

  // A adds `joiner`; every member in `in` reads the change.
  void add(Member& joiner, const std::vector<Member*>& in) {
    const Bytes package = take_key_package(a_, joiner.identity);
    // substr(33) keeps the rest of the identity to tell one joiner's change id from another's; an
    // identity shorter than 33 characters would make it throw.
    auto change = outbox::enqueue_change(a_.store(), kRoom, "add-" + joiner.identity.substr(33), {package},
                                         {}, now_of(a_));
    ASSERT_TRUE(change) << change.error().message();
    ASSERT_EQ(flush_outbox(a_, kRoom).taken.size(), 1u);
    for (Member* m : in) read_room(*m, kRoom);
    ASSERT_EQ(send_welcomes(a_), 1);
    join_from_welcome(joiner, wait_for_welcome(joiner, kRoom), roles_, a_);
  }

  app::CoreState& core() { return shell_.state->core()->state; }
  Store& a_store() { return *net::store_of(*core().device, "the test").value(); }

  // The command's JSON answer, or "error: " and its text.
  std::string call(std::string_view name, const json::Value& args) {
    // Three endings: no result within 90 seconds, an error with the command's own text, or its
    // JSON, which is "null" for the commands here that only change something.
    auto result = shell_.call(name, args, std::chrono::seconds(90));
    if (!result) return std::string(name) + " did not answer";
    if (!*result) return "error: " + result->error();
    return json::write(**result);
  }

  // The head of the member's verified chain; reads the room first.
  Ordinary head_of(Member& m) {
    // Failures throw because gtest's ASSERT macros work only in functions that return void.
    auto read = net::flush_and_confirm_room(*m.client, kRoom);
    if (!read) throw std::runtime_error("read the room: " + read.error().to_string());
    return head_in(m.store());
  }
  // Reads what the store already holds, without asking the relay, so a test can see whether a
  // command itself brought the store up to date. Throws when the room has no role record or its
  // head is not of the Ordinary form.
  Ordinary head_in(Store& store) {
    auto head = store::verify_room_roles(store, kRoom).value();
    if (!head) throw std::runtime_error("no role record");
    return std::get<Ordinary>(head->parsed.form);
  }
  std::size_t porch_sends() {
    std::size_t n = 0;
    for (const json::Value& request : proxy_->requests_of("send")) n += room_of(request) == kPorch;
    return n;
  }
  std::size_t set_roles_sent() { return proxy_->requests_of("setRoles").size(); }
  std::size_t changed_events() { return shell_.events.payloads("changed").size(); }

  // Members are destroyed in reverse order: shell_, with A's client in its app state, goes first,
  // then the devices, the proxy and the relay, and last dir_, whose path the devices were given.
  core::store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::unique_ptr<RewriteProxy> proxy_;
  std::string server_;
  Member a_, b_, c_;
  std::map<Member*, std::string> nicknames_;
  store::RoomRoles roles_;
  app::testing::ShellHarness shell_;
};

// ---- roles ----

TEST_F(RolesNamesLive, MakingTheOwnerAnAdminIsRefusedBeforeAnythingIsSent) {
  struct Row {
    const char* command;
    const char* member;
    const char* want;
  };
  // Spaces around a name are trimmed, so " ann.042 " finds A and "  " counts as empty. Passing
  // ownership makes the old owner an admin, so A passing it to A would put A in both places, hence
  // the same refusal as for make_admin.
  const Row rows[] = {
      {"make_admin", " ann.042 ",
       "error: ann.042 could not be made an admin: refused: the role record lists the owner among the "
       "admins"},
      {"pass_ownership", "ann.042",
       "error: ann.042 could not be made the owner: refused: the role record lists the owner among the "
       "admins"},
      {"make_admin", "dan.042", "error: no member is named dan.042"},
      {"unmake_admin", "  ", "error: the member is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + std::string(" ") + row.member);
    EXPECT_EQ(call(row.command, object_of({{"room", std::string(kRoom)}, {"member", row.member}})), row.want);
  }
  EXPECT_EQ(set_roles_sent(), 0u);

  // A private chat has no roles to change: refused here, nothing sent.
  ASSERT_TRUE(store::put_room_roles(
      a_store(), kPorch, store::RoomRoles{.admins = {a_.person_id(), b_.person_id()}}, 0, std::nullopt));
  // The middle of the error depends on the command, as "an admin" and "the owner" show above, so
  // only its start and end are compared.
  for (const char* command : {"make_admin", "unmake_admin", "pass_ownership"}) {
    SCOPED_TRACE(command);
    const std::string got = call(command, object_of({{"room", std::string(kPorch)}, {"member", "ann.042"}}));
    EXPECT_TRUE(got.starts_with("error: ann.042 could not be made ")) << got;
    EXPECT_TRUE(got.ends_with(": the server refused: a private chat has no owner or admins")) << got;
  }
  // Still none, although the error says the server refused: the private chat was recognised from
  // the roles just put into A's store.
  EXPECT_EQ(set_roles_sent(), 0u);
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(RolesNamesLive, AdminsComeAndGoAndOwnershipPassesToAnAdmin) {
  const auto room = std::string(kRoom);
  // C is made an admin before B, yet the list is expected in sorted order, not in the order of the
  // commands.
  ASSERT_EQ(call("make_admin", object_of({{"room", room}, {"member", "cat.042"}})), "null");
  ASSERT_EQ(call("make_admin", object_of({{"room", room}, {"member", "bob.042"}})), "null");
  EXPECT_EQ(head_in(a_store()).admins, sorted({b_.person_id(), c_.person_id()}));
  ASSERT_EQ(call("unmake_admin", object_of({{"room", room}, {"member", "bob.042"}})), "null");
  EXPECT_EQ(head_in(a_store()).admins, (std::vector<std::string>{c_.person_id()}));

  // A's own store applied each accepted record through the room step.
  ASSERT_EQ(call("pass_ownership", object_of({{"room", room}, {"member", "cat.042"}})), "null");
  // A's store is read as it stands, B's after fetching from the relay; both must show C moved from
  // the admins to owner and A in C's place.
  for (const Ordinary& head : {head_in(a_store()), head_of(b_)}) {
    EXPECT_EQ(head.owner, c_.person_id());
    EXPECT_EQ(head.admins, (std::vector<std::string>{a_.person_id()}));
  }
  // Four commands, four setRoles requests and four events: no command needed a second attempt.
  EXPECT_EQ(set_roles_sent(), 4u);
  EXPECT_EQ(changed_events(), 4u);
}

// C, an admin, changes a room rule while A makes B an admin on the head A
// last read: A's first record is refused, the room step brings C's in, and
// the record rebuilt on it is accepted, keeping C's change.
TEST_F(RolesNamesLive, TwoChangesAtOnceCostTheLoserOneRetry) {
  const auto room = std::string(kRoom);
  ASSERT_EQ(call("make_admin", object_of({{"room", room}, {"member", "cat.042"}})), "null");
  // Brings C's store up to the record that makes it an admin, on which its change below is built.
  ASSERT_EQ(head_of(c_).admins, (std::vector<std::string>{c_.person_id()}));

  // The rule runs on the proxy's thread and the test reads `answers` on its own, hence the lock.
  std::mutex mutex;
  std::vector<std::string> answers;
  proxy_->set_rule([&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    const json::Value* t = request.find("t");
    if (t && t->if_string() && *t->if_string() == "setRoles") {
      const json::Value* err = answer.find("err");
      std::lock_guard lock(mutex);
      answers.push_back(err && err->if_string() ? *err->if_string() : "accepted");
    }
    return std::nullopt;
  });
  // C is connected straight to the relay, so this request does not show in `answers`. A does not
  // read the room before its command below, so its store still holds the older head.
  auto c_change = net::change_room_roles(*c_.client, kRoom, app::commands::suspicious_edit(true));
  ASSERT_TRUE(c_change) << c_change.error().to_string();

  ASSERT_EQ(call("make_admin", object_of({{"room", room}, {"member", "bob.042"}})), "null");
  {
    std::lock_guard lock(mutex);
    // The attempt on the old head is refused with kRolesChanged and the rebuilt one accepted. The
    // command still answered "null", so its caller does not see the retry.
    EXPECT_EQ(answers, (std::vector<std::string>{std::string(net::kRolesChanged), "accepted"}));
  }
  for (Member* m : {&b_, &c_}) {
    SCOPED_TRACE(m->identity);
    const Ordinary head = head_of(*m);
    EXPECT_EQ(head.admins, sorted({b_.person_id(), c_.person_id()}));
    EXPECT_TRUE(head.settings.suspicious_off) << "A's record is built on C's";
  }
  EXPECT_EQ(head_in(a_store()), head_of(b_));
}

// ---- display names ----

TEST_F(RolesNamesLive, TheGeneralNameGoesToEveryRoomWithoutANameOfItsOwn) {
  // Taken before the first command, so that whatever SetUp sent to the porch does not matter.
  const std::size_t porch_before = porch_sends();
  ASSERT_EQ(
      call("set_room_display_name", object_of({{"room", std::string(kPorch)}, {"name", " Porch Ann\t"}})),
      "null");
  EXPECT_EQ(porch_sends(), porch_before + 1) << "the room's own name went into the room";

  ASSERT_EQ(call("set_display_name", object_of({{"name", "  Ann Smith "}})), "null");
  read_room(b_, kRoom);
  EXPECT_EQ(store::profile_name_in_room(b_.store(), kRoom, a_.person_id()).value(), "Ann Smith");
  EXPECT_EQ(porch_sends(), porch_before + 1) << "a room with its own name gets nothing";

  // The room's own name wins until it is removed; then the general one goes in.
  ASSERT_EQ(call("set_room_display_name", object_of({{"room", std::string(kRoom)}, {"name", "Annie"}})),
            "null");
  ASSERT_EQ(call("set_display_name", object_of({{"name", "Ann Jones"}})), "null");
  read_room(b_, kRoom);
  EXPECT_EQ(store::profile_name_in_room(b_.store(), kRoom, a_.person_id()).value(), "Annie");
  ASSERT_EQ(call("set_room_display_name", object_of({{"room", std::string(kRoom)}, {"name", nullptr}})),
            "null");
  read_room(b_, kRoom);
  EXPECT_EQ(store::profile_name_in_room(b_.store(), kRoom, a_.person_id()).value(), "Ann Jones");

  // A room id the store does not hold only changes the setting.
  const std::size_t sends = proxy_->requests_of("send").size();
  ASSERT_EQ(call("set_room_display_name", object_of({{"room", "elsewhere"}, {"name", "Far Ann"}})), "null");
  EXPECT_EQ(proxy_->requests_of("send").size(), sends);
  EXPECT_EQ(call("own_names", object_of({{"room", "elsewhere"}})),
            R"({"displayName":"Ann Jones","nickname":"ann.042","roomName":"Far Ann"})");
  // kRoom is not listed, because setting its name to null removed the entry instead of storing a
  // null.
  EXPECT_EQ(json::write(store::setting(a_store(), "profile.rooms").value().value()),
            R"({"elsewhere":"Far Ann","porch":"Porch Ann"})");
  // One change for the porch, two general names, two for kRoom (set, then removed) and one for
  // "elsewhere" make six; own_names adds none.
  EXPECT_EQ(changed_events(), 6u);

  // Characters are counted, not bytes: 64 two-byte letters pass, 65 do not.
  std::string name;
  for (int i = 0; i < 64; ++i) name += "é";
  ASSERT_EQ(call("set_display_name", object_of({{"name", name}})), "null");
  EXPECT_EQ(call("set_display_name", object_of({{"name", name + "é"}})),
            "error: your name could not be saved: refused: a display name must be at most 64 characters");
  // The refused 65-letter name left the earlier one in place. Asked without a room, the answer has
  // no roomName.
  EXPECT_EQ(call("own_names", json::Object{}), R"({"displayName":")" + name + R"(","nickname":"ann.042"})");
}

// With the relay silent the command fails after the answer limit, and the
// name it wrote here first is what own_names reads.
TEST_F(RolesNamesLive, ASilentRelayFailsTheCommandYetTheNameIsKeptHere) {
  net::live::TcpProxy silent(port_of(server_));
  silent.match({"/connect"});
  net::ClientOptions options;
  // Far below the 90 seconds of call(), so the client's own limit ends the wait and the command
  // can still answer with an error.
  options.limits.answer = std::chrono::milliseconds(1'500);
  // The new client takes over the old one's store, so A stays the same person with the same data;
  // only the address and the options change.
  auto held = std::move(*core().device).into_store();
  auto client = RelayClient::create(std::move(held), silent.address(), options);
  ASSERT_TRUE(client) << client.error().to_string();
  core().device.emplace(std::move(*client));
  ASSERT_TRUE(core().device->connect());
  // Held only after connect(), which needs the relay's replies to succeed.
  silent.hold_to_client(true);

  const std::string failed = call("set_display_name", object_of({{"name", "Quiet Ann"}}));
  EXPECT_TRUE(failed.starts_with("error: your name could not be saved: the server did not answer putSetting"))
      << failed;
  EXPECT_EQ(call("own_names", json::Object{}), R"({"displayName":"Quiet Ann","nickname":"ann.042"})");
  // The name was stored, but a command that fails here raises no event.
  EXPECT_EQ(changed_events(), 0u);
  silent.hold_to_client(false);
}

// ---- invitations ----

TEST_F(RolesNamesLive, InvitationsAreReadStrictlyFromTheRelaysAnswer) {
  EXPECT_EQ(call("invites", json::Object{}), R"({"left":5,"perMonth":5,"invites":[]})");

  struct Row {
    const char* name;
    const char* payload;  // the rewritten answer's ok
    std::string want;
  };
  const std::string unexpected =
      "error: your invitations could not be read: the server sent something unexpected: ";
  // 4294967295 is the largest unsigned 32-bit number and passes; 4294967296 is one more and is
  // refused. A null nextAt or expires counts as absent, an absent takenBack comes out as false,
  // and one bad element fails the whole list instead of being left out.
  const Row rows[] = {
      {"left -1", R"({"left":-1,"perMonth":5,"invites":[]})",
       unexpected + "an answer has no whole number left"},
      {"left 2^32 - 1", R"({"left":4294967295,"perMonth":5,"invites":[]})",
       R"({"left":4294967295,"perMonth":5,"invites":[]})"},
      {"left 2^32", R"({"left":4294967296,"perMonth":5,"invites":[]})",
       unexpected + "an answer's left is too large: 4294967296"},
      {"nextAt 1.5", R"({"left":0,"perMonth":5,"nextAt":1.5,"invites":[]})",
       unexpected + "an answer's nextAt is not a whole number"},
      {"nextAt as text", R"({"left":0,"perMonth":5,"nextAt":"soon","invites":[]})",
       unexpected + "an answer's nextAt is not a number"},
      {"nextAt null", R"({"left":0,"perMonth":5,"nextAt":null,"invites":[]})",
       R"({"left":0,"perMonth":5,"invites":[]})"},
      {"takenBack 1", R"({"left":0,"perMonth":5,"invites":[{"id":"i1","created":5,"takenBack":1}]})",
       unexpected + "an answer's takenBack is not true or false"},
      {"one bad element",
       R"({"left":1,"perMonth":5,"invites":[{"id":"i1","created":5},{"id":"i2","created":"x"}]})",
       unexpected + "an answer has no whole number created"},
      {"takenBack absent and expires null",
       R"({"left":1,"perMonth":5,"nextAt":99,"invites":[{"id":"i1","created":5,"expires":null,"usedAt":7}]})",
       R"({"left":1,"perMonth":5,"nextAt":99,"invites":[{"id":"i1","created":5,"usedAt":7,"takenBack":false}]})"},
      {"an empty list without nextAt", R"({"left":3,"perMonth":5,"invites":[]})",
       R"({"left":3,"perMonth":5,"invites":[]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string payload = row.payload;
    // The payload is captured by value, because the proxy keeps the rule until the next set_rule
    // and calls it on its own thread. Answers to other requests pass unchanged.
    proxy_->set_rule([payload](const json::Value& request, const json::Value&) -> std::optional<std::string> {
      const json::Value* t = request.find("t");
      if (!t || !t->if_string() || *t->if_string() != "invites") return std::nullopt;
      // Doubled braces come out single, so id 7 and payload {} give {"t":"re","id":7,"ok":{}}. The
      // id has to be the request's for the client to match the answer. The proxy calls a rule only
      // for requests with an unsigned id, so both dereferences hold.
      return fmt::format(R"({{"t":"re","id":{},"ok":{}}})", *request.find("id")->if_unsigned(), payload);
    });
    EXPECT_EQ(call("invites", json::Object{}), row.want);
  }
  // A refusal keeps the relay's reason.
  proxy_->set_rule([](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    // This rule does not look at the operation, so every request it is given gets the refusal.
    return fmt::format(R"({{"t":"re","id":{},"err":"not now"}})", *request.find("id")->if_unsigned());
  });
  EXPECT_EQ(call("invites", json::Object{}),
            "error: your invitations could not be read: the server refused: not now");
  // Reading invitations changes nothing, so neither the accepted answers nor the failed ones raise
  // an event.
  EXPECT_EQ(changed_events(), 0u);
}

}  // namespace
}  // namespace nolvane::e2e
