// Removing members, leaving, carrying out removals, changing roles and
// handing out Welcomes, against a real nolvane-relay with the owner A and
// the members B, C and D, each with a store of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/encoding.h"
#include "core/net/fixtures/tcp_proxy.h"
#include "core/ops/posting.h"
#include "core/ops/remove_leave.h"
#include "core/ops/roles_ops.h"
#include "core/outbox/outbox.h"
#include "core/rooms/groups.h"
#include "core/rooms/repairs.h"
#include "core/store/helpers.h"
#include "core/store/messages.h"
#include "core/store/outbox.h"
#include "core/store/repairs.h"
#include "core/store/role_chain.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "core/sync/member_steps.h"
#include "core/sync/repair_read.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;

// Reads the member list from `m`'s own store, not from the relay, so two members can give
// different answers until both have read the same entries.
std::vector<std::string> members_of(Member& m, std::string_view room = kRoom) {
  return store::room_members(m.store(), room).value();
}
// Matches the full identity, which names one device; a second device of the same person would not
// count as `who`.
bool holds(Member& m, const Member& who) { return std::ranges::count(members_of(m), who.identity) > 0; }

// Gives the `n` of each role record kept in the store, in stored order, so a test can see that a
// record is there and is there just once.
std::vector<std::uint64_t> record_numbers(Member& m) {
  std::vector<std::uint64_t> out;
  // Held in a local because a range-for straight over `value()` of a temporary would walk a vector
  // that is already destroyed under the rules before C++23.
  const auto stored = store::role_records(m.store(), kRoom).value();
  for (const auto& r : stored) {
    out.push_back(records::RoleRecord::parse(r.record).value().n);
  }
  return out;
}

// One room step: send what waits and read what is new. ASSERT_TRUE leaves only this function, so
// callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void step(Member& m, std::string_view room = kRoom) {
  auto report = net::flush_and_confirm_room(*m.client, room);
  ASSERT_TRUE(report) << m.identity << ": " << report.error().to_string();
}

// Shared setup for the tests below. Each member has its own store and client, so a change made by
// one is unknown to the others until they step or read; most checks depend on who has read what so
// far.
class MembersRemove : public ::testing::Test {
 protected:
  // A relay (behind a proxy when asked), A's room with B, C and D in it, and
  // the room's role chain in every store.
  void start(bool proxy_for_a = false) {
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    std::string a_server = server_;
    if (proxy_for_a) {
      const auto port = static_cast<std::uint16_t>(std::stoi(server_.substr(server_.rfind(':') + 1)));
      proxy_ = std::make_unique<net::live::TcpProxy>(port);
      proxy_->match({"/connect"});
      // Only A dials the proxy. B, C and D connect straight to the relay, so holding back traffic
      // touches A alone.
      a_server = proxy_->address();
    }
    a_ = new_person_device(a_server, dir_.path(), "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    b_ = new_person_device(server_, dir_.path(), "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    c_ = new_person_device(server_, dir_.path(), "c", "cat@example.org", "cat.042", "phone-a7b8c9");
    d_ = new_person_device(server_, dir_.path(), "d", "dan@example.org", "dan.042", "tower-c1d2e3");
    // Must come before the adds, because each add takes one of the joiner's key packages. Five
    // leave some over for tests that take more, such as the repair, which needs new ones for B and
    // D.
    for (Member* m : {&a_, &b_, &c_, &d_}) publish_key_packages(*m, 5);
    roles_.owner = a_.person_id();
    open_room(a_, kRoom, roles_);
    take_role_chain(a_, kRoom, {&a_, &b_});
    // Grows with each join, because members already in the group have to read the next change: B's
    // add is read by A, C's by A and B, D's by A, B and C. The joiner is not in the list yet, as
    // it comes in through its Welcome.
    std::vector<Member*> in = {&a_};
    for (Member* joiner : {&b_, &c_, &d_}) {
      ASSERT_NO_FATAL_FAILURE(add(a_, *joiner, kRoom, in));
      take_role_chain(*joiner, kRoom, {&a_, &b_});
      in.push_back(joiner);
    }
  }

  // `by` adds `joiner` to `room`; every member in `in` reads the change.
  void add(Member& by, Member& joiner, std::string_view room, const std::vector<Member*>& in) {
    const Bytes package = take_key_package(by, joiner.identity);
    // The change needs a local id of its own. `substr(33)` drops 32 characters and the slash, so
    // an identity ending in "/nowhere-000000" would give "add-nowhere-000000".
    auto change = outbox::enqueue_change(by.store(), room, "add-" + joiner.identity.substr(33), {package}, {},
                                         now_of(by));
    ASSERT_TRUE(change) << change.error().message();
    // The order from here on matters: the relay takes the change, the members in `in` read it,
    // then the Welcome goes out. Callers list `by` itself in `in`, so the adder has read its own
    // change back before exactly one Welcome is expected.
    ASSERT_EQ(flush_outbox(by, room).taken.size(), 1u);
    for (Member* m : in) read_room(*m, room);
    ASSERT_EQ(send_welcomes(by), 1);
    join_from_welcome(joiner, wait_for_welcome(joiner, room), roles_, by);
  }

  // The owner makes B an admin, and everyone reads it.
  void make_b_admin() {
    // The edit replaces the whole admin list instead of adding to it. It names B by person, not by
    // device.
    auto made = net::change_room_roles(
        *a_.client, kRoom, [&](records::RoleRecord::Ordinary& roles) { roles.admins = {b_.person_id()}; });
    ASSERT_TRUE(made) << made.error().to_string();
    for (Member* m : {&b_, &c_, &d_}) ASSERT_NO_FATAL_FAILURE(step(*m));
  }

  // Members are destroyed in reverse order of declaration: the four devices go first, then the
  // proxy, then the relay, and this directory last. Their stores live in it, so keep it at the
  // top.
  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::unique_ptr<net::live::TcpProxy> proxy_;
  std::string server_;
  Member a_, b_, c_, d_;
  store::RoomRoles roles_;
};

TEST_F(MembersRemove, RoleChangesOnOneHeadSettleToTwoRecordsAndTheLoserRebuildsOnce) {
  start();
  ASSERT_NO_FATAL_FAILURE(make_b_admin());
  // Both changes below start from this head. With n = 2, A's record becomes 3 and B's ends up as
  // 4.
  const auto head = store::verify_room_roles(b_.store(), kRoom).value();
  ASSERT_TRUE(head);
  const std::uint64_t n = head->parsed.n;

  // A's record reaches the relay while B still builds on head n.
  auto a_record = net::prepare_role_change(
      *a_.client, kRoom, [](records::RoleRecord::Ordinary& roles) { roles.settings.suspicious_off = true; });
  ASSERT_TRUE(a_record) << a_record.error().to_string();
  auto a_answer = net::set_roles(*a_.client, kRoom, *a_record);
  ASSERT_TRUE(a_answer);
  // Two layers: the outer value says the request was answered, and the empty inner one is what a
  // record that the relay takes gets back.
  ASSERT_EQ(*a_answer, std::nullopt);
  int edits = 0;
  // The edit may run more than once, each time on a newer head, so it sets a fixed value; a step
  // such as adding one would be applied twice.
  auto changed = net::change_room_roles(*b_.client, kRoom, [&](records::RoleRecord::Ordinary& roles) {
    ++edits;
    roles.settings.agent_ceiling = 5;
  });
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(edits, 2) << "B builds on head n, then once on the head the read brought";

  for (Member* m : {&a_, &b_, &c_, &d_}) {
    SCOPED_TRACE(m->identity);
    // B is checked without a step: its own call had to read A's record to build on it, so its
    // store must already be up to date.
    if (m != &b_) {
      ASSERT_NO_FATAL_FAILURE(step(*m));
    }
    const auto now = store::verify_room_roles(m->store(), kRoom).value();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->parsed.n, n + 2);
    EXPECT_EQ(now->parsed.by, b_.person_id());
    const auto& ordinary = std::get<records::RoleRecord::Ordinary>(now->parsed.form);
    EXPECT_TRUE(ordinary.settings.suspicious_off) << "B's record keeps A's change under it";
    EXPECT_EQ(ordinary.settings.agent_ceiling, std::optional<std::uint16_t>(5));
    const auto numbers = record_numbers(*m);
    // Both records stay in the chain once each. B's first attempt, which also aimed at n + 1, must
    // leave no trace.
    EXPECT_TRUE(std::ranges::count(numbers, n + 1) == 1 && std::ranges::count(numbers, n + 2) == 1);
  }
}

TEST_F(MembersRemove, RemovalsAreOrderedAndCommittedAndTheRemovedDeviceFindsTheRoomLeft) {
  start();
  ASSERT_NO_FATAL_FAILURE(make_b_admin());

  // An admin may not remove the owner: the second of three is refused, and
  // the first, already ordered, is committed all the same.
  auto refused = net::remove_member_on_relay(*b_.client, kRoom, {c_.identity, a_.identity, d_.identity});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the server refused: the removal of " + a_.identity +
                                             " could not be ordered: you may not remove " + a_.identity +
                                             " (ordered: " + c_.identity + "; not ordered: " + a_.identity +
                                             ", " + d_.identity + ")");
  EXPECT_FALSE(holds(b_, c_));
  EXPECT_TRUE(holds(b_, d_));
  // The commit for C was sent and settled inside the call, so no row is left waiting even though
  // the call as a whole failed.
  EXPECT_EQ(count(b_, "SELECT count(*) FROM outbox"), 0);

  // A has to read C's removal before it posts; otherwise the post would be sealed for the epoch
  // that C still holds.
  ASSERT_NO_FATAL_FAILURE(step(a_));
  EXPECT_EQ(members_of(a_), members_of(b_));
  auto post = net::prepare_post(*a_.client, kRoom, "after C", {});
  ASSERT_TRUE(post) << post.error().to_string();
  // C cannot open the next post: the relay does not serve it, and the
  // entries A reads are sealed for an epoch C never reached.
  auto c_read = net::flush_and_confirm_room(*c_.client, kRoom);
  ASSERT_FALSE(c_read);
  EXPECT_EQ(c_read.error().to_string(), "the server refused: removed from this room");
  // A fetches the entries from the place where C's store stopped. They are then fed to C by hand,
  // as if the relay had served them, so the check rests on the sealing and not on the relay's
  // refusal.
  const Page page =
      read_page(a_, kRoom, static_cast<std::int64_t>(store::next_seq(c_.store(), kRoom).value()));
  // The result is dropped on purpose: whether applying fails or passes over the entries is not the
  // point, only that the post's id never appears among C's messages.
  auto applied = outbox::apply_room_entries(c_.store(), kRoom, page.entries,
                                            [](std::string_view, BytesView, bool) { return true; });
  (void)applied;
  EXPECT_EQ(count(c_, "SELECT count(*) FROM messages WHERE id = ?1", {*post}), 0);

  // The owner removes D; D's next read marks the room left.
  ASSERT_TRUE(net::remove_member_on_relay(*a_.client, kRoom, {d_.identity}));
  EXPECT_FALSE(holds(a_, d_));
  auto d_read = net::flush_and_confirm_room(*d_.client, kRoom);
  ASSERT_FALSE(d_read);
  EXPECT_EQ(d_read.error().to_string(), "the server refused: removed from this room");
  EXPECT_TRUE(store::has_left_room(d_.store(), kRoom).value());

  // Nobody left to remove: nothing is sent, nothing queued.
  ASSERT_TRUE(net::remove_member_on_relay(*a_.client, kRoom, {d_.identity, c_.identity}));
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox"), 0);
}

TEST_F(MembersRemove, ALeaveCarriedOutTwiceLandsOnceAndAPlainMembersChangeIsAccepted) {
  start();
  // Taken before the leave as the base for the count at the end: if it is 3, every member must
  // finish at 4, and 5 would mean that the commits of both D and A had landed.
  const std::uint64_t epoch = rooms::room_group_epoch(a_.store(), kRoom).value();
  // A's read of the page that lists C's leave, before D's change lands.
  ASSERT_TRUE(net::leave_room_on_relay(*c_.client, kRoom));
  EXPECT_TRUE(store::has_left_room(c_.store(), kRoom).value());

  // D, a plain member, carries the leave out in its room step.
  auto d_report = net::flush_and_confirm_room(*d_.client, kRoom);
  ASSERT_TRUE(d_report) << d_report.error().to_string();
  EXPECT_EQ(d_report->removals_made, (std::vector<net::RoomIdentity>{{std::string(kRoom), c_.identity}}));
  EXPECT_TRUE(d_report->dropped_changes.empty());

  // A acts on the same list before it has read D's change: its change gives way.
  net::SyncReport a_report;
  // The client remembers removals between calls. Emptying both notes lets A act on the list as if
  // it had just received it.
  a_.client->removals_acted.clear();
  a_.client->rooms_with_removal.clear();
  auto removed = net::carry_removal(*a_.client, kRoom, {c_.identity}, a_report);
  ASSERT_TRUE(removed) << removed.error().to_string();
  // False means that this device is not itself on the list; the test after this one shows the true
  // case.
  EXPECT_FALSE(*removed);
  // The removal is reported even though A's own change was dropped, because C is out either way.
  // The dropped change is told separately and leaves no row in the outbox.
  EXPECT_EQ(a_report.removals_made.size(), 1u);
  EXPECT_EQ(a_report.dropped_changes.size(), 1u);
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox"), 0);

  for (Member* m : {&a_, &b_, &d_}) {
    SCOPED_TRACE(m->identity);
    ASSERT_NO_FATAL_FAILURE(step(*m));
    EXPECT_FALSE(holds(*m, c_));
    EXPECT_EQ(members_of(*m), members_of(a_));
    // One commit removed C.
    EXPECT_EQ(rooms::room_group_epoch(m->store(), kRoom).value(), epoch + 1);
    // Losing the race must cost nobody anything: no member is told to join again and no entry is
    // left that it could not open.
    EXPECT_FALSE(store::must_rejoin(m->store(), kRoom).value());
    EXPECT_EQ(count(*m, "SELECT count(*) FROM unreadable"), 0);
  }
  // Called again within one step, nothing more is committed.
  net::SyncReport again;
  ASSERT_TRUE(net::carry_removal(*b_.client, kRoom, {c_.identity}, again));
  EXPECT_TRUE(again.removals_made.empty());
}

TEST_F(MembersRemove, ARemovalListNamingThisDeviceSaysSoBeforeAnyRoomCheck) {
  start();
  net::SyncReport report;
  // The room does not exist, yet the call succeeds with true: the list is searched for this
  // device's own identity first. D, listed ahead of B, is not acted on either.
  auto removed = net::carry_removal(*b_.client, "no-such-room", {d_.identity, b_.identity}, report);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(report.removals_made.empty());
  EXPECT_EQ(count(b_, "SELECT count(*) FROM outbox"), 0);
}

TEST_F(MembersRemove, ARemovalIsNotCommittedWhereTheRoomIsHeldBackAndOnceWhereItIsNot) {
  start();
  // C and D have asked to leave, but nobody has committed it yet, so both still hold their places
  // and there is something to remove once B is no longer held back.
  ASSERT_TRUE(net::leave_room_on_relay(*c_.client, kRoom));
  ASSERT_TRUE(net::leave_room_on_relay(*d_.client, kRoom));
  // Returns a statement to run later. The inner lambda copies `text` because the parameter is gone
  // by then; the view stays good since it points at string literals.
  auto sql = [&](std::string_view text) {
    return [this, text] { ASSERT_TRUE(b_.store().connection().execute(text, {kRoom})); };
  };
  const std::string nobody = std::string(32, 'f') + "/nowhere-000000";
  // The rows share one room and one store, so `after` must undo exactly what `before` set up, or
  // the next row would be held back for the wrong reason.
  struct Row {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> removals;
    std::function<void()> after;
  };
  const Row held_back[] = {
      {"the list is empty", [] {}, {}, [] {}},
      {"nobody listed holds a leaf; nothing is recorded", [] {}, {nobody}, [] {}},
      {"the room must be joined again",
       sql("UPDATE room_sync SET must_rejoin = 1 WHERE room = ?1"),
       {c_.identity},
       sql("UPDATE room_sync SET must_rejoin = 0 WHERE room = ?1")},
      {"the room waits for a repair",
       sql("INSERT INTO waiting_repairs (room, seq, at, group_id, epoch, confirmation_tag, by_identity) "
           "VALUES (?1, 9, 8, x'00', 1, x'00', 'x/y')"),
       {c_.identity},
       sql("DELETE FROM waiting_repairs WHERE room = ?1")},
      {"the room is left",
       sql("INSERT INTO left_rooms (room, at) VALUES (?1, 1)"),
       {c_.identity},
       sql("DELETE FROM left_rooms WHERE room = ?1")},
  };
  for (const Row& row : held_back) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(row.before());
    net::SyncReport report;
    auto removed = net::carry_removal(*b_.client, kRoom, row.removals, report);
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_FALSE(*removed);
    EXPECT_TRUE(report.removals_made.empty());
    EXPECT_EQ(count(b_, "SELECT count(*) FROM outbox"), 0);
    // A call that is held back must not note C as acted on, since the call after the loop still
    // has to take C out.
    EXPECT_TRUE(b_.client->removals_acted.empty());
    ASSERT_NO_FATAL_FAILURE(row.after());
  }

  // Two listed members go in one commit, recorded in list order; a second
  // call in the same step commits nothing more.
  net::SyncReport report;
  // The unknown identity in the middle is passed over and does not hold back the two around it. D
  // comes before C in the report because the list says so.
  ASSERT_TRUE(net::carry_removal(*b_.client, kRoom, {d_.identity, nobody, c_.identity}, report));
  EXPECT_EQ(report.removals_made, (std::vector<net::RoomIdentity>{{std::string(kRoom), d_.identity},
                                                                  {std::string(kRoom), c_.identity}}));
  net::SyncReport again;
  ASSERT_TRUE(net::carry_removal(*b_.client, kRoom, {d_.identity, c_.identity}, again));
  EXPECT_TRUE(again.removals_made.empty());
  for (Member* m : {&b_, &a_}) {
    SCOPED_TRACE(m->identity);
    ASSERT_NO_FATAL_FAILURE(step(*m));
    // The store lists members sorted by identity. Which of A and B sorts first is not fixed here,
    // so min and max work it out.
    EXPECT_EQ(members_of(*m), (std::vector<std::string>{std::min(a_.identity, b_.identity),
                                                        std::max(a_.identity, b_.identity)}));
  }

  // A change already waiting holds every removal back.
  ASSERT_TRUE(outbox::enqueue_change(a_.store(), kRoom, "waiting", {}, {}, now_of(a_)));
  net::SyncReport waiting;
  ASSERT_TRUE(net::carry_removal(*a_.client, kRoom, {b_.identity}, waiting));
  EXPECT_TRUE(waiting.removals_made.empty());
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox"), 1);
}

TEST_F(MembersRemove, ARefusedLeaveSettlesOnlyAGoneRoomAndAGoneRoomTakesNoRemovals) {
  start();
  // The owner may not leave while others are in: the room stays synced.
  auto owner_leaves = net::leave_room_on_relay(*a_.client, kRoom);
  ASSERT_FALSE(owner_leaves);
  EXPECT_EQ(owner_leaves.error().to_string(), "the server refused: pass ownership on before you leave");
  // This refusal says nothing about the room being gone, so neither mark may be set; either one
  // would stop A from syncing a room it still owns.
  EXPECT_FALSE(store::has_left_room(a_.store(), kRoom).value());
  EXPECT_FALSE(store::is_room_deleted(a_.store(), kRoom).value());

  json::Value body;
  body.set("room", kRoom);
  ok_of(*a_.client, "deleteRoom", std::move(body));
  // B has not read the deletion and learns of it from this refusal. The room is then marked
  // deleted, not left, because the leave itself never took place.
  auto leaves = net::leave_room_on_relay(*b_.client, kRoom);
  ASSERT_FALSE(leaves);
  EXPECT_EQ(leaves.error().to_string(), "the server refused: this room was deleted by its owner");
  EXPECT_TRUE(store::is_room_deleted(b_.store(), kRoom).value());
  EXPECT_FALSE(store::has_left_room(b_.store(), kRoom).value());

  auto removal = net::remove_member_on_relay(*b_.client, kRoom, {c_.identity});
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().to_string(),
            "the server refused: this room is no longer synced: its owner deleted it, or this device left");
}

TEST_F(MembersRemove, APrivateChatsRolesAreNotChangedAndNothingIsSent) {
  start();
  // A private chat's roles: no owner, its two people.
  store::RoomRoles pair{.admins = {a_.person_id(), b_.person_id()}};
  ASSERT_TRUE(store::put_room_roles(b_.store(), kRoom, pair, 0, std::nullopt));
  int edits = 0;
  auto changed = net::change_room_roles(*b_.client, kRoom, [&](records::RoleRecord::Ordinary&) { ++edits; });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(), "the server refused: a private chat has no owner or admins");
  // The refusal comes before the edit function is run, so no record was built.
  EXPECT_EQ(edits, 0);
  auto roles = net::room_roles_for_change(*a_.client, kRoom);
  ASSERT_TRUE(roles);
  EXPECT_FALSE(*roles);
}

TEST_F(MembersRemove, AnUnauthorizedRemovalIsRefusedByTheRelayAndByTheMembers) {
  start();
  const std::uint64_t epoch = rooms::room_group_epoch(a_.store(), kRoom).value();
  auto refused = net::remove_member_on_relay(*c_.client, kRoom, {a_.identity});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the server refused: the removal of " + a_.identity +
                                             " could not be ordered: you may not remove " + a_.identity +
                                             " (ordered: none; not ordered: " + a_.identity + ")");
  EXPECT_EQ(count(c_, "SELECT count(*) FROM outbox"), 0);
  // C's own store must not move on either: a commit merged here but refused by the relay would put
  // C in an epoch that nobody else shares.
  EXPECT_EQ(rooms::room_group_epoch(c_.store(), kRoom).value(), epoch);

  // C's store commits the removal itself; the relay places it, the members refuse it.
  ASSERT_TRUE(outbox::enqueue_change(c_.store(), kRoom, "c-removes-a", {}, {a_.identity}, now_of(c_)));
  ASSERT_EQ(flush_outbox(c_, kRoom).taken.size(), 1u);
  // `count` returns the single number of a query, here a place in the room and not a count.
  // `place` and `at` are the same number, signed and unsigned, for calls that want one or the
  // other.
  const std::int64_t place = count(c_, "SELECT accepted_seq FROM outbox WHERE local_id = 'c-removes-a'");
  const auto at = static_cast<std::uint64_t>(place);
  for (Member* m : {&a_, &b_}) {
    SCOPED_TRACE(m->identity);
    const std::uint64_t from = store::next_seq(m->store(), kRoom).value();
    const Page page = read_page(*m, kRoom, static_cast<std::int64_t>(from));
    auto applied = outbox::apply_room_entries(m->store(), kRoom, page.entries, kSeen);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), store::StoreError::Kind::Stuck);
    // Entries before C's change are applied and reading stops right on it. If it sits at 7, the
    // next place stays 7 and the epoch is unchanged, so the member is stuck but not damaged.
    EXPECT_EQ(store::next_seq(m->store(), kRoom).value(), at);
    EXPECT_EQ(rooms::room_group_epoch(m->store(), kRoom).value(), epoch);
  }

  // A repairs: nobody has, so no repair entry turns up; the repair leaves C out.
  auto search = net::read_room_for_repair(*a_.client, kRoom, at + 1, at);
  ASSERT_TRUE(search) << search.error().to_string();
  EXPECT_TRUE(std::ranges::none_of(*search, [](const net::RoomEntry& e) { return e.repair.has_value(); }));
  // The new group is built from the key packages handed in, one each for B and D. C is left out
  // simply by not taking a package for it.
  auto started = rooms::start_repair(a_.store(), kRoom, place,
                                     {take_key_package(a_, b_.identity), take_key_package(a_, d_.identity)});
  ASSERT_TRUE(started) << started.error().message();
  json::Value body;
  body.set("room", kRoom);
  body.set("at", at);
  body.set("groupInfo", base64_encode(started->group_info));
  const std::uint64_t repair_seq =
      net::answer_whole_number(ok_of(*a_.client, "repair", std::move(body)), "seq").value();
  // Can only run after the relay has answered, because the place of the repair entry is not known
  // before that.
  ASSERT_TRUE(
      rooms::finish_repair(a_.store(), kRoom, static_cast<std::int64_t>(repair_seq), place, a_.identity));
  net::SyncReport report;
  ASSERT_TRUE(net::send_welcome(*a_.client, report));
  // One Welcome for each key package given to the repair: B's and D's.
  EXPECT_EQ(report.welcomes_sent, 2u);

  // B finds the repair entry and joins from its Welcome.
  auto found = net::read_room_for_repair(*b_.client, kRoom, at + 1, at);
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_FALSE(found->empty());
  EXPECT_EQ(found->back().seq, repair_seq);
  EXPECT_EQ(found->back().repair, std::optional<std::uint64_t>(at));
  // The page starts at the stuck entry, and `resize(1)` keeps just that one. With the change at 7
  // and the repair at 8, the list becomes 7, 8.
  std::vector<net::RoomEntry> entries = read_page(b_, kRoom, place).entries;
  entries.resize(1);  // the stuck key change, passed over by the repair that follows it
  entries.insert(entries.end(), found->begin(), found->end());
  // The same entry that stopped B before now passes, because the repair for it is in the same
  // list. B is not in the new group yet; its store only notes that it waits for a Welcome.
  auto waiting = outbox::apply_room_entries(b_.store(), kRoom, entries, kSeen);
  ASSERT_TRUE(waiting) << waiting.error().message();
  ASSERT_TRUE(store::waiting_repair(b_.store(), kRoom).value());
  // The Welcome is filed under the first place B reads as a member of the repaired group: for a
  // repair at 8 that is 9.
  const auto repair_welcome = wait_for_welcome_at(b_, kRoom, repair_seq + 1);
  auto joined = rooms::join_waiting_repair(b_.store(), kRoom, repair_welcome.bytes, kSeen);
  ASSERT_TRUE(joined) << joined.error().message();

  // B's next post reaches A; C has to be added again.
  auto post = net::prepare_post(*b_.client, kRoom, "mended", {});
  ASSERT_TRUE(post) << post.error().to_string();
  read_room(a_, kRoom);
  EXPECT_EQ(count(a_, "SELECT count(*) FROM messages WHERE id = ?1 AND text = 'mended'", {*post}), 1);
  EXPECT_EQ(members_of(a_), members_of(b_));
  EXPECT_FALSE(holds(a_, c_));
  read_room(c_, kRoom);
  // C reads a repair that it has no part in, so its old group is of no more use and its store asks
  // to be joined again.
  EXPECT_TRUE(store::must_rejoin(c_.store(), kRoom).value());
}

TEST_F(MembersRemove, BytesPatchedToALaterEpochAreRefusedAndNoStoreMustRejoin) {
  start();
  // Queued but not flushed, so the sealed bytes can be taken from the outbox and altered before
  // the relay sees them.
  ASSERT_TRUE(outbox::enqueue_post(a_.store(), kRoom, "p1", "ahead", {}, now_of(a_)));
  const auto rows = outbox::pending_outbox(a_.store(), kRoom).value();
  ASSERT_EQ(rows.size(), 1u);
  // version, wire format, the group id with its length, then the epoch.
  Bytes bytes = rows[0].bytes;
  // Skips two bytes of version and two of wire format, to the first length byte of the group id.
  std::size_t at = 4;
  // The top two bits give the size of the length field as a power of two, the other six its first
  // bits. 0x20 means one byte and length 32, so the epoch starts at 4 + 1 + 32 = 37; 0x40 0x50
  // means two bytes and length 80, so it starts at 86.
  const std::uint8_t prefix = bytes[at] >> 6;
  const std::size_t length_bytes = std::size_t{1} << prefix;
  std::size_t group_length = bytes[at] & 0x3f;
  for (std::size_t i = 1; i < length_bytes; ++i) group_length = (group_length << 8) | bytes[at + i];
  at += length_bytes + group_length;
  // The epoch is eight bytes, highest first, so index 7 is the lowest: epoch 3 becomes 8. Nothing
  // is carried, which holds as long as that byte is at most 250.
  bytes[at + 7] = static_cast<std::uint8_t>(bytes[at + 7] + 5);
  json::Value body;
  body.set("room", kRoom);
  body.set("bytes", base64_encode(bytes));
  auto answer = a_.client->request("send", std::move(body));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->succeeded());
  // Settles the queued row by hand. Left pending, the unaltered post would be sent by A's step
  // below and blur the result.
  ASSERT_TRUE(outbox::record_post_answer(a_.store(), kRoom, "p1",
                                         outbox::outcome::Rejected{answer->refused.value_or("refused")}));
  for (Member* m : {&a_, &b_, &c_, &d_}) {
    SCOPED_TRACE(m->identity);
    ASSERT_NO_FATAL_FAILURE(step(*m));
    EXPECT_FALSE(store::must_rejoin(m->store(), kRoom).value());
    // A may keep its own message under p1, so that id is left out. Any other row with this text
    // would mean that a member had opened the altered bytes.
    EXPECT_EQ(count(*m, "SELECT count(*) FROM messages WHERE text = 'ahead' AND id != 'p1'"), 0);
  }
}

TEST_F(MembersRemove, AnAgentIsRefusedTheMembershipOperationsButMayLeave) {
  start();
  // The agent belongs to A but was never added to the room, which explains the relay's answer in
  // the last row.
  Member agent = new_agent(server_, dir_.path(), "agent", a_, "a1b2c3d4e5f6", "desk-a1b2c3");
  net::SyncReport report;
  struct Row {
    const char* name;
    std::function<expected<void, net::NetError>()> run;
    std::string want;
  };
  const Row rows[] = {
      {"carrying out a removal",
       [&]() -> expected<void, net::NetError> {
         // `carry_removal` yields a bool while the other operations yield nothing, so the value is
         // dropped here to let all rows share one type.
         NV_TRY(bool removed, net::carry_removal(*agent.client, kRoom, {c_.identity}, report));
         (void)removed;
         return {};
       },
       "the server sent something unexpected: an agent key cannot carry a removal"},
      {"removing a member", [&] { return net::remove_member_on_relay(*agent.client, kRoom, {c_.identity}); },
       "the server sent something unexpected: an agent key cannot remove anyone from a room"},
      {"changing roles",
       [&] { return net::change_room_roles(*agent.client, kRoom, [](records::RoleRecord::Ordinary&) {}); },
       "the server sent something unexpected: an agent key cannot do this"},
      // No agent check: the relay answers for itself.
      {"leaving", [&] { return net::leave_room_on_relay(*agent.client, kRoom); },
       "the server refused: not a member of this room"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = row.run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), row.want);
  }
  EXPECT_TRUE(report.removals_made.empty());
  EXPECT_TRUE(holds(a_, c_));
}

// ---- Welcomes ----

class WelcomeQueue : public MembersRemove {
 protected:
  // Ids of the Welcomes still waiting. A row that was sent or dropped is missing from the list,
  // one kept for later is still in it.
  std::vector<std::int64_t> queued(Member& m) {
    std::vector<std::int64_t> ids;
    const auto rows = store::queued_welcomes(m.store()).value();
    for (const auto& w : rows) ids.push_back(w.id);
    return ids;
  }
};

TEST_F(WelcomeQueue, RowsGoInIdOrderAndRowsRefusedForGoodOrOfAGoneRoomAreDropped) {
  // The proxy is asked for because the last part has to delay what the relay tells A.
  start(true);
  // B's room "porch" with A in it, for rows of two rooms.
  store::RoomRoles porch_roles{.owner = b_.person_id()};
  open_room(b_, kPorch, porch_roles);
  ASSERT_NO_FATAL_FAILURE(add(b_, a_, kPorch, {&b_}));
  // Not a real Welcome. The relay passes the bytes on unread, so comparing them at the other end
  // is enough.
  const Bytes welcome = {1, 2, 3};

  // Across rooms, in id order.
  queue_welcome(a_, kPorch, 4, c_.identity, welcome);
  queue_welcome(a_, kRoom, 9, c_.identity, welcome);
  net::SyncReport report;
  ASSERT_TRUE(net::send_welcome(*a_.client, report));
  EXPECT_EQ(report.welcomes_sent, 2u);
  EXPECT_TRUE(queued(a_).empty());
  const auto first = wait_for_welcome_at(c_, kPorch, 4);
  const auto second = wait_for_welcome_at(c_, kRoom, 9);
  // The relay numbers Welcomes as they arrive, so the smaller number proves that the porch row,
  // queued first, was also sent first.
  EXPECT_LT(first.welcome, second.welcome);
  EXPECT_EQ(second.seq, 9u);
  EXPECT_EQ(second.bytes, welcome);

  // A second row refused for good is dropped and told; the third still goes.
  queue_welcome(a_, kRoom, 10, d_.identity, welcome);
  const std::string nowhere = std::string(32, 'f') + "/nowhere-000000";
  queue_welcome(a_, kRoom, 10, nowhere, welcome);
  queue_welcome(a_, kPorch, 5, d_.identity, welcome);
  net::SyncReport refused_report;
  auto refused = net::send_welcome(*a_.client, refused_report);
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_EQ(refused_report.welcomes_sent, 2u);
  using Dropped = std::tuple<std::string, std::string, std::string>;
  // Takes the list and empties it in one go, so that the next part starts with nothing dropped.
  EXPECT_EQ(std::exchange(a_.client->welcomes_dropped, {}),
            (std::vector<Dropped>{{std::string(kRoom), nowhere, "no such device"}}));
  EXPECT_TRUE(queued(a_).empty());

  // B deletes the porch while the proxy holds back what the relay tells A:
  // A's row for it is dropped with the room settled, and the next row goes.
  queue_welcome(a_, kPorch, 6, d_.identity, welcome);
  queue_welcome(a_, kRoom, 11, d_.identity, welcome);
  // Holds back only the direction from relay to client. A's requests still get through, so it
  // starts sending without having heard that the porch is gone.
  proxy_->hold_to_client(true);
  json::Value body;
  body.set("room", kPorch);
  ok_of(*b_.client, "deleteRoom", std::move(body));
  // `send_welcome` blocks this thread until the relay's answer arrives, so the hold has to be
  // lifted from another one.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    proxy_->hold_to_client(false);
  });
  net::SyncReport gone_report;
  auto gone = net::send_welcome(*a_.client, gone_report);
  // Joined before the first assertion, because a failed ASSERT returns at once and destroying a
  // thread that is still joinable ends the whole program.
  release.join();
  ASSERT_TRUE(gone) << gone.error().to_string();
  // Two rows were queued; the one for the deleted porch is dropped, so only one counts as sent.
  EXPECT_EQ(gone_report.welcomes_sent, 1u);
  EXPECT_TRUE(queued(a_).empty());
  EXPECT_TRUE(store::is_room_deleted(a_.store(), kPorch).value());
  EXPECT_EQ(wait_for_welcome_at(d_, kRoom, 11).bytes, welcome);
}

TEST_F(WelcomeQueue, AnAgentSendsNothing) {
  start();
  Member agent = new_agent(server_, dir_.path(), "agent", a_, "a1b2c3d4e5f6", "desk-a1b2c3");
  // The agent never joined the room, so its store is given the room by hand before a Welcome is
  // queued for it.
  ASSERT_TRUE(agent.store().connection().execute("INSERT INTO rooms (id, name) VALUES (?1, ?1)", {kRoom}));
  const std::int64_t row = queue_welcome(agent, kRoom, 3, c_.identity, {1});
  net::SyncReport report;
  ASSERT_TRUE(net::send_welcome(*agent.client, report));
  EXPECT_EQ(report.welcomes_sent, 0u);
  // The row is kept, not dropped: for an agent the call succeeds but leaves the queue alone.
  EXPECT_EQ(queued(agent), std::vector<std::int64_t>{row});
}

// The owner A1 removes B1 from a room that C1 is in too, then adds B1 back,
// before or after B1 has read the removal.
TEST(RemovedAndAddedBack, TheMemberReadsAndPostsAgainAndEveryoneListsThem) {
  for (const bool read_removal_first : {true, false}) {
    SCOPED_TRACE(read_removal_first ? "added back after B1 read the removal"
                                    : "added back before B1 read it");
    ThreeDevices t;
    Member c1 = t.third_person();
    Member& a1 = t.a1_;
    Member& b1 = t.b1_;
    const std::vector<Member*> all = {&a1, &b1, &c1};
    // Searches one member's stored messages for a text; used as the condition to wait for, since
    // the members read at different times.
    const auto holds_text = [&](Member& m, std::string_view text) {
      const auto messages = store::room_messages(m.store(), kRoom).value();
      return std::ranges::any_of(messages, [&](const store::StoredMessage& row) { return row.text == text; });
    };
    t.passes(all);
    t.open_room(a1, kRoom, "Kitchen");
    t.add(a1, kRoom, {&b1, &c1});
    t.pass_until({&b1, &c1}, [&] { return t.joined(b1, kRoom) && t.joined(c1, kRoom); }, "the joins");
    t.post(c1, kRoom, "from cat");
    t.pass_until(all, [&] { return holds_text(b1, "from cat"); }, "B1 reading C1's post");
    // Must be true at this point, or the false expected after the add back would prove nothing.
    ASSERT_TRUE(store::room_confirmed(b1.store(), kRoom).value());

    ASSERT_TRUE(net::remove_member_on_relay(*a1.client, kRoom, {b1.identity}));
    if (read_removal_first) {
      t.pass_until(
          {&b1}, [&] { return store::has_left_room(b1.store(), kRoom).value(); }, "B1 reading its removal");
    }
    t.add(a1, kRoom, {&b1});
    // The place after the add, as A1 sees it. If it is 9, B1 has to get past entry 8 before it
    // counts as back.
    const std::uint64_t added_at = store::next_seq(a1.store(), kRoom).value();
    t.pass_until(
        all,
        [&] {
          // Both conditions are needed. When B1 has not read the removal, it is not marked as left
          // to begin with, so only its place shows progress; when it has, the mark must also be
          // cleared.
          return store::next_seq(b1.store(), kRoom).value() >= added_at &&
                 !store::has_left_room(b1.store(), kRoom).value();
        },
        "B1 back in the room");
    // Being added back starts B1 afresh: the confirmation from its first stay must not carry over.
    EXPECT_FALSE(store::room_confirmed(b1.store(), kRoom).value());
    t.post(a1, kRoom, "from ann");
    t.post(b1, kRoom, "from bob");
    t.pass_until(
        all,
        [&] {
          return holds_text(b1, "from ann") && holds_text(a1, "from bob") && holds_text(c1, "from bob") &&
                 holds_text(c1, "from ann");
        },
        "the posts after the add back");
    // Stored member lists come sorted by identity, so the expected list is sorted too. B1 must
    // appear once, not once for each time it was added.
    const std::vector<std::string> everyone = sorted({a1.identity, b1.identity, c1.identity});
    for (Member* m : all) EXPECT_EQ(members_of(*m), everyone) << m->identity;
  }
}

}  // namespace
}  // namespace nolvane::e2e
