// A relay killed mid-pass: it placed A1's post and key change, but the
// change's answer and B1's read of both never left the proxy. Started again
// on its data folder and port, one pass on each device brings all three
// stores to the same messages, each once, with nothing left waiting.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/net/fixtures/tcp_proxy.h"
#include "core/ops/add_members.h"
#include "core/ops/directory.h"
#include "core/ops/store_lookups.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/store/helpers.h"
#include "core/store/outbox.h"
#include "core/store/roles.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "core/sync/deliver.h"
#include "core/sync/flush.h"
#include "core/sync/sync_pass.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;

// The room's messages in the order the store shows them.
std::vector<std::string> texts(Member& m) {
  // Ties on sent_at are broken by id, so stores holding the same rows give the same list and can
  // be compared. A failed query fails the test and yields an empty list rather than reading a
  // missing value.
  auto rows = m.store().connection().query_all<std::string>(
      "SELECT text FROM messages WHERE room = ?1 ORDER BY sent_at, id", {kRoom},
      [](const store::Row& r) -> expected<std::string, store::StoreError> { return r.text(0); });
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<std::string>{};
}

// Events of kinds the pass passes on, and one answer it takes in.
net::EventQueue kept_events() {
  // Builds a fresh queue on each call, so one caller may move the events out while another
  // compares against them. The order matters: the test picks entries 0, 1 and 3 by index as those
  // that survive a finished pass, and entry 2 is the answer that gets taken in.
  return {
      net::event::Pair{net::PairJoined{}, "pairing-1", "attempt-1"}, net::event::Work{},
      net::event::Answered{net::AskHistory{0, 3}, {}, "blob-1", Bytes{1, 2, 3}, "ask-1", std::string(kRoom)},
      net::event::Pair{net::PairEnded{"declined"}, "pairing-1", "attempt-1"}};
}

// Sets up two devices of one person, A1 and A2, and one device of another, B1, in a room A1 owns.
// Setup ends with a sync pass on each, so the test starts from stores that have read the room and
// can work out the next places in it.
class RelayKilled : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    a1_ = new_person_device(server_, dir_.path(), "a1", "ann@example.org", "ann.042", "desk-a1b2c3");
    a2_ = new_device(server_, dir_.path(), "a2", a1_, "phone-1a2b3c");
    b1_ = new_person_device(server_, dir_.path(), "b1", "bob@example.org", "bob.042", "laptop-d4e5f6");
    for (Member* m : {&a1_, &a2_, &b1_}) publish_key_packages(*m, 3);
    roles_.owner = a1_.person_id();
    open_room(a1_, kRoom, roles_);

    // The first call gives B1. The second asks for A1's own person and, as the asking device is
    // skipped, gives A2, which is why two devices are expected to be added.
    std::vector<net::DirectoryDevice> devices = devices_of(a1_, b1_);
    for (auto& device : devices_of(a1_, a1_)) devices.push_back(device);
    auto added = net::add_devices(*a1_.client, kRoom, devices);
    ASSERT_TRUE(added) << added.error().to_string();
    ASSERT_EQ(added->size(), 2u);
    for (Member* m : {&a2_, &b1_}) {
      join_from_welcome(*m, wait_for_welcome(*m, kRoom), roles_, a1_);
      ASSERT_TRUE(store::put_room_roles(m->store(), kRoom, roles_, 0, std::nullopt));
    }
    for (Member* m : {&a1_, &a2_, &b1_}) {
      auto report = net::sync_pass(*m->client);
      ASSERT_TRUE(report) << m->identity << ": " << report.error().to_string();
    }
  }

  // Looks up a person's devices through the relay and resolves the answer against the people `by`
  // already knows. The device that asks is left out, so it never tries to add itself.
  std::vector<net::DirectoryDevice> devices_of(Member& by, const Member& of) {
    auto answer = by.client->request("personDevices", net::person_devices_request(of.person_id()));
    EXPECT_TRUE(answer) << answer.error().to_string();
    if (!answer) return {};
    net::StoreKnownPeople people(by.store());
    auto resolved = net::resolve_person_for_room(people, of.person_id(), *answer);
    EXPECT_TRUE(resolved) << resolved.error().to_string();
    if (!resolved) return {};
    std::vector<net::DirectoryDevice> others;
    for (auto& device : resolved->second) {
      if (device.identity != by.identity) others.push_back(device);
    }
    return others;
  }

  // The member's client from now on reaches the relay through `proxy`.
  static void through(Member& m, const net::live::TcpProxy& proxy) {
    // The store is moved out of the old client and into a new one, so the device keeps its keys
    // and messages and only its connection changes. Anything held in the old client is gone, which
    // is why the test fills the event queues after this call.
    auto store = std::move(*m.client).into_store();
    auto client = RelayClient::create(std::move(store), proxy.address());
    ASSERT_TRUE(client) << client.error().to_string();
    m.client = std::make_unique<RelayClient>(std::move(*client));
    ASSERT_TRUE(m.client->connect());
  }

  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;  // stopped before the members it served are dropped
  std::string server_;
  Member a1_, a2_, b1_;
  store::RoomRoles roles_;
};

TEST_F(RelayKilled, AfterPlacingAPostAndAKeyChangeNothingIsLostDuplicatedOrLeftWaiting) {
  // A2 gets no proxy and stays connected to the relay directly. Both proxies point at the relay's
  // port, so they work again once it restarts on that port.
  net::live::TcpProxy to_a1(relay_->port()), to_b1(relay_->port());
  for (net::live::TcpProxy* proxy : {&to_a1, &to_b1}) proxy->match({"/connect"});
  ASSERT_NO_FATAL_FAILURE(through(a1_, to_a1));
  ASSERT_NO_FATAL_FAILURE(through(b1_, to_b1));
  for (Member* m : {&a1_, &a2_, &b1_}) {
    for (net::RelayEvent& e : kept_events()) m->client->events().push_back(std::move(e));
  }

  const std::string post_id = records::new_message_id();
  auto posted = net::deliver_post(*a1_.client, kRoom, {.id = post_id, .text = "before the crash"});
  ASSERT_TRUE(posted) << posted.error().to_string();
  // next_seq is one past the last entry A1 has taken in, here its own post. If it reads 8, the
  // post is at 7 and the change will be placed at 8.
  const std::uint64_t post_seq = *store::next_seq(a1_.store(), kRoom) - 1;
  // Adds and removes nobody, yet still moves the room to a new epoch. It is only queued here; the
  // sync pass below sends it.
  ASSERT_TRUE(outbox::enqueue_change(a1_.store(), kRoom, records::new_message_id(), {}, {},
                                     *store::now_ms(a1_.store())));

  // A1's pass sends the change; the relay places it, its answer is held.
  to_a1.hold_to_client_from(fmt::format(R"("ok":{{"seq":{}}})", post_seq + 1));
  // Starts as a success, so the later check for failure proves that the pass itself reported one.
  expected<net::SyncReport, net::NetError> a1_cut = net::SyncReport{};
  std::thread a1_pass([&] { a1_cut = net::sync_pass(*a1_.client); });
  // B1's pass reads both; that page is held too.
  to_b1.hold_to_client_from(fmt::format(R"("entries":[{{"seq":{},)", post_seq));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // B1 must not start reading until the change has been placed, or its page could hold the post
  // alone. Both waits share one deadline, so the test cannot hang.
  while (!to_a1.holding() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  expected<net::SyncReport, net::NetError> b1_cut = net::SyncReport{};
  std::thread b1_pass([&] { b1_cut = net::sync_pass(*b1_.client); });
  while (!to_b1.holding() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Noted before the proxies are reset, but asserted only after the joins: a failed ASSERT returns
  // at once, and destroying a joinable std::thread ends the process.
  const bool both_held = to_a1.holding() && to_b1.holding();
  relay_->kill_hard();
  for (net::live::TcpProxy* proxy : {&to_a1, &to_b1}) {
    // Connections are cut before holding is turned off, so that the held answers are not released
    // to the clients.
    proxy->cut_all();
    proxy->hold_to_client(false);
  }
  a1_pass.join();
  b1_pass.join();
  ASSERT_TRUE(both_held) << "the relay never answered the change and the read";
  ASSERT_FALSE(a1_cut);
  ASSERT_FALSE(b1_cut);
  EXPECT_EQ(count(a1_, "SELECT count(*) FROM outbox WHERE room = ?1", {kRoom}), 1) << "the change waits";
  // The row is marked as sent without an answer, which tells this state apart from a change that
  // never went out.
  EXPECT_EQ(store::sent_unanswered(a1_.store(), kRoom)->size(), 1u);
  EXPECT_EQ(*store::next_seq(b1_.store(), kRoom), post_seq) << "B1 read neither";
  for (Member* m : {&a1_, &a2_, &b1_}) {
    SCOPED_TRACE(m->identity);
    // Only the notices of the post and the change may have come in behind them.
    const net::EventQueue& queue = m->client->events();
    const net::EventQueue kept = kept_events();
    // Needed before std::equal, which is given no end for the queue and would read past it if the
    // queue were shorter.
    ASSERT_GE(queue.size(), kept.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), queue.begin()))
        << "a failed pass keeps the queue in order";
    EXPECT_TRUE(
        std::all_of(queue.begin() + static_cast<std::ptrdiff_t>(kept.size()), queue.end(),
                    [](const net::RelayEvent& e) { return std::holds_alternative<net::event::New>(e); }));
  }

  ASSERT_TRUE(relay_->restart());
  const net::EventQueue passed_on = {kept_events()[0], kept_events()[1], kept_events()[3]};
  for (Member* m : {&a1_, &a2_, &b1_}) {
    SCOPED_TRACE(m->identity);
    m->client->drop_connection();
    ASSERT_TRUE(m->client->connect());
    auto report = net::sync_pass(*m->client);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_FALSE(report->must_rejoin);
    EXPECT_FALSE(report->repair_waiting);
    EXPECT_TRUE(report->refused_rooms.empty());
    EXPECT_TRUE(report->failed_posts.empty());
    EXPECT_EQ(m->client->events(), passed_on) << "pair and work events stay, in order";
    // The failed pass left this answer in the queue, so it is taken in now. It yields one error
    // and is not queued again.
    ASSERT_EQ(report->ask_errors.size(), 1u) << "the answer is taken once";
    EXPECT_TRUE(report->ask_errors[0].starts_with("the answer to the ask about room kitchen"))
        << report->ask_errors[0];
  }
  EXPECT_TRUE(store::sent_unanswered(a1_.store(), kRoom)->empty());

  // The room moves on for everyone: a post from B1 at the new epoch.
  auto after = net::deliver_post(*b1_.client, kRoom, {.id = records::new_message_id(), .text = "after"});
  ASSERT_TRUE(after) << after.error().to_string();
  // B1 wrote the last post itself, so only the other two devices still have to read it.
  for (Member* m : {&a1_, &a2_}) ASSERT_TRUE(net::sync_pass(*m->client));
  // Post, change and later post take three places: with the first at 7 they fill 7, 8 and 9, and
  // the next to read is 10.
  const std::uint64_t head = post_seq + 3;
  for (Member* m : {&a1_, &a2_, &b1_}) {
    SCOPED_TRACE(m->identity);
    EXPECT_EQ(texts(*m), (std::vector<std::string>{"before the crash", "after"}));
    EXPECT_EQ(count(*m, "SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(*store::next_seq(m->store(), kRoom), head);
    EXPECT_FALSE(*store::must_rejoin(m->store(), kRoom));
  }
  // The relay holds each once: the post, the change and the later post, then nothing.
  Page page = read_page(a2_, kRoom, post_seq);
  ASSERT_EQ(page.entries.size(), 3u);
  // Consecutive places from the first post on show that no second copy of the change was placed in
  // between.
  for (std::size_t i = 0; i < page.entries.size(); ++i) EXPECT_EQ(page.entries[i].seq, post_seq + i);
  EXPECT_FALSE(page.more);
}

}  // namespace
}  // namespace nolvane::e2e
