// A person starting over against a real nolvane-relay: P (devices D1, D2)
// resets the account key and publishes D3; Q's devices E1, E2 share room R
// with D1 and D2. A look-up under the new key records a waiting change and
// trusts nothing; accepting it replaces D1 and D2 by D3 in one commit, which
// D3 joins. Also a third key before acceptance, and E2 accepting first while
// E1 has not read R. Clients read a ManualClock started at the real time;
// the stores keep the real clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/clock.h"
#include "base/encoding.h"
#include "core/net/store_adapter.h"
#include "core/ops/add_members.h"
#include "core/ops/devices.h"
#include "core/ops/identity_lookup.h"
#include "core/ops/key_change.h"
#include "core/ops/key_package_ops.h"
#include "core/rooms/groups.h"
#include "core/store/account_key.h"
#include "core/store/identity.h"
#include "core/store/key_changes.h"
#include "core/store/message_queries.h"
#include "core/store/people.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "crypto/random.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;

constexpr std::string_view kRookery = "rookery";

class KeyChangeLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    clock_.set_ms(*read_clock_ms());
    p_ = net::live::sign_up(server_, "pat@example.org", "pat.042");
    q_ = net::live::sign_up(server_, "quinn@example.org", "quinn.042");
    d1_ = published(p_, "d1");
    d2_ = published(p_, "d2");
    e1_ = published(q_, "e1");
    e2_ = published(q_, "e2");
    for (Member* m : {&d1_, &d2_, &e2_}) ASSERT_TRUE(net::publish_key_packages(*m->client, 3));

    // R: owned by Q, named, holding D1, D2 and E2 by E1's adding.
    roles_.owner = q_.person;
    roles_.suspicious_off = true;
    open_room(e1_, kRookery, roles_);
    ASSERT_TRUE(e1_.store().connection().execute(
        "INSERT OR REPLACE INTO room_names (room, name, description) VALUES (?1, ?2, ?3)",
        {kRookery, "Rookery", "Where the birds are"}));
    auto added = net::add_members(*e1_.client, kRookery, {d1_.identity, d2_.identity, e2_.identity});
    ASSERT_TRUE(added) << added.error().to_string();
    join_from_welcome(e2_, wait_for_welcome(e2_, kRookery), roles_, e1_);
    step(e2_);
    // E2 confirms the members it found, which pins P's first key there too.
    auto confirmed = net::look_up_identity(
        *e2_.client, {{d1_.identity, signature_key(d1_)}, {d2_.identity, signature_key(d2_)}});
    ASSERT_TRUE(confirmed) << confirmed.error().to_string();
    ASSERT_EQ(*confirmed, 2u);
    before_ = sorted({d1_.identity, d2_.identity, e1_.identity, e2_.identity});
    ASSERT_EQ(members(e1_), before_);
    ASSERT_EQ(members(e2_), before_);
  }

  // "{person}/{device}" with a store holding `account`, behind a client
  // reading clock_, published with P's or Q's session and connected.
  Member published(const net::live::Person& person, std::string_view device,
                   const crypto::Ed25519KeyPair* account = nullptr) {
    Member m = member_with_store(server_, dir_.path() / (std::string(device) + ".db"), person, device,
                                 net::ClientOptions{.clock = &clock_}, account);
    if (auto sent = net::publish_device_http(*m.client, person.session); !sent)
      throw std::runtime_error(sent.error().to_string());
    if (auto connected = m.client->connect(); !connected)
      throw std::runtime_error(connected.error().to_string());
    return m;
  }

  Bytes signature_key(Member& m) { return (*store::own_identity(m.store()))->signature_key; }
  std::vector<std::string> members(Member& m) { return *store::room_members(m.store(), kRookery); }
  std::uint64_t epoch(Member& m) { return *rooms::room_group_epoch(m.store(), kRookery); }

  void step(Member& m) {
    auto report = net::flush_and_confirm_room(*m.client, kRookery);
    ASSERT_TRUE(report) << m.identity << ": " << report.error().to_string();
  }

  // POST /account/reset with P's session: every identity of P leaves the directory.
  crypto::Ed25519KeyPair reset_p() {
    crypto::Ed25519KeyPair key = crypto::ed25519_from_seed(crypto::random_bytes_or_throw(32, "random"));
    json::Value body;
    body.set("accountKey", hex_encode(key.public_key));
    auto http = net::HttpClient::make();
    if (!http) throw std::runtime_error(http.error().to_string());
    auto answer = http->post(server_ + "/account/reset", json::write(body),
                             {{"nolvane-protocol", "1"},
                              {"authorization", "Bearer " + p_.session},
                              {"content-type", "application/json"}});
    if (!answer || answer->status != 200) throw std::runtime_error("POST /account/reset failed");
    return key;
  }

  // P starts over: a new key and D3 published under it with key packages.
  void start_over() {
    new_key_ = reset_p();
    d3_ = published(p_, "d3", &new_key_);
    ASSERT_TRUE(net::publish_key_packages(*d3_.client, 5));
  }

  // `m` looks D3 up: the change is recorded and D3 noted, nothing trusted.
  void look_up_d3(Member& m) {
    auto confirmed = net::look_up_identity(*m.client, {{d3_.identity, signature_key(d3_)}});
    ASSERT_TRUE(confirmed) << confirmed.error().to_string();
    auto waiting = store::unaccepted_key_changes(m.store());
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ((*waiting)[0].person, p_.person);
    EXPECT_EQ((*waiting)[0].new_key, new_key_.public_key);
    auto noted = store::unaccepted_devices(m.store());
    ASSERT_TRUE(noted);
    ASSERT_EQ(noted->size(), 1u);
    EXPECT_EQ((*noted)[0].identity, d3_.identity);
    EXPECT_FALSE(m.client->vouched_keys.at(d3_.identity).accepted);
  }

  // What the user's acceptance runs: the open change to the new key, then the operation.
  expected<net::KeyChangeOutcome, net::NetError> accept(Member& m) {
    auto change = store::key_change_to(m.store(), new_key_.public_key);
    if (!change || !*change) throw std::runtime_error("no open change to the new key");
    return net::accept_account_key_change(*m.client, (*change)->person, (*change)->new_key);
  }

  bool finished(Member& m) {
    auto open = store::accepted_key_changes(m.store());
    if (!open) throw std::runtime_error(open.error().message());
    return open->empty() && !*store::key_change_to(m.store(), new_key_.public_key);
  }

  net::RoomOutcome up_to_date() {
    return {std::string(kRookery), {}, {}, {std::string(net::kKeyChangeUpToDate)}};
  }

  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  ManualClock clock_;  // outlives the clients that read it
  net::live::Person p_, q_;
  Member d1_, d2_, d3_, e1_, e2_;
  crypto::Ed25519KeyPair new_key_;
  store::RoomRoles roles_;
  std::vector<std::string> before_;
};

TEST_F(KeyChangeLive, AcceptingTheNewKeyReplacesTheOldDevicesInOneCommitAndTheNewOneJoins) {
  ASSERT_NO_FATAL_FAILURE(start_over());
  const std::uint64_t epoch_before = epoch(e1_);
  ASSERT_NO_FATAL_FAILURE(look_up_d3(e1_));
  EXPECT_EQ(members(e1_), before_);
  EXPECT_EQ(epoch(e1_), epoch_before);

  // Nothing adds D3 before the user accepts its key.
  auto rejoin = net::look_up_rejoin_identity(*e1_.client, d3_.identity);
  ASSERT_TRUE(rejoin) << rejoin.error().to_string();
  EXPECT_EQ(*rejoin, std::optional<std::string>(p_.person + "'s account key changed; not trusted"));
  auto add = net::add_members(*e1_.client, kRookery, {d3_.identity});
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().to_string(),
            "the server refused: " + p_.person + "'s account key changed; not trusted");
  EXPECT_EQ(members(e1_), before_);

  auto outcome = accept(e1_);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  const net::KeyChangeOutcome expected{
      p_.person, {}, {{std::string(kRookery), {d3_.identity}, sorted({d1_.identity, d2_.identity}), {}}}};
  EXPECT_EQ(*outcome, expected);
  const std::vector<std::string> after = sorted({d3_.identity, e1_.identity, e2_.identity});
  EXPECT_EQ(members(e1_), after);
  EXPECT_EQ(epoch(e1_), epoch_before + 1) << "the removals and the add are one commit";
  EXPECT_TRUE(finished(e1_));
  EXPECT_TRUE(e1_.client->pending_events().empty()) << "telling D3 the room's state failed";

  // D3 joins from its Welcome and reads what it was told of R.
  join_from_welcome(d3_, wait_for_welcome(d3_, kRookery), roles_, e1_);
  ASSERT_NO_FATAL_FAILURE(step(d3_));
  EXPECT_EQ(members(d3_), after);
  EXPECT_EQ(*store::room_name(d3_.store(), kRookery), std::optional<std::string>("Rookery"));
  EXPECT_EQ(*store::room_description(d3_.store(), kRookery),
            std::optional<std::string>("Where the birds are"));
  auto roles = store::room_roles(d3_.store(), kRookery);
  ASSERT_TRUE(roles && *roles);
  EXPECT_EQ((*roles)->owner, q_.person);

  // Run again with the directory unchanged: nothing to do, still finished.
  auto again = net::accept_account_key_change(*e1_.client, p_.person, new_key_.public_key);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->rooms, std::vector<net::RoomOutcome>{up_to_date()});
  EXPECT_EQ(epoch(e1_), epoch_before + 1);
  EXPECT_TRUE(finished(e1_));
}

TEST_F(KeyChangeLive, ASecondResetBeforeAcceptanceLeavesOneNoteAndTheRoomUntouched) {
  ASSERT_NO_FATAL_FAILURE(start_over());
  ASSERT_NO_FATAL_FAILURE(look_up_d3(e1_));
  const std::uint64_t epoch_before = epoch(e1_);
  reset_p();

  auto outcome = accept(e1_);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  const net::KeyChangeOutcome expected{p_.person, {{p_.person, std::string(net::kYetAnotherKey)}}, {}};
  EXPECT_EQ(*outcome, expected);
  EXPECT_TRUE(finished(e1_));
  EXPECT_EQ(*store::person_account_key(e1_.store(), p_.person), std::optional<Bytes>(new_key_.public_key));
  EXPECT_EQ(members(e1_), before_);
  EXPECT_EQ(epoch(e1_), epoch_before);
}

TEST_F(KeyChangeLive, AChangeThatGaveWayToAnotherDevicesIsFinishedOnlyByTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(start_over());
  ASSERT_NO_FATAL_FAILURE(look_up_d3(e2_));
  auto by_e2 = accept(e2_);
  ASSERT_TRUE(by_e2) << by_e2.error().to_string();
  ASSERT_EQ(by_e2->rooms.size(), 1u);
  EXPECT_EQ(by_e2->rooms[0].added, std::vector<std::string>{d3_.identity});
  EXPECT_TRUE(finished(e2_));
  const std::vector<std::string> after = sorted({d3_.identity, e1_.identity, e2_.identity});
  EXPECT_EQ(members(e2_), after);

  // E1 has not read R: its own change is dropped when the room answers.
  ASSERT_NO_FATAL_FAILURE(look_up_d3(e1_));
  EXPECT_EQ(members(e1_), before_);
  auto by_e1 = accept(e1_);
  ASSERT_TRUE(by_e1) << by_e1.error().to_string();
  const net::KeyChangeOutcome dropped{
      p_.person, {}, {{std::string(kRookery), {}, {}, {std::string(net::kKeyChangeOtherFirst)}}}};
  EXPECT_EQ(*by_e1, dropped);
  EXPECT_EQ(members(e1_), after);
  EXPECT_FALSE(finished(e1_)) << "the old devices could still be in the room";

  // The sync pass's next run finds the room as E2 left it and finishes.
  auto open = store::accepted_key_changes(e1_.store());
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  auto next = net::accept_account_key_change(*e1_.client, (*open)[0].person, (*open)[0].new_key);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->rooms, std::vector<net::RoomOutcome>{up_to_date()});
  EXPECT_TRUE(finished(e1_));
}

}  // namespace
}  // namespace nolvane::e2e
