// A room repaired through the room step against a real nolvane-relay: A's
// devices A1 and A2 and B's device B1 meet a key change the room's rules
// forbid (a removal, or a new person added), A1 repairs, and everyone kept
// joins the repaired group and reads on in it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "core/ops/posting.h"
#include "core/ops/welcome_joins.h"
#include "core/outbox/apply_entries.h"
#include "core/outbox/outbox.h"
#include "core/rooms/groups.h"
#include "core/rooms/repairs.h"
#include "core/store/helpers.h"
#include "core/store/outbox.h"
#include "core/store/repairs.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;

// A relay with A1's room holding A2 and B1, read by all three.
struct World {
  void start() {
    const std::string binary = relay_binary();
    ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary << " is not an executable nolvane-relay";
    relay = std::make_unique<net::live::RelayProcess>(binary);
    ASSERT_FALSE(relay->address().empty()) << "the relay did not print its address";
    const std::string server = relay->address();
    a1 = new_person_device(server, dir.path(), "a1", "ann@example.org", "ann.042", "desk-a1b2c3");
    a2 = new_device(server, dir.path(), "a2", a1, "laptop-b2c3d4");
    b1 = new_person_device(server, dir.path(), "b1", "bob@example.org", "bob.042", "phone-d4e5f6");
    c1 = new_person_device(server, dir.path(), "c1", "cat@example.org", "cat.042", "tablet-f6a7b8");
    for (Member* m : {&a1, &a2, &b1, &c1}) publish_key_packages(*m, 5);
    roles.owner = a1.person_id();
    open_room(a1, kWorkshop, roles);
    take_role_chain(a1, kWorkshop, {&a1, &b1});
    std::vector<Member*> in = {&a1};
    for (Member* joiner : {&a2, &b1}) {
      ASSERT_NO_FATAL_FAILURE(add(*joiner, in));
      take_role_chain(*joiner, kWorkshop, {&a1, &b1});
      in.push_back(joiner);
    }
  }

  void add(Member& joiner, const std::vector<Member*>& in) {
    const Bytes package = take_key_package(a1, joiner.identity);
    auto change = outbox::enqueue_change(a1.store(), kWorkshop, "add-" + joiner.identity.substr(33),
                                         {package}, {}, now_of(a1));
    ASSERT_TRUE(change) << change.error().message();
    ASSERT_EQ(flush_outbox(a1, kWorkshop).taken.size(), 1u);
    for (Member* m : in) read_room(*m, kWorkshop);
    ASSERT_EQ(send_welcomes(a1), 1);
    join_from_welcome(joiner, wait_for_welcome(joiner, kWorkshop), roles, a1);
  }

  store::testing::TempDir dir;
  std::unique_ptr<net::live::RelayProcess> relay;
  Member a1, a2, b1, c1;  // C1 is never in the room
  store::RoomRoles roles;
};

struct RepairCase {
  const char* name;
  bool lost_request;  // A1 started a repair earlier whose request never reached the relay
  bool b1_unvouched;  // A1 holds another key for B1 than B1's key package signs with
  // B1's forbidden change adds C1, a new person, instead of taking A2 out:
  // B1 merged a group with C1 in it, yet records the repairer's left-out list.
  bool adds_c1 = false;
};

TEST(Repairs, AForbiddenKeyChangeIsRepairedAndEveryoneKeptReadsOnWithOneRepairEach) {
  const RepairCase cases[] = {
      {"a plain repair takes everyone back", false, false},
      {"a lost repair is dropped and made afresh", true, false},
      // The key package does not sign with the key vouched for: B1 stays out.
      {"an unvouched key package is left out of the repair", false, true},
      {"a forbidden addition: the joiner that merged it records the same left-out list", false, false, true},
  };
  for (const RepairCase& row : cases) {
    SCOPED_TRACE(row.name);
    World w;
    ASSERT_NO_FATAL_FAILURE(w.start());
    // B1, a plain member, takes A2 out (or adds C1); the relay places it, the
    // rules forbid it.
    if (row.adds_c1) {
      ASSERT_TRUE(outbox::enqueue_change(w.b1.store(), kWorkshop, "b-forbidden",
                                         {take_key_package(w.b1, w.c1.identity)}, {}, now_of(w.b1)));
    } else {
      ASSERT_TRUE(
          outbox::enqueue_change(w.b1.store(), kWorkshop, "b-forbidden", {}, {w.a2.identity}, now_of(w.b1)));
    }
    ASSERT_EQ(flush_outbox(w.b1, kWorkshop).taken.size(), 1u);
    const std::int64_t place = count(w.b1, "SELECT accepted_seq FROM outbox WHERE local_id = 'b-forbidden'");
    {
      // A2 refuses it and is stuck there.
      const Page page = read_page(
          w.a2, kWorkshop, static_cast<std::int64_t>(store::next_seq(w.a2.store(), kWorkshop).value()));
      auto applied = outbox::apply_room_entries(w.a2.store(), kWorkshop, page.entries, kSeen);
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().kind(), store::StoreError::Kind::Stuck);
    }
    if (row.lost_request) {
      {
        const Page page = read_page(
            w.a1, kWorkshop, static_cast<std::int64_t>(store::next_seq(w.a1.store(), kWorkshop).value()));
        ASSERT_FALSE(outbox::apply_room_entries(w.a1.store(), kWorkshop, page.entries, kSeen));
      }
      ASSERT_TRUE(
          rooms::start_repair(w.a1.store(), kWorkshop, place, {take_key_package(w.a1, w.a2.identity)}));
    }
    if (row.b1_unvouched) w.a1.client->vouched_keys[w.b1.identity] = {Bytes(32, 7), true};

    // A1's room step meets the same refusal and repairs the room; the repair
    // Welcome goes out at the place after the repair entry.
    auto a1_report = net::flush_and_confirm_room(*w.a1.client, kWorkshop);
    ASSERT_TRUE(a1_report) << a1_report.error().to_string();
    EXPECT_EQ(a1_report->welcomes_sent, row.b1_unvouched ? 1u : 2u);
    EXPECT_FALSE(a1_report->must_rejoin);
    EXPECT_FALSE(a1_report->repair_waiting);
    const auto repairs = store::room_repairs(w.a1.store(), kWorkshop).value();
    ASSERT_EQ(repairs.size(), 1u);
    const std::int64_t repair_seq = repairs.front().seq;
    EXPECT_EQ(repairs.front().at, place);
    EXPECT_EQ(repairs.front().by_identity, w.a1.identity);
    EXPECT_EQ(repairs.front().left_out,
              row.b1_unvouched ? std::vector<std::string>{w.b1.identity} : std::vector<std::string>{});

    // A2 refused the change and B1 merged it, its own: both kept the repair
    // secret of that place, so both join. With the repair's Welcome already
    // queued, the room step's reading joins it at once and takes it from
    // the queue.
    std::vector<Member*> kept = {&w.a1, &w.a2};
    if (!row.b1_unvouched) kept.push_back(&w.b1);
    for (Member* m : kept) {
      if (m == &w.a1) continue;
      SCOPED_TRACE(m->identity);
      const auto welcome = wait_for_welcome_at(*m, kWorkshop, static_cast<std::uint64_t>(repair_seq) + 1);
      auto joined = net::flush_and_confirm_room(*m->client, kWorkshop);
      ASSERT_TRUE(joined) << joined.error().to_string();
      EXPECT_FALSE(joined->repair_waiting);
      EXPECT_FALSE(joined->must_rejoin);
      EXPECT_TRUE(joined->welcome_failures.empty());
      EXPECT_FALSE(store::waiting_repair(m->store(), kWorkshop).value());
      EXPECT_EQ(store::repair_secret_info(m->store(), kWorkshop, place).value().members,
                store::repair_secret_info(w.a1.store(), kWorkshop, place).value().members);
      EXPECT_FALSE(std::ranges::any_of(m->client->events(), [&](const net::RelayEvent& e) {
        const auto* queued = std::get_if<net::event::Welcome>(&e);
        return queued && queued->welcome == welcome.welcome;
      }));
    }
    if (row.b1_unvouched) {
      auto out = net::flush_and_confirm_room(*w.b1.client, kWorkshop);
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_TRUE(out->must_rejoin);
    }

    Member& poster = *kept.back();
    auto post = net::prepare_post(*poster.client, kWorkshop, "mended", {});
    ASSERT_TRUE(post) << post.error().to_string();
    for (Member* m : kept) {
      SCOPED_TRACE(m->identity);
      auto report = net::flush_and_confirm_room(*m->client, kWorkshop);
      ASSERT_TRUE(report) << report.error().to_string();
      EXPECT_EQ(count(*m, "SELECT count(*) FROM messages WHERE id = ?1 AND text = 'mended'", {*post}), 1);
      const auto recorded = store::room_repairs(m->store(), kWorkshop).value();
      ASSERT_EQ(recorded.size(), 1u);
      EXPECT_EQ(recorded.front().seq, repair_seq);
      EXPECT_EQ(recorded.front().left_out, repairs.front().left_out);
      EXPECT_EQ(store::room_members(m->store(), kWorkshop).value(),
                store::room_members(w.a1.store(), kWorkshop).value());
    }
  }
}

}  // namespace
}  // namespace nolvane::e2e
