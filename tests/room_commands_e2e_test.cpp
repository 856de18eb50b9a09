// The room commands through the dispatcher against a real nolvane-relay: A
// owns the rooms and runs the commands over the test shell, B and C are
// other people's devices. A speaks through a proxy that records its requests
// and rewrites chosen answers; one test holds answers back instead.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/commands/room_commands.h"
#include "app/rows/rooms_rows.h"
#include "app/test_support.h"
#include "app/testing/shell_harness.h"
#include "core/net/fixtures/tcp_proxy.h"
#include "core/ops/add_members.h"
#include "core/ops/directory.h"
#include "core/ops/posting.h"
#include "core/ops/private_chat.h"
#include "core/ops/store_lookups.h"
#include "core/outbox/outbox.h"
#include "core/records/role_record.h"
#include "core/rooms/groups.h"
#include "core/store/helpers.h"
#include "core/store/message_queries.h"
#include "core/store/rooms.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using app::testing::object_of;
namespace fs = std::filesystem;

// Gives the request's "t", the operation that the rules below match on. A request without one, or
// with one that is not a string, gives an empty text, so a rule lets it pass instead of reading
// through a null pointer.
std::string op_or_empty(const json::Value& request) {
  const json::Value* t = request.find("t");
  return t && t->if_string() ? std::string(*t->if_string()) : std::string();
}

// A missing key and a value that is not a string both come out as empty text, so a comparison in a
// test fails cleanly instead of crashing.
std::string text_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->if_string() ? std::string(*v->if_string()) : std::string();
}

// An answer to `answer`'s request that refuses with these members instead.
std::string refusal(const json::Value& answer, std::optional<std::string> err,
                    std::optional<std::string> word) {
  // The relay's own answer must carry an "id": it is copied here without a check, so that the
  // refusal still belongs to the request the client is waiting on. The relay has handled the
  // request by then; what changes is what the client hears.
  json::Value out;
  out.set("t", "re");
  out.set("id", *answer.find("id"));
  // The text and the word are set independently, and an absent one leaves its key out altogether.
  // That lets a row test the text alone, the word alone, or both.
  if (err) out.set("err", *err);
  if (word) out.set("refused", *word);
  return json::write(out);
}

bool is_lower_hex(std::string_view text) {
  // Capitals fail, but an empty text passes, so the caller has to check the length as well.
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One relay, one device each for three people, and one app shell that they share. The shell has no
// device of its own: `as` lends it a member's client for a single command. A alone speaks through
// proxy_, so the requests counted there are A's and never B's or C's.
class RoomCommandsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside start_relay returns from that helper alone. Without this wrapper
    // SetUp would go on and use a relay that never started.
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    proxy_ = std::make_unique<RewriteProxy>(relay_->port());
    for (const char* folder : {"a", "b", "c"}) fs::create_directories(dir_.path() / folder);
    a_ = new_person_device(server_, dir_.path() / "a", "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    b_ = new_person_device(server_, dir_.path() / "b", "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    c_ = new_person_device(server_, dir_.path() / "c", "c", "cat@example.org", "cat.042", "phone-a7b8c9");
    // A is made over the direct address and moved to the proxy last, so the requests that set up
    // its device are not among the recorded ones.
    through(a_, proxy_->address());
  }

  // The member's client speaks to `address` from now on.
  static void through(Member& m, const std::string& address, net::ClientOptions options = {}) {
    // The old client is used up and its store handed to the new one, so the member keeps its
    // identity, rooms and outbox while the address changes. If a later step throws, the member is
    // left without a working client.
    std::unique_ptr<net::ClientStore> held = std::move(*m.client).into_store();
    auto client = RelayClient::create(std::move(held), address, options);
    if (!client) throw std::runtime_error(client.error().to_string());
    m.client = std::make_unique<RelayClient>(std::move(*client));
    // A throw ends the whole test, where an ASSERT would merely leave this helper and let the
    // caller go on with a client that is not connected.
    if (auto connected = m.client->connect(); !connected)
      throw std::runtime_error(connected.error().to_string());
  }

  // Runs a command as `m`: its client is this device's in the app state for
  // the call, and comes back afterwards.
  app::CommandResult as(Member& m, std::string_view name, const json::Value& args) {
    {
      // The lock lives in this block alone: it must not be held while shell_.call waits for a
      // command that works on the same state.
      app::CoreLock state = app::lock_app_state(*shell_.state->core());
      // From here until the client is moved back, `m.client` points at a moved-from object, so
      // nothing may use the member's client or store while the command runs.
      state->device.emplace(std::move(*m.client));
      // A client left broken by an earlier cut or late answer is handed over as not connected, so
      // the command starts from the true state of the connection.
      state->connection_up = !state->device->needs_reconnect();
    }
    // The result has two layers. An empty outer one means that no answer came within 120 seconds,
    // which throws below; a command that answered with an error is returned, so that the test can
    // compare its text.
    auto result = shell_.call(name, args, std::chrono::seconds(120));
    {
      // The client goes back before the result is looked at, so the member can still be used for
      // checks after a command that failed.
      app::CoreLock state = app::lock_app_state(*shell_.state->core());
      *m.client = std::move(*state->device);
      state->device.reset();
    }
    if (!result) throw std::runtime_error(std::string(name) + " did not answer");
    return std::move(*result);
  }

  // For rooms a test needs in order to go on: a failure throws instead of being returned. Each
  // success also adds one "changed" event, so tests that count events take their starting number
  // after this call.
  std::string create(std::string_view name) {
    auto made = as(a_, "create_room", object_of({{"name", std::string(name)}}));
    if (!made) throw std::runtime_error("create_room: " + made.error());
    return std::string(*made->if_string());
  }

  // A running total for the whole test, over the commands of every member, because the shell is
  // shared.
  std::size_t changed_events() { return shell_.events.payloads("changed").size(); }

  // The person's devices from the directory, checked with `by`'s store,
  // which pins the person's key and nickname.
  std::vector<net::DirectoryDevice> devices_of(Member& by, const Member& of) {
    auto answer = by.client->request("personDevices", net::person_devices_request(of.person_id()));
    if (!answer) throw std::runtime_error(answer.error().to_string());
    net::StoreKnownPeople people(by.store());
    auto resolved = net::resolve_person_for_room(people, of.person_id(), *answer);
    if (!resolved) throw std::runtime_error(resolved.error().to_string());
    return resolved->second;
  }

  // A adds the devices of `people` from the directory; each device joins and
  // reads what it was told.
  void add(std::string_view room, const std::vector<Member*>& people, const std::vector<Member*>& joiners) {
    // `people` names one device per person, but the directory lists the person's other devices
    // too. For {&b_, &c_} it also brings B's tablet, so `joiners` must then be b_, b2_ and c_.
    std::vector<net::DirectoryDevice> devices;
    for (Member* person : people) {
      for (net::DirectoryDevice& d : devices_of(a_, *person)) devices.push_back(std::move(d));
    }
    // The key packages have to be at the relay before A adds the devices, since adding a device
    // takes one of its packages. One per joiner is enough for one room.
    for (Member* m : joiners) publish_key_packages(*m, 1);
    auto added = net::add_devices(*a_.client, room, devices);
    ASSERT_TRUE(added) << added.error().to_string();
    for (Member* m : joiners) {
      join_from_welcome(*m, wait_for_welcome(*m, room), owned_by_a(), a_);
      ASSERT_NO_FATAL_FAILURE(step(*m, room));
    }
  }

  // A adds an agent with its key package as it stands; the agent joins.
  void add_agent(std::string_view room, Member& agent, const std::vector<Member*>& readers) {
    // Does by hand what `add` leaves to net::add_devices: take the agent's package, queue the
    // change, send it, read it back, then send the welcome. The agent therefore joins without the
    // directory having to list it.
    publish_key_packages(agent, 1);
    const Bytes package = take_key_package(a_, agent.identity);
    ASSERT_TRUE(outbox::enqueue_change(a_.store(), room, "add-agent", {package}, {}, now_of(a_)));
    // Exactly one item may go out, the change itself. Anything left waiting in A's outbox by an
    // earlier step would show up here.
    ASSERT_EQ(flush_outbox(a_, room).taken.size(), 1u);
    read_room(a_, room);
    // The devices already in the room read the change too, so they know the agent before the test
    // goes on.
    for (Member* m : readers) read_room(*m, room);
    ASSERT_EQ(send_welcomes(a_), 1);
    join_from_welcome(agent, wait_for_welcome(agent, room), owned_by_a(), a_);
  }

  // Names the owner and leaves the rest at its defaults, which matches how create_room opens a
  // room: A as owner, no admins.
  store::RoomRoles owned_by_a() const { return store::RoomRoles{.owner = a_.person_id()}; }

  // Sends what the member has waiting in the room and reads the room. It asserts, so callers wrap
  // it in ASSERT_NO_FATAL_FAILURE; otherwise a failure would end this helper and not the test.
  static void step(Member& m, std::string_view room) {
    auto report = net::flush_and_confirm_room(*m.client, room);
    ASSERT_TRUE(report) << m.identity << ": " << report.error().to_string();
  }

  static bool has_room(Member& m, std::string_view room) {
    return std::ranges::count(*store::room_ids(m.store()), room) > 0;
  }

  // The order of these fields matters, because they are destroyed from the last to the first: the
  // shell and the clients go before the proxy and the relay, and the folder that holds their files
  // goes last.
  core::store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  std::unique_ptr<RewriteProxy> proxy_;
  Member a_, b_, c_;
  app::testing::ShellHarness shell_;
};

TEST_F(RoomCommandsLive, ARoomOpensWithTheDefaultRecordAndItsTrimmedName) {
  app::testing::ReportedErrors reported;
  const std::string room = create("  Garden  ");
  EXPECT_EQ(room.size(), 32u);
  EXPECT_TRUE(is_lower_hex(room)) << room;
  EXPECT_EQ(changed_events(), 1u);

  const std::vector<json::Value> opened = proxy_->requests_of("open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(text_of(opened[0], "room"), room);
  // The record is nested: the request's "record" is an object, and its own "record" is the text
  // that gets parsed.
  const json::Value* record = opened[0].find("record");
  ASSERT_NE(record, nullptr);
  auto read = records::RoleRecord::parse(text_of(*record, "record"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->room, room);
  // The room's first role record has number 0. Its author and its owner are both A's person id,
  // not the identity of the device that sent it.
  EXPECT_EQ(read->n, 0u);
  EXPECT_EQ(read->prev, "");
  EXPECT_EQ(read->by, a_.person_id());
  // The form is a variant, and get_if gives null for another kind of room, hence the ASSERT before
  // the owner is read.
  const auto* roles = std::get_if<records::RoleRecord::Ordinary>(&read->form);
  ASSERT_NE(roles, nullptr);
  EXPECT_EQ(roles->owner, a_.person_id());
  EXPECT_TRUE(roles->admins.empty());
  EXPECT_EQ(roles->settings, proto::RoleSettings{});

  // The first message went out and came back: the name is stored, nothing waits.
  EXPECT_EQ(*store::room_name(a_.store(), room), std::optional<std::string>("Garden"));
  EXPECT_EQ(store::testing::count(a_.store().connection(), "SELECT count(*) FROM outbox"), 0);
  // The room's opening and its name.
  EXPECT_EQ(read_page(a_, room, 0).entries.size(), 2u);
  EXPECT_TRUE(reported.texts().empty());
}

TEST_F(RoomCommandsLive, TheNameRuleCountsCharactersAndTrimsOnlyTheEnds) {
  const std::string hundred(100 * 2, 'x');
  // In UTF-8 this letter takes two bytes, so the name has 100 characters in 200 bytes. A limit
  // that counted bytes would refuse it; one more letter makes 101 characters and is refused.
  std::string multi;
  for (int i = 0; i < 100; ++i) multi += "\u00e9";
  struct Row {
    const char* name;
    std::string typed;
    std::string stored;  // empty: refused with `error`
    std::string error;
  };
  // The two rows with tabs fix the order of the steps: the ends are trimmed first and control
  // characters looked for afterwards. "Shed\t\t" becomes "Shed" and passes, while the tab inside
  // "Big\tGarden" survives the trimming and is refused.
  const Row rows[] = {
      {"100 characters of two bytes", multi, multi, ""},
      {"101 characters", multi + "\u00e9", "",
       "the room could not be created: refused: invalid message: name: must be at most 100 characters"},
      {"a tab inside", "Big\tGarden", "",
       "the room could not be created: refused: invalid message: name: may not hold control characters"},
      {"trailing tabs", "Shed\t\t", "Shed", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Counted anew for every row, since the rows that succeed leave their rooms in the store.
    const std::size_t rooms_before = store::room_ids(a_.store())->size();
    const std::size_t opens_before = proxy_->requests_of("open").size();
    auto made = as(a_, "create_room", object_of({{"name", row.typed}}));
    if (row.stored.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), row.error);
      // A bad name is refused before anything happens: no room is kept in the store and no open
      // request leaves the device.
      EXPECT_EQ(store::room_ids(a_.store())->size(), rooms_before);
      EXPECT_EQ(proxy_->requests_of("open").size(), opens_before);
    } else {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(*store::room_name(a_.store(), *made->if_string()), std::optional<std::string>(row.stored));
    }
  }
}

TEST_F(RoomCommandsLive, ARefusedOpenLeavesNoRoomBehind) {
  struct Row {
    const char* name;
    std::optional<std::string> err;
    std::optional<std::string> word;
    std::string error;
  };
  // The text wins over the word: with both present the error ends in "no rooms today", and "busy"
  // is shown when it stands alone.
  const Row rows[] = {
      {"with a text", "no rooms today", "busy",
       "the room could not be created: the server refused: no rooms today"},
      {"with the word alone", std::nullopt, "busy",
       "the room could not be created: the server refused: busy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    proxy_->set_rule(
        [&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
          if (op_or_empty(request) != "open") return std::nullopt;
          return refusal(answer, row.err, row.word);
        });
    auto made = as(a_, "create_room", object_of({{"name", "Garden"}}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), row.error);
    // A refusal is a definite answer, so the room and the first message queued with it must both
    // be gone. An open without an answer is treated differently, as the next test shows.
    EXPECT_TRUE(store::room_ids(a_.store())->empty());
    EXPECT_EQ(store::testing::count(a_.store().connection(), "SELECT count(*) FROM outbox"), 0);
  }
  proxy_->set_rule(nullptr);
  EXPECT_EQ(proxy_->requests_of("open").size(), 2u);
  EXPECT_EQ(changed_events(), 0u);
  // A retry makes a room of a new id.
  const std::string room = create("Garden");
  // Two refused opens and the retry make three. The relay itself took the refused ones, since the
  // rule changed nothing but their answers, so reusing an id would collide with a room it already
  // holds.
  const std::vector<json::Value> opened = proxy_->requests_of("open");
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_NE(text_of(opened[0], "room"), room);
  EXPECT_EQ(*store::room_ids(a_.store()), std::vector<std::string>{room});
}

// Without an answer the relay may hold the room: it stays, and the next
// sync settles it.
TEST_F(RoomCommandsLive, AnOpenWithoutAnAnswerKeepsTheRoom) {
  // A rule that gives nullopt lets the relay's answer through as it is. One that gives an empty
  // text leaves the client without an answer, though the relay did get the request.
  proxy_->set_rule([](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    if (op_or_empty(request) == "open") return std::string();
    return std::nullopt;
  });
  auto made = as(a_, "create_room", object_of({{"name", "Garden"}}));
  proxy_->set_rule(nullptr);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("the room could not be created: ")) << made.error();
  EXPECT_EQ(store::room_ids(a_.store())->size(), 1u);
  // The room stays in the store, yet the command failed, and a failed command sends no "changed".
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(RoomCommandsLive, AHeldFirstSendStillGivesTheRoomAndItsNameGoesOutOnce) {
  net::live::TcpProxy holding(relay_->port());
  holding.match({"/connect"});
  net::ClientOptions options;
  // The held answer counts as missing after two seconds, which keeps the test short.
  options.limits.answer = std::chrono::milliseconds(2'000);
  // A leaves the rewriting proxy here, so proxy_ records none of what A does in this test.
  through(a_, holding.address(), options);

  app::testing::ReportedErrors reported;
  // The send's answer is the first to carry a place.
  holding.hold_to_client_from(R"({"seq":)");
  const std::string room = create("Garden");
  EXPECT_EQ(room.size(), 32u);
  // The room was opened before the send got stuck, so the command succeeds, and the unsent name is
  // reported once instead of being returned as an error.
  ASSERT_EQ(reported.texts().size(), 1u);
  EXPECT_TRUE(
      reported.texts()[0].starts_with("the room Garden was made; its name goes out with the next sync: "))
      << reported.texts()[0];
  EXPECT_TRUE(has_room(a_, room));
  EXPECT_EQ(changed_events(), 1u);
  holding.hold_to_client(false);

  // The name has not come back yet, so there is nothing to describe.
  auto described =
      as(a_, "set_room_description", object_of({{"room", room}, {"description", "Where we grow"}}));
  ASSERT_FALSE(described);
  // A room change carries the name and the description together, so without a stored name the
  // command has nothing to send along and refuses.
  EXPECT_EQ(described.error(), app::commands::kNoNameYet);

  // Running out of time for the answer may have left the connection unusable; it is replaced only
  // if the client says so.
  if (a_.client->needs_reconnect()) {
    a_.client->drop_connection();
    ASSERT_TRUE(a_.client->connect());
  }
  // The relay may already hold the message whose answer was kept back, and this sends it again.
  // The two entries checked below show that the repeat did not add a second copy.
  ASSERT_NO_FATAL_FAILURE(step(a_, room));
  EXPECT_EQ(*store::room_name(a_.store(), room), std::optional<std::string>("Garden"));
  EXPECT_EQ(read_page(a_, room, 0).entries.size(), 2u) << "the opening, then the first message once";

  ASSERT_NO_FATAL_FAILURE(add(room, {&b_}, {&b_}));
  auto listed = app::rows::room_summaries(b_.store());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, room);
  EXPECT_EQ((*listed)[0].name, "Garden");
  EXPECT_EQ(reported.texts().size(), 1u);
}

TEST_F(RoomCommandsLive, GoneRefusalsMarkTheRoomAndTheCommandStillFails) {
  struct Row {
    const char* name;
    const char* command;
    const char* op;
    std::optional<std::string> err;
    std::optional<std::string> word;
    std::string error;
    bool deleted;
    bool left;
  };
  // The marks follow from the refusal's text, even inside a longer sentence: deletion by the owner
  // marks the room deleted, "not a member" marks it left. Being removed, or a bare word such as
  // "refused", sets neither mark.
  const Row rows[] = {
      {"deleted, inside a longer text", "delete_room", "deleteRoom",
       "sorry: this room was deleted by its owner", "gone",
       "the room could not be deleted: the server refused: sorry: this room was deleted by its owner", true,
       false},
      {"not a member", "leave_room", "leave", "not a member of this room", std::nullopt,
       "you could not leave the room: the server refused: not a member of this room", false, true},
      {"removed, inside a longer text", "leave_room", "leave", "you were removed from this room",
       std::nullopt, "you could not leave the room: the server refused: you were removed from this room",
       false, false},
      {"the word alone", "leave_room", "leave", std::nullopt, "refused",
       "you could not leave the room: the server refused: refused", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh room for each row, so that a mark set by one row cannot satisfy the next.
    const std::string room = create("Garden");
    const std::size_t changed_before = changed_events();
    proxy_->set_rule(
        [&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
          if (op_or_empty(request) != row.op) return std::nullopt;
          return refusal(answer, row.err, row.word);
        });
    // The id is sent with spaces around it, so the row also shows that the command trims it: the
    // marks are looked up under the bare id.
    auto result = as(a_, row.command, object_of({{"room", "  " + room + " "}}));
    proxy_->set_rule(nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
    EXPECT_EQ(*store::is_room_deleted(a_.store(), room), row.deleted);
    EXPECT_EQ(*store::has_left_room(a_.store(), room), row.left);
    EXPECT_EQ(changed_events(), changed_before);
  }

  // Accepted: the owner deletes the room.
  const std::string room = create("Attic");
  // With the rule gone the relay's own answer arrives. The mark is the same as in the first row,
  // but now the command succeeds and one "changed" follows.
  const std::size_t changed_before = changed_events();
  auto deleted = as(a_, "delete_room", object_of({{"room", room}}));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(*store::is_room_deleted(a_.store(), room));
  EXPECT_EQ(changed_events(), changed_before + 1);
}

// Adds a room with five members to the base fixture: A, B's two devices, B's agent and C. Removing
// B as a person therefore means three separate removals.
class RoomRemovalsLive : public RoomCommandsLive {
 protected:
  // A's room with B's two devices, B's agent and C.
  void SetUp() override {
    RoomCommandsLive::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here before the members are used.
    if (HasFatalFailure()) return;
    fs::create_directories(dir_.path() / "b2");
    fs::create_directories(dir_.path() / "g");
    b2_ = new_device(server_, dir_.path() / "b2", "b2", b_, "tablet-0f1e2d");
    room_ = create("Garden");
    ASSERT_NO_FATAL_FAILURE(add(room_, {&b_, &c_}, {&b_, &b2_, &c_}));
    // Made after the devices were added, so that the directory's list cannot bring it in.
    agent_ = new_agent(server_, dir_.path() / "g", "g", b_, "0123456789ab", "laptop-d4e5f6");
    ASSERT_NO_FATAL_FAILURE(add_agent(room_, agent_, {&b_, &b2_, &c_}));
    bs_ = {b_.identity, b2_.identity, agent_.identity};
    std::ranges::sort(bs_);
    // The test of the refused second removal relies on this order: its error text names the agent
    // as ordered and B's two devices as not ordered.
    ASSERT_EQ(bs_[0], agent_.identity);
  }

  // The identities in the order A asked for their removal, including requests whose answer a rule
  // rewrote.
  std::vector<std::string> removals_sent() {
    std::vector<std::string> out;
    for (const json::Value& r : proxy_->requests_of("removal")) out.push_back(text_of(r, "identity"));
    return out;
  }

  std::vector<std::string> members_at_a() { return *store::room_members(a_.store(), room_); }

  Member b2_, agent_;
  std::string room_;
  std::vector<std::string> bs_;  // B's identities in the room, in byte order
};

TEST_F(RoomRemovalsLive, RemovingAPersonTakesEveryDeviceAndAgentInOrder) {
  const std::size_t changed_before = changed_events();
  auto removed = as(a_, "remove_member", object_of({{"room", room_}, {"member", " bob.042 "}}));
  ASSERT_TRUE(removed) << removed.error();
  // One request per identity, in byte order, which puts the agent first. The nickname was typed
  // with spaces around it and still found B.
  EXPECT_EQ(removals_sent(), bs_);
  std::vector<std::string> left = {a_.identity, c_.identity};
  std::ranges::sort(left);
  EXPECT_EQ(members_at_a(), left);
  // Three removals are one command and so one "changed".
  EXPECT_EQ(changed_events(), changed_before + 1);
}

TEST_F(RoomRemovalsLive, ARefusedSecondRemovalKeepsTheFirstAndSaysWhatWasOrdered) {
  const std::size_t changed_before = changed_events();
  int seen = 0;
  // The counter moves for removals only, because the first test cuts the condition short for any
  // other operation. The first removal passes at 1 and the second is refused at 2.
  proxy_->set_rule([&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    if (op_or_empty(request) != "removal" || ++seen != 2) return std::nullopt;
    return refusal(answer, "not now", std::nullopt);
  });
  auto removed = as(a_, "remove_member", object_of({{"room", room_}, {"member", "bob.042"}}));
  // The rule refers to the local `seen`, so it is taken away before an ASSERT can leave the test.
  proxy_->set_rule(nullptr);
  ASSERT_FALSE(removed);
  // The identities reach the screen as the scrubber words them.
  EXPECT_EQ(
      removed.error(),
      "bob.042 could not be removed: the server refused: the removal of one of someone's devices could not "
      "be ordered: not now (ordered: an agent; not ordered: one of someone's devices, one of someone's "
      "devices)");
  // The command stops at the first refusal: B's third identity is never asked for. No "changed"
  // follows, although the agent's removal was ordered.
  EXPECT_EQ(removals_sent(), (std::vector<std::string>{bs_[0], bs_[1]}));
  EXPECT_EQ(changed_events(), changed_before);

  // The first one's leaf went with the commit: it cannot open the next post.
  auto post = net::prepare_post(*a_.client, room_, "after the agent", {});
  ASSERT_TRUE(post) << post.error().to_string();
  EXPECT_EQ(std::ranges::count(members_at_a(), agent_.identity), 0);
  auto read = net::flush_and_confirm_room(*agent_.client, room_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "the server refused: removed from this room");
  EXPECT_EQ(store::testing::count(agent_.store().connection(), "SELECT count(*) FROM messages WHERE id = ?1",
                                  {*post}),
            0);
  // Someone else still can. (Only the answer to the second was rewritten;
  // the relay itself took that removal.)
  ASSERT_NO_FATAL_FAILURE(step(c_, room_));
  EXPECT_EQ(
      store::testing::count(c_.store().connection(), "SELECT count(*) FROM messages WHERE id = ?1", {*post}),
      1);
}

TEST_F(RoomRemovalsLive, NobodyRemovesTheOtherPersonOfAPrivateChatNorDeletesIt) {
  const std::string chat = "chat-a-b";
  // The packages published in SetUp were for joining the garden; the chat needs a new one from
  // each of B's devices.
  for (Member* m : {&b_, &b2_}) publish_key_packages(*m, 1);
  auto info = rooms::create_private_chat(a_.store(), chat, a_.person_id(), b_.person_id());
  ASSERT_TRUE(info) << info.error().message();
  auto opened = net::open_private_chat(*a_.client, chat, *info, b_.person_id(), room_, devices_of(a_, b_));
  ASSERT_TRUE(opened) << opened.error().to_string();
  // Makes sure that B really is in the chat, so that the refusal below cannot come from a member
  // who was not found.
  ASSERT_GT(std::ranges::count(*store::room_members(a_.store(), chat), b_.identity), 0);

  struct Row {
    const char* name;
    const char* command;
    json::Value args;
    std::string error;
  };
  const Row rows[] = {
      {"remove", "remove_member", object_of({{"room", chat}, {"member", "bob.042"}}),
       "bob.042 could not be removed: the server refused: nobody removes the other person in a private chat"},
      {"delete", "delete_room", object_of({{"room", chat}}),
       "the room could not be deleted: the server refused: a private chat has no owner or admins"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = as(a_, row.command, row.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
  }
  // Both errors speak of the server, yet neither request left A's device: the rules of a private
  // chat are checked before sending.
  EXPECT_TRUE(proxy_->requests_of("removal").empty());
  EXPECT_TRUE(proxy_->requests_of("deleteRoom").empty());
  EXPECT_FALSE(*store::is_room_deleted(a_.store(), chat));

  // A room this device no longer syncs takes no removal either.
  ASSERT_TRUE(store::mark_room_left(a_.store(), room_, now_of(a_)));
  auto gone = as(a_, "remove_member", object_of({{"room", room_}, {"member", "bob.042"}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(
      gone.error(),
      "bob.042 could not be removed: the server refused: this room is no longer synced: its owner deleted "
      "it, or this device left");
  EXPECT_TRUE(proxy_->requests_of("removal").empty());
}

TEST_F(RoomRemovalsLive, OnlyTheOwnerNamesAndDescribesAndEachMessageCarriesBoth) {
  // B is a member only; the refusal is made on B's computer.
  const std::size_t sends_before = proxy_->requests_of("send").size();
  auto renamed_by_b = as(b_, "rename_room", object_of({{"room", room_}, {"name", "Barn"}}));
  ASSERT_FALSE(renamed_by_b);
  EXPECT_EQ(renamed_by_b.error(), app::commands::kOnlyRolesRename);
  auto described_by_b = as(b_, "set_room_description", object_of({{"room", room_}, {"description", "x"}}));
  ASSERT_FALSE(described_by_b);
  EXPECT_EQ(described_by_b.error(), app::commands::kOnlyRolesDescribe);
  // B does not speak through proxy_, so its empty outbox is what shows that nothing was queued.
  EXPECT_EQ(store::testing::count(b_.store().connection(), "SELECT count(*) FROM outbox"), 0);

  // A carriage return without a line feed counts as a control character, unlike the \r\n pairs in
  // the next description.
  auto lone_cr = as(a_, "set_room_description", object_of({{"room", room_}, {"description", "a\rb"}}));
  ASSERT_FALSE(lone_cr);
  EXPECT_EQ(lone_cr.error(),
            "invalid message: description: may not hold control characters other than line breaks");
  EXPECT_EQ(proxy_->requests_of("send").size(), sends_before);

  // The ends are trimmed and \r\n becomes \n, so " Where we\r\ngrow \r\n" is stored as "Where
  // we\ngrow"; the break in the middle stays.
  auto described =
      as(a_, "set_room_description", object_of({{"room", room_}, {"description", " Where we\r\ngrow \r\n"}}));
  ASSERT_TRUE(described) << described.error();
  ASSERT_NO_FATAL_FAILURE(step(b_, room_));
  EXPECT_EQ(*store::room_name(b_.store(), room_), std::optional<std::string>("Garden"));
  EXPECT_EQ(*store::room_description(b_.store(), room_), std::optional<std::string>("Where we\ngrow"));

  auto renamed = as(a_, "rename_room", object_of({{"room", room_}, {"name", " Orchard "}}));
  ASSERT_TRUE(renamed) << renamed.error();
  ASSERT_NO_FATAL_FAILURE(step(c_, room_));
  EXPECT_EQ(*store::room_name(c_.store(), room_), std::optional<std::string>("Orchard"));
  EXPECT_EQ(*store::room_description(c_.store(), room_), std::optional<std::string>("Where we\ngrow"));

  // White space alone clears the description and keeps the name.
  auto cleared = as(a_, "set_room_description", object_of({{"room", room_}, {"description", " \t "}}));
  ASSERT_TRUE(cleared) << cleared.error();
  ASSERT_NO_FATAL_FAILURE(step(c_, room_));
  EXPECT_EQ(*store::room_name(c_.store(), room_), std::optional<std::string>("Orchard"));
  // Clearing leaves no description at all, rather than an empty one.
  EXPECT_EQ(*store::room_description(c_.store(), room_), std::nullopt);

  // Queued is done: a send cut off is one error event, and the rename succeeds.
  app::testing::ReportedErrors reported;
  proxy_->set_rule([](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    if (op_or_empty(request) == "send") return std::string();
    return std::nullopt;
  });
  auto cut = as(a_, "rename_room", object_of({{"room", room_}, {"name", "Meadow"}}));
  proxy_->set_rule(nullptr);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(reported.texts().size(), 1u);
  // One from creating the room in SetUp, then one each for the description, the rename to Orchard,
  // the clearing and the rename that was cut off. The three refused commands added none.
  EXPECT_EQ(changed_events(), 5u);
}

}  // namespace
}  // namespace nolvane::e2e
