// Adding members against a real nolvane-relay, through the relay operations
// themselves: devices added from the directory and told the room's state,
// two members adding the same device on one head, rejoins, a stranded
// member given a fresh leaf, private chats, and the agent checks.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/encoding.h"
#include "core/net/fixtures/tcp_proxy.h"
#include "core/ops/add_members.h"
#include "core/ops/directory.h"
#include "core/ops/private_chat.h"
#include "core/ops/roles_ops.h"
#include "core/ops/store_lookups.h"
#include "core/ops/tell_added.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/records/profile.h"
#include "core/rooms/create_room.h"
#include "core/rooms/groups.h"
#include "core/store/display_names.h"
#include "core/store/helpers.h"
#include "core/store/message_queries.h"
#include "core/store/outbox.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "core/sync/member_steps.h"
#include "crypto/ed25519.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;

class MembersLive : public ::testing::Test {
 protected:
  void SetUp() override { start("run"); }

  // A relay of its own and the four stores in `dir_/sub`.
  void start(const std::string& sub) {
    for (Member* m : {&a_, &b_, &c_, &d_}) *m = Member{};
    relay_.reset();
    const std::filesystem::path dir = dir_.path() / sub;
    std::filesystem::create_directories(dir);
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    a_ = new_person_device(server_, dir, "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    b_ = new_person_device(server_, dir, "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    c_ = new_person_device(server_, dir, "c", "cat@example.org", "cat.042", "phone-a7b8c9");
    d_ = new_person_device(server_, dir, "d", "dan@example.org", "dan.042", "tablet-0f1e2d");
    for (Member* m : {&a_, &b_, &c_, &d_}) publish_key_packages(*m, 5);
    roles_.owner = a_.person_id();
    // B may add people as an admin would.
    roles_.admins = {b_.person_id()};
    open_room(a_, kRoom, roles_);
    ASSERT_TRUE(a_.store().connection().execute(
        "INSERT OR REPLACE INTO room_names (room, name, description) VALUES (?1, ?2, ?3)",
        {kRoom, "Kitchen", "Where we cook"}));
    ASSERT_TRUE(store::put_setting(a_.store(), "profile.name", json::Value("Ann")));
  }

  // The person's devices as the directory gives them, resolved with `by`'s
  // store, which pins the person's key.
  std::vector<net::DirectoryDevice> devices_of(Member& by, const Member& of) {
    auto answer = by.client->request("personDevices", net::person_devices_request(of.person_id()));
    EXPECT_TRUE(answer) << answer.error().to_string();
    if (!answer) return {};
    net::StoreKnownPeople people(by.store());
    auto resolved = net::resolve_person_for_room(people, of.person_id(), *answer);
    EXPECT_TRUE(resolved) << resolved.error().to_string();
    if (!resolved) return {};
    return resolved->second;
  }

  // Joins from the Welcome the relay holds for `m` and reads the room. The
  // people's account keys are pinned as the sync pass's look-ups of the
  // group's members would pin them, so the role chain and the adder's
  // statement check out.
  void join(Member& m, std::string_view room = kRoom) {
    join_from_welcome(m, wait_for_welcome(m, room), roles_, a_);
    const std::vector<std::string> group = *store::room_members(m.store(), room);
    for (const Member* other : {&a_, &b_, &c_, &d_}) {
      const bool in_group = std::ranges::any_of(
          group, [&](const std::string& identity) { return identity.starts_with(other->person_id() + "/"); });
      if (other->person_id() == m.person_id() || !in_group) continue;
      ASSERT_TRUE(store::remember_person(m.store(), other->person_id(), other->person.account.public_key,
                                         std::nullopt));
    }
    step(m, room);
  }

  // Reads as a bystander: every newcomer's key counts as vouched for, as the
  // sync pass's directory checks will make it.
  void catch_up(Member& m) {
    Reading reading = read_room(m, kRoom);
    ASSERT_FALSE(reading.away) << m.identity;
  }

  void step(Member& m, std::string_view room = kRoom) {
    auto report = net::flush_and_confirm_room(*m.client, room);
    ASSERT_TRUE(report) << m.identity << ": " << report.error().to_string();
  }

  // A adds B and C from the directory; both join.
  void add_b_and_c() {
    std::vector<net::DirectoryDevice> devices = devices_of(a_, c_);
    for (auto& device : devices_of(a_, b_)) devices.push_back(device);
    auto added = net::add_devices(*a_.client, kRoom, devices);
    ASSERT_TRUE(added) << added.error().to_string();
    std::vector<std::string> both = {b_.identity, c_.identity};
    std::ranges::sort(both);
    EXPECT_EQ(*added, both);
    ASSERT_NO_FATAL_FAILURE(join(b_));
    ASSERT_NO_FATAL_FAILURE(join(c_));
    // B is an admin now that it is a member: a role record naming it, which
    // every device takes from the room's role chain when it reads.
    auto made_admin = net::change_room_roles(
        *a_.client, kRoom, [&](records::RoleRecord::Ordinary& roles) { roles.admins = roles_.admins; });
    ASSERT_TRUE(made_admin) << made_admin.error().to_string();
    for (Member* m : {&b_, &c_}) ASSERT_NO_FATAL_FAILURE(step(*m));
  }

  std::vector<std::string> members(Member& m) { return *store::room_members(m.store(), kRoom); }

  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;  // stopped before the members it served are dropped
  std::string server_;
  Member a_, b_, c_, d_;
  store::RoomRoles roles_;
};

std::int64_t single_use_packages(Member& m) {
  json::Value body;
  body.set("identity", m.identity);
  const json::Value ok = ok_of(*m.client, "keyPackages", std::move(body));
  return ok.find("singleUse")->if_int64().value();
}

// What a newcomer holds of the room after reading what it was told.
void expect_told(Member& m, const Member& owner) {
  SCOPED_TRACE(m.identity);
  EXPECT_EQ(*store::room_name(m.store(), kRoom), std::optional<std::string>("Kitchen"));
  EXPECT_EQ(*store::room_description(m.store(), kRoom), std::optional<std::string>("Where we cook"));
  auto names = store::room_profiles(m.store(), kRoom);
  ASSERT_TRUE(names) << names.error().message();
  auto ann = std::ranges::find(*names, owner.person_id(), &store::ProfileRow::person);
  ASSERT_NE(ann, names->end()) << "the owner's fresh record did not arrive";
  EXPECT_EQ(ann->name, "Ann");
}

TEST_F(MembersLive, AddedDevicesJoinAndLearnTheRoomsNameDescriptionAndNames) {
  ASSERT_NO_FATAL_FAILURE(add_b_and_c());
  expect_told(b_, a_);
  expect_told(c_, a_);
  EXPECT_TRUE(a_.client->pending_events().empty());

  // B adds D by identity: looked up, then added; D learns the same.
  auto added = net::add_members(*b_.client, kRoom, {d_.identity});
  ASSERT_TRUE(added) << added.error().to_string();
  ASSERT_NO_FATAL_FAILURE(join(d_));
  expect_told(d_, a_);
  for (Member* m : {&a_, &c_}) catch_up(*m);
  const auto all = members(a_);
  EXPECT_EQ(all.size(), 4u);
  for (Member* m : {&b_, &c_, &d_}) EXPECT_EQ(members(*m), all) << m->identity;

  // Present members are left out before any request: nothing is sent at all.
  const std::uint64_t next = b_.client->next_id();
  ASSERT_TRUE(net::add_members(*b_.client, kRoom, {d_.identity, c_.identity}));
  EXPECT_EQ(b_.client->next_id(), next);
  auto none = net::add_devices(*b_.client, kRoom, devices_of(b_, d_));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());
}

// The places the relay gave for one add_devices of B and what A's event queue got.
TEST_F(MembersLive, TellingAddedDevicesSendsOneRoomMessageAndNamesInMessagesOf400) {
  struct Row {
    const char* name;
    bool named;
    int extra_records;  // verifying display-name rows of other people in A's store
    bool own_record;    // one of them is A's own: no fresh one
    bool break_roles;   // a verified chain head but no roles: the roles cannot be read
    std::uint64_t entries;
    std::size_t events;
  };
  const Row rows[] = {
      {"a named room: the commit, the room message, A's fresh record", true, 0, false, false, 3, 0},
      {"no name: no room message, the names still go", false, 0, false, false, 2, 0},
      {"401 records make two profile messages", true, 400, false, false, 4, 0},
      {"A's own stored row: no fresh record, so 400 records fit one message", true, 400, true, false, 3, 0},
  };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start("row" + std::to_string(++run));
    if (!row.named) {
      ASSERT_TRUE(a_.store().connection().execute("DELETE FROM room_names WHERE room = ?1", {kRoom}));
    }
    const auto key = crypto::ed25519_generate();
    ASSERT_TRUE(key);
    const std::int64_t at = now_of(a_);
    for (int i = 0; i < row.extra_records; ++i) {
      std::string person = fmt::format("{:032x}", i + 1);
      if (row.own_record && i == 0) person = a_.person_id();
      const crypto::Ed25519KeyPair& signer = person == a_.person_id() ? a_.person.account : *key;
      if (person != a_.person_id()) {
        ASSERT_TRUE(store::remember_person(a_.store(), person, signer.public_key, std::nullopt));
      }
      const records::RecordIn rec = records::sign_display_name_record(signer, person, kRoom, "N", at);
      ASSERT_TRUE(store::put_profile(a_.store(), kRoom, person, "N", at, rec.record, rec.sig));
    }
    catch_up(a_);
    const std::uint64_t before = *store::next_seq(a_.store(), kRoom);
    auto added = net::add_devices(*a_.client, kRoom, devices_of(a_, b_));
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_EQ(*store::next_seq(a_.store(), kRoom) - before, row.entries);
    EXPECT_EQ(a_.client->pending_events().size(), row.events);
    EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox"), 0);
    ASSERT_NO_FATAL_FAILURE(join(b_));
    EXPECT_EQ(store::room_name(b_.store(), kRoom)->has_value() &&
                  **store::room_name(b_.store(), kRoom) == "Kitchen",
              row.named);
  }
}

// Roles whose chain head verifies but whose holders cannot be read: the room
// message still goes, without roles, and one event says why.
TEST_F(MembersLive, ARoomWhoseRolesCannotBeReadIsToldWithoutThem) {
  ASSERT_NO_FATAL_FAILURE(add_b_and_c());
  const json::Value opening = net::live::opening_record(std::string(kRoom), a_.person, now_of(a_));
  ASSERT_TRUE(store::add_role_record(
      a_.store(), kRoom,
      records::SignedRoleRecord{*opening.find("record")->if_string(), *opening.find("sig")->if_string()}));
  ASSERT_TRUE(store::verified_role_holders(a_.store(), kRoom).value().has_value());
  ASSERT_TRUE(a_.store().connection().execute("DELETE FROM room_roles WHERE room = ?1", {kRoom}));
  catch_up(a_);
  const std::uint64_t before = *store::next_seq(a_.store(), kRoom);
  net::tell_added_devices(*a_.client, kRoom);
  EXPECT_EQ(*store::next_seq(a_.store(), kRoom), before + 1);
  const std::vector<std::string> events = a_.client->pending_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "the roles of room kitchen could not be read, so the devices just added are not told the chain's "
            "head: refused: this room's roles are not known yet");
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox"), 0);
}

TEST_F(MembersLive, TwoMembersAddingTheSameDeviceOnOneHeadSettleToOneChange) {
  ASSERT_NO_FATAL_FAILURE(add_b_and_c());
  ASSERT_TRUE(net::add_members(*a_.client, kRoom, {d_.identity}));
  // B has not read A's change: its own add is built on the same head.
  auto lost = net::add_members(*b_.client, kRoom, {d_.identity});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), net::NetError::refused(std::string(net::kAddLostRace)));
  EXPECT_TRUE(store::queued_welcomes(b_.store())->empty());
  EXPECT_EQ(count(b_, "SELECT count(*) FROM outbox"), 0);
  // The retry finds D in the room as read and sends nothing.
  const std::uint64_t next = b_.client->next_id();
  ASSERT_TRUE(net::add_members(*b_.client, kRoom, {d_.identity}));
  EXPECT_EQ(b_.client->next_id(), next);

  ASSERT_NO_FATAL_FAILURE(join(d_));
  catch_up(c_);
  const auto epoch = *rooms::room_group_epoch(a_.store(), kRoom);
  for (Member* m : {&a_, &b_, &c_, &d_}) {
    SCOPED_TRACE(m->identity);
    step(*m);
    EXPECT_EQ(*rooms::room_group_epoch(m->store(), kRoom), epoch);
    EXPECT_EQ(members(*m), members(a_));
  }
  EXPECT_EQ(members(a_).size(), 4u);
}

TEST_F(MembersLive, ARejoiningDeviceOfAPersonInTheRoomIsAddedOnceAndOthersAreRecorded) {
  ASSERT_NO_FATAL_FAILURE(add_b_and_c());
  ASSERT_TRUE(net::add_members(*b_.client, kRoom, {d_.identity}));
  ASSERT_NO_FATAL_FAILURE(join(d_));
  catch_up(a_);
  catch_up(c_);

  // B's restored computer under a new identity asks to come back.
  Member b2 = new_device(server_, dir_.path(), "b2", b_, "restored-1a2b3c");
  publish_key_packages(b2, 2);
  json::Value rejoin;
  rejoin.set("room", kRoom);
  ok_of(*b2.client, "rejoin", std::move(rejoin));

  // C's change loses the race to A's below; C pinned B's key itself.
  ASSERT_TRUE(store::remember_person(c_.store(), b_.person_id(), b_.person.account.public_key, std::nullopt));
  step(a_);  // A acts on the page's rejoin: B2 is added, the add's room step nested in A's.
  EXPECT_EQ(a_.client->room_step_depth, 0);
  EXPECT_TRUE(store::is_room_member(a_.store(), kRoom, b2.identity).value());
  ASSERT_NO_FATAL_FAILURE(join(b2));
  expect_told(b2, a_);

  // D reads after A's add: B2 holds a leaf, so D skips it without a record.
  catch_up(d_);
  net::SyncReport d_report;
  const std::uint64_t d_next = d_.client->next_id();
  ASSERT_TRUE(net::act_on_rejoin(*d_.client, kRoom, {b2.identity}, d_report));
  EXPECT_TRUE(d_report.rejoins_not_added.empty());
  EXPECT_EQ(d_.client->next_id(), d_next);

  // C acts on a list before reading: B2's add loses, and the list goes on.
  Member e = new_person_device(server_, dir_.path(), "e", "eve@example.org", "eve.042", "desk-4d5e6f");
  Member d2 = new_device(server_, dir_.path(), "d2", d_, "restored-7a8b9c");
  // D's key is not pinned on C: one record, and nothing is sent for it.
  net::SyncReport report;
  const std::uint64_t before = c_.client->next_id();
  ASSERT_TRUE(net::act_on_rejoin(*c_.client, kRoom, {d2.identity}, report));
  EXPECT_EQ(c_.client->next_id(), before);
  EXPECT_EQ(report.rejoins_not_added,
            (std::vector<net::RoomIdentityReason>{
                {std::string(kRoom), d2.identity,
                 fmt::format("{}'s account key is not pinned on this device; not adding a rejoin",
                             d_.person_id())}}));
  // Its own identity and D2 again are passed over; E is outside the room.
  auto acted =
      net::act_on_rejoin(*c_.client, kRoom, {c_.identity, d2.identity, e.identity, b2.identity}, report);
  ASSERT_TRUE(acted) << acted.error().to_string();
  ASSERT_EQ(report.rejoins_not_added.size(), 3u);
  EXPECT_EQ(report.rejoins_not_added[1],
            (net::RoomIdentityReason{
                std::string(kRoom), e.identity,
                fmt::format("{} has no device in this room; not adding a rejoin", e.person_id())}));
  EXPECT_EQ(report.rejoins_not_added[2].identity, b2.identity);
  EXPECT_EQ(report.rejoins_not_added[2].reason, "the server refused: " + std::string(net::kAddLostRace));
  EXPECT_TRUE(store::queued_welcomes(c_.store())->empty());

  // Acted on once per pass: the same list again does nothing and sends nothing.
  net::SyncReport again;
  const std::uint64_t next = c_.client->next_id();
  ASSERT_TRUE(net::act_on_rejoin(*c_.client, kRoom, {d2.identity, e.identity}, again));
  EXPECT_TRUE(again.rejoins_not_added.empty());
  EXPECT_EQ(c_.client->next_id(), next);

  const auto all = members(a_);
  EXPECT_EQ(all.size(), 5u);
  for (Member* m : {&b_, &c_, &d_, &b2}) {
    catch_up(*m);
    EXPECT_EQ(members(*m), all) << m->identity;
  }
}

TEST_F(MembersLive, AStrandedMemberGetsAFreshLeafFromAPlainMember) {
  ASSERT_NO_FATAL_FAILURE(add_b_and_c());
  ASSERT_TRUE(net::add_members(*a_.client, kRoom, {d_.identity}));
  ASSERT_NO_FATAL_FAILURE(join(d_));
  for (Member* m : {&b_, &c_}) catch_up(*m);

  // C restored its store: it must rejoin and asks under its own identity.
  ASSERT_TRUE(store::set_must_rejoin(c_.store(), kRoom));
  json::Value rejoin;
  rejoin.set("room", kRoom);
  ok_of(*c_.client, "rejoin", std::move(rejoin));

  // D, a plain member with C's key pinned, renews C's leaf.
  ASSERT_TRUE(store::remember_person(d_.store(), c_.person_id(), c_.person.account.public_key, std::nullopt));
  const auto epoch = *rooms::room_group_epoch(d_.store(), kRoom);
  auto report = net::flush_and_confirm_room(*d_.client, kRoom);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->post_failures.empty()) << report->post_failures.front().second;
  EXPECT_TRUE(report->dropped_changes.empty());
  EXPECT_TRUE(report->unreadable_entries.empty()) << report->unreadable_entries.front().second;
  EXPECT_FALSE(report->must_rejoin);
  EXPECT_FALSE(report->repair_waiting);
  EXPECT_EQ(report->stranded_readded, (std::vector<net::RoomIdentity>{{std::string(kRoom), c_.identity}}));
  EXPECT_TRUE(report->stranded_not_readded.empty());
  // The change went out at once and the same step read it back and handed the Welcome over.
  EXPECT_EQ(count(d_, "SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(*rooms::room_group_epoch(d_.store(), kRoom), epoch + 1);
  EXPECT_EQ(report->welcomes_sent, 1u);
  auto next = net::flush_and_confirm_room(*d_.client, kRoom);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->welcomes_sent, 0u);
  EXPECT_TRUE(next->stranded_readded.empty());

  // Every member accepts the renewal.
  for (Member* m : {&a_, &b_}) {
    SCOPED_TRACE(m->identity);
    catch_up(*m);
    EXPECT_EQ(*rooms::room_group_epoch(m->store(), kRoom), epoch + 1);
    EXPECT_EQ(members(*m), members(d_));
    EXPECT_FALSE(*store::must_rejoin(m->store(), kRoom));
    // C's leaf is fresh already: nobody renews it again.
    auto r = net::flush_and_confirm_room(*m->client, kRoom);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->stranded_readded.empty());
  }
  EXPECT_TRUE(store::is_room_member(d_.store(), kRoom, c_.identity).value());

  // C joins from the renewal's Welcome (its first one is still queued) and reads the next post.
  std::erase_if(c_.client->events(),
                [](const net::RelayEvent& e) { return std::holds_alternative<net::event::Welcome>(e); });
  join_from_welcome(c_, wait_for_welcome(c_, kRoom), roles_, a_);
  EXPECT_EQ(*rooms::room_group_epoch(c_.store(), kRoom), epoch + 1);
  const std::string post = records::new_message_id();
  ASSERT_TRUE(outbox::enqueue_post(a_.store(), kRoom, post, "after the renewal", {}, now_of(a_)));
  step(a_);
  catch_up(c_);
  EXPECT_EQ(count(c_, "SELECT count(*) FROM messages WHERE id = ?1 AND text = 'after the renewal'", {post}),
            1);
  EXPECT_FALSE(*store::must_rejoin(c_.store(), kRoom));
}

// Every refusal of add_members comes before anything is queued: the room
// keeps its epoch and the outbox stays empty.
TEST_F(MembersLive, AddMembersRefusesBeforeQueueingAnything) {
  Member x = new_person_device(server_, dir_.path(), "x", "xan@example.org", "xan.042", "desk-9a8b7c");
  const auto other = crypto::ed25519_generate();
  ASSERT_TRUE(other);
  ASSERT_TRUE(store::remember_person(a_.store(), d_.person_id(), other->public_key, std::nullopt));
  const std::string nowhere = c_.person_id() + "/nowhere-000000";
  struct Row {
    const char* name;
    std::vector<std::string> identities;
    net::NetError::Kind kind;
    std::string text;  // the whole text, or its start when `prefix`
    bool prefix;
  };
  const Row rows[] = {
      {"a changed account key is recorded and refused",
       {d_.identity},
       net::NetError::Kind::Refused,
       fmt::format("{}'s account key changed; not trusted", d_.person_id()),
       false},
      {"an identity the directory does not hold",
       {nowhere},
       net::NetError::Kind::Refused,
       fmt::format("the directory does not hold {}: ", nowhere),
       true},
      {"not an identity",
       {"kitchen-sink"},
       net::NetError::Kind::Unexpected,
       "not an identity: kitchen-sink",
       false},
      // X published no key package: B's is taken and dropped, C's never asked for.
      {"the second of three has no key package",
       {b_.identity, x.identity, c_.identity},
       net::NetError::Kind::Refused,
       "",
       true},
  };
  const auto epoch = *rooms::room_group_epoch(a_.store(), kRoom);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int64_t b_packages = single_use_packages(b_), c_packages = single_use_packages(c_);
    auto added = net::add_members(*a_.client, kRoom, row.identities);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), row.kind) << added.error().to_string();
    if (row.prefix) {
      EXPECT_TRUE(added.error().text().starts_with(row.text)) << added.error().text();
    } else {
      EXPECT_EQ(added.error().text(), row.text);
    }
    EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(*rooms::room_group_epoch(a_.store(), kRoom), epoch);
    EXPECT_EQ(c_packages - single_use_packages(c_), 0);
    EXPECT_EQ(b_packages - single_use_packages(b_), row.identities.size() == 3 ? 1 : 0);
  }
  // The changed key waits for the user; the pinned one stays.
  EXPECT_EQ(count(a_, "SELECT count(*) FROM key_changes WHERE person = ?1 AND accepted_at IS NULL",
                  {d_.person_id()}),
            1);
  EXPECT_EQ(*store::person_account_key(a_.store(), d_.person_id()), std::optional<Bytes>(other->public_key));
}

// The directory now vouches for another signature key of C than its key
// packages carry: the renewal fails whole and stores nothing.
TEST_F(MembersLive, AStrandedMembersKeyPackageUnderAnotherKeyIsRefused) {
  ASSERT_NO_FATAL_FAILURE(add_b_and_c());
  ASSERT_TRUE(net::add_members(*a_.client, kRoom, {d_.identity}));
  ASSERT_NO_FATAL_FAILURE(join(d_));
  json::Value rejoin;
  rejoin.set("room", kRoom);
  ok_of(*c_.client, "rejoin", std::move(rejoin));
  (void)net::live::publish_device(server_, c_.person, c_.identity.substr(c_.identity.find('/') + 1));
  ASSERT_TRUE(store::remember_person(d_.store(), c_.person_id(), c_.person.account.public_key, std::nullopt));
  const auto epoch = *rooms::room_group_epoch(d_.store(), kRoom);
  net::SyncReport report;
  auto renewed = net::readd_stranded_member(*d_.client, kRoom, {c_.identity}, report);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error(), net::NetError::refused(fmt::format(
                                 "the key package for {} names another signature key", c_.identity)));
  EXPECT_EQ(count(d_, "SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(*rooms::room_group_epoch(d_.store(), kRoom), epoch);
  EXPECT_TRUE(report.stranded_readded.empty());
  EXPECT_TRUE(d_.client->rooms_with_readd.empty());
}

TEST_F(MembersLive, AKeyPackageUnderAnotherSignatureKeyIsRefusedAndNothingIsQueued) {
  std::vector<net::DirectoryDevice> devices = devices_of(a_, b_);
  ASSERT_EQ(devices.size(), 1u);
  devices[0].signature_key = c_.person.account.public_key;  // not B's signature key
  const auto epoch = *rooms::room_group_epoch(a_.store(), kRoom);
  auto added = net::add_devices(*a_.client, kRoom, devices);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), net::NetError::refused(fmt::format(
                               "the key package for {} names another signature key", b_.identity)));
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(*rooms::room_group_epoch(a_.store(), kRoom), epoch);
}

TEST_F(MembersLive, APrivateChatAddsTheOtherPersonsDevicesButNotTheirAgent) {
  ASSERT_NO_FATAL_FAILURE(add_b_and_c());
  Member agent = new_agent(server_, dir_.path(), "c-agent", c_, "0123456789ab", "phone-a7b8c9");
  const auto agent_key = net::DirectoryDevice{agent.identity, {}, {}};
  struct Row {
    const char* name;
    Member* starter;
    Member* other;
    const char* room;
  };
  const Row rows[] = {{"B starts", &b_, &c_, "pc-b"}, {"C starts", &c_, &b_, "pc-c"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto info = rooms::create_private_chat(row.starter->store(), row.room, row.starter->person_id(),
                                           row.other->person_id());
    ASSERT_TRUE(info) << info.error().message();
    std::vector<net::DirectoryDevice> with = devices_of(*row.starter, *row.other);
    with.push_back(agent_key);
    // The relay takes the opening only when the pair is in ascending order.
    auto opened =
        net::open_private_chat(*row.starter->client, row.room, *info, row.other->person_id(), kRoom, with);
    ASSERT_TRUE(opened) << opened.error().to_string();
    std::vector<std::string> both = {row.starter->identity, row.other->identity};
    std::ranges::sort(both);
    EXPECT_EQ(*store::room_members(row.starter->store(), row.room), both);
    EXPECT_EQ(count(*row.starter, "SELECT count(*) FROM private_starts WHERE room = ?1", {row.room}), 0);
  }

  // A refused opening leaves no trace of the room.
  auto info = rooms::create_private_chat(b_.store(), "pc-none", b_.person_id(), d_.person_id());
  ASSERT_TRUE(info);
  auto refused = net::open_private_chat(*b_.client, "pc-none", *info, d_.person_id(), kRoom, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            net::NetError::refused("you can start a private chat only with someone you share a room with"));
  EXPECT_EQ(std::ranges::count(*store::room_ids(b_.store()), "pc-none"), 0);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM rooms WHERE id = 'pc-none'"), 0);
}

// What an earlier try leaves when its flush failed: the opening not finished
// and the adding change waiting in the outbox. The next call flushes it and
// then adds only who is not a member yet.
TEST_F(MembersLive, APrivateChatWithAWaitingChangeFlushesItAndStillAddsTheOtherPerson) {
  ASSERT_NO_FATAL_FAILURE(add_b_and_c());
  struct Row {
    const char* name;
    const char* room;
    bool change_adds_c;
    std::int64_t taken_by_the_call;
  };
  const Row rows[] = {
      {"the waiting change adds C: no new key package is taken", "pc-1", true, 0},
      // Such a change was refused or dropped in the real case; C is added all the same.
      {"the waiting change adds nobody: C is still added", "pc-2", false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto info = rooms::create_private_chat(b_.store(), row.room, b_.person_id(), c_.person_id());
    ASSERT_TRUE(info);
    std::vector<Bytes> packages;
    if (row.change_adds_c) packages.push_back(take_key_package(b_, c_.identity));
    ASSERT_TRUE(
        outbox::enqueue_change(b_.store(), row.room, records::new_message_id(), packages, {}, now_of(b_)));
    const std::int64_t before = single_use_packages(c_);
    auto opened =
        net::open_private_chat(*b_.client, row.room, *info, c_.person_id(), kRoom, devices_of(b_, c_));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(before - single_use_packages(c_), row.taken_by_the_call);
    EXPECT_EQ(
        *store::room_members(b_.store(), row.room),
        (std::vector<std::string>{std::min(b_.identity, c_.identity), std::max(b_.identity, c_.identity)}));
    EXPECT_EQ(count(b_, "SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(count(b_, "SELECT count(*) FROM private_starts"), 0);
    store::RoomRoles private_roles;
    private_roles.admins = {std::min(b_.person_id(), c_.person_id()),
                            std::max(b_.person_id(), c_.person_id())};
    join_from_welcome(c_, wait_for_welcome(c_, row.room), private_roles, b_);
    EXPECT_EQ(*store::room_members(c_.store(), row.room), *store::room_members(b_.store(), row.room));
  }
}

// The connection breaks after the adding change is queued and before its
// "send" reaches the relay (the proxy cuts right after the takeKeyPackage
// answer). The next call opens again, flushes that change and takes no new
// key package.
TEST_F(MembersLive, APrivateChatCutBeforeItsChangeIsSentIsFinishedByTheNextCall) {
  ASSERT_NO_FATAL_FAILURE(add_b_and_c());
  const auto port = static_cast<std::uint16_t>(std::stoi(server_.substr(server_.rfind(':') + 1)));
  net::live::TcpProxy proxy(port);
  proxy.match({"/connect"});
  {
    auto store = std::move(*b_.client).into_store();
    auto client = RelayClient::create(std::move(store), proxy.address());
    ASSERT_TRUE(client) << client.error().to_string();
    b_.client = std::make_unique<RelayClient>(std::move(*client));
    ASSERT_TRUE(b_.client->connect());
  }
  auto info = rooms::create_private_chat(b_.store(), "pc-cut", b_.person_id(), c_.person_id());
  ASSERT_TRUE(info);
  const std::vector<net::DirectoryDevice> devices = devices_of(b_, c_);
  // The answers to "openPrivate" and "takeKeyPackage" arrive; the "send" after them fails.
  proxy.cut_to_client_after_answers(2);
  const std::int64_t before_cut = single_use_packages(c_);
  auto cut = net::open_private_chat(*b_.client, "pc-cut", *info, c_.person_id(), kRoom, devices);
  ASSERT_FALSE(cut);
  EXPECT_EQ(before_cut - single_use_packages(c_), 1) << "the cut fell after the key package was taken";
  EXPECT_EQ(count(b_, "SELECT count(*) FROM outbox WHERE room = 'pc-cut' AND kind = 'change'"), 1);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM private_starts WHERE room = 'pc-cut'"), 1);

  b_.client->drop_connection();
  ASSERT_TRUE(b_.client->connect());
  const std::int64_t packages = single_use_packages(c_);
  auto opened = net::open_private_chat(*b_.client, "pc-cut", *info, c_.person_id(), kRoom, devices);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(single_use_packages(c_), packages);
  EXPECT_EQ(
      *store::room_members(b_.store(), "pc-cut"),
      (std::vector<std::string>{std::min(b_.identity, c_.identity), std::max(b_.identity, c_.identity)}));
  EXPECT_EQ(count(b_, "SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM private_starts WHERE room = 'pc-cut'"), 0);
}

TEST_F(MembersLive, AnAgentsClientRefusesTheMemberSteps) {
  Member agent = new_agent(server_, dir_.path(), "a-agent", a_, "0123456789ab", "desk-a1b2c3");
  net::SyncReport report;
  struct Row {
    const char* action;
    std::function<expected<void, net::NetError>()> run;
  };
  const Row rows[] = {
      {"act on a rejoin", [&] { return net::act_on_rejoin(*agent.client, kRoom, {b_.identity}, report); }},
      {"re-add a stranded member",
       [&] { return net::readd_stranded_member(*agent.client, kRoom, {b_.identity}, report); }},
      {"add anyone to a room", [&] { return net::add_members(*agent.client, kRoom, {b_.identity}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    const std::uint64_t next = agent.client->next_id();
    auto refused = row.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("the server sent something unexpected: an agent key cannot {}", row.action));
    EXPECT_EQ(agent.client->next_id(), next);
  }
  EXPECT_TRUE(report.rejoins_not_added.empty());
  EXPECT_TRUE(report.stranded_not_readded.empty());
}

}  // namespace
}  // namespace nolvane::e2e
