// Welcomes in the sync pass against a scripted relay over real stores: a
// repair Welcome is recognised only at the place after the repair entry
// (Q + 1) and joins with a look-up, and an unusable Welcome is reported bad
// once per client, only once the relay answered.
#include "core/ops/welcome_joins.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/ops/directory.h"
#include "core/ops/test_support.h"
#include "core/rooms/create_room.h"
#include "core/rooms/groups.h"
#include "core/rooms/repairs.h"
#include "core/rooms/test_rooms.h"
#include "core/rooms/welcome_join.h"
#include "core/store/key_packages.h"
#include "core/store/repairs.h"
#include "core/store/test_support.h"
#include "crypto/ed25519.h"
#include "mls/group.h"
#include "mls/key_packages.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using store::testing::count;
using store::testing::exec;
using testing::kAlice;
using testing::kAllVouched;
using testing::kBob;
using testing::must;

constexpr std::int64_t kRepairPlace = 7;  // Q, the repair entry's place

// A directory entry with `key`, vouched by a fresh account key.
std::string vouched_entry(const Bytes& key) {
  static const crypto::Ed25519KeyPair account = crypto::ed25519_from_seed(Bytes(32, 0x05));
  return R"("ok":{"signatureKey":")" + hex_encode(key) + R"(","vouch":")" +
         hex_encode(*sign_device_vouch(account, key)) + R"(","accountKey":")" +
         hex_encode(account.public_key) + R"(","nickname":"alice.123"})";
}

// Alice adds Bob to "r", both keep the repair secret of place 5, Alice
// repairs with Bob at Q = 7, and Bob has read the repair entry and waits.
struct RepairedRoom {
  TempDir dir;
  store::Store alice = open_store(dir, "a", kAlice);
  std::optional<store::Store> bob = open_store(dir, "b", kBob);
  Bytes welcome;
  Bytes group_id;
  Bytes alice_key;
  Bytes bob_key;

  RepairedRoom() {
    must(rooms::create_room(alice, "r", "r"));
    exec(alice.connection(), "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('r', 1, NULL)");
    exec(alice.connection(), "UPDATE room_sync SET next_seq = 6 WHERE room = 'r'");
    const mls::GroupState group = must(rooms::open_room_group_of(alice, "r"));
    rooms::OwnSigner signer = must(rooms::own_signer(alice));
    alice_key = signer.signature_key;
    bob_key = must(rooms::own_signer(*bob)).signature_key;
    std::vector<mls::KeyPackage> adds = {
        *mls::read_key_package_message(must(store::make_last_resort_key_package(*bob)))};
    auto commit = mls::create_commit(group, signer.signer, mls::CommitRequest{{}, adds, {}}, {},
                                     rooms::testing::now_ms());
    if (!commit || !commit->welcome) throw std::runtime_error("the adding commit");
    must(rooms::save_room_group(alice, *mls::merge_pending_commit(commit->state), "save"));
    must(rooms::join_room_from_welcome(*bob, "r", "r", *commit->welcome, 2, commit->commit_message,
                                       kAllVouched));
    for (store::Store* s : {&alice, &*bob}) must(rooms::save_repair_secret(*s, "r", 5, kAlice));
    auto started =
        must(rooms::start_repair(alice, "r", 5, {must(store::make_last_resort_key_package(*bob))}));
    must(rooms::finish_repair(alice, "r", kRepairPlace, 5, kAlice));
    welcome = started.welcome;
    group_id = started.group_id;
    const rooms::RepairGroupInfo info = must(rooms::read_repair_group_info(started.group_info));
    exec(bob->connection(),
         "INSERT INTO waiting_repairs (room, seq, at, group_id, epoch, confirmation_tag, by_identity) "
         "VALUES ('r', ?1, 5, ?2, ?3, ?4, ?5)",
         {kRepairPlace, info.group_id, static_cast<std::int64_t>(info.epoch), info.confirmation_tag, kAlice});
  }
};

TEST(TakeWelcome, ARepairWelcomeJoinsOnlyAtThePlaceAfterTheRepairEntry) {
  RepairedRoom room;
  ScriptedClient relay(
      std::move(*room.bob),
      {{"lookup", [&](const json::Value&) { return vouched_entry(room.alice_key); }},
       {"read", [](const json::Value&) { return std::string(R"("ok":{"entries":[],"more":false})"); }}},
      rooms::testing::now_ms());
  // The device knows its own key; Alice's it must look up.
  relay.client().vouched_keys[kBob] = {room.bob_key, true};
  struct Row {
    const char* name;
    std::uint64_t seq;
    bool joined;
  };
  // Q and Q + 2 are ordinary Welcomes; the room's old group is still held,
  // so they are only acknowledged and the repair still waits.
  const Row rows[] = {{"at Q", kRepairPlace, false},
                      {"at Q + 2", kRepairPlace + 2, false},
                      {"at Q + 1", kRepairPlace + 1, true}};
  std::uint64_t id = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyncReport report;
    auto joined =
        take_welcome(relay.client(), event::Welcome{++id, "r", row.seq, kAlice, room.welcome}, report);
    ASSERT_TRUE(joined) << joined.error().to_string();
    EXPECT_EQ(*joined, row.joined);
    const auto taken = relay.requests_of("welcomeTaken");
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(*taken.back().find("welcome")->if_unsigned(), id);
    EXPECT_EQ(count(relay.store().connection(), "SELECT count(*) FROM waiting_repairs"), row.joined ? 0 : 1);
  }
  EXPECT_TRUE(relay.requests_of("keyChange").empty());
  EXPECT_TRUE(relay.requests_of("welcomeBad").empty());
  // Alice's key was unknown: one look-up, and the join ran again.
  EXPECT_EQ(relay.requests_of("lookup").size(), 1u);
  EXPECT_EQ(count(relay.store().connection(),
                  "SELECT count(*) FROM room_groups WHERE room = 'r' AND group_id = ?1", {room.group_id}),
            1);
  // The joined room was read and confirmed at once.
  EXPECT_EQ(relay.requests_of("read").size(), 1u);
  EXPECT_EQ(relay.requests_of("confirm").size(), 1u);
}

TEST(TakeWelcome, AnUnusableWelcomeIsReportedBadOncePerClientAfterAnAnswer) {
  struct Row {
    const char* name;
    std::string bad_answer;
    std::vector<std::pair<std::string, std::uint64_t>> bad_welcomes;  // of the first pass
    std::vector<std::pair<std::string, std::string>> bad_welcome_failures;
  };
  const Row rows[] = {
      {"accepted", R"("ok":{})", {{"w", 3}}, {}},
      {"refused", R"("err":"no such Welcome")", {}, {{"w", "no such Welcome"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ScriptedClient relay(
        open_store(dir, "e", kBob),
        {{"keyChange", [](const json::Value&) { return std::string(R"("ok":{"bytes":"AQ=="})"); }},
         {"welcomeBad", [&](const json::Value&) { return row.bad_answer; }}},
        rooms::testing::now_ms());
    const event::Welcome welcome{17, "w", 3, kAlice, Bytes{1, 2, 3}};
    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE(pass);
      SyncReport report;
      const WelcomesTaken taken = join_welcomes(relay.client(), {welcome}, report);
      EXPECT_TRUE(taken.visited.empty());
      EXPECT_FALSE(taken.joined);
      ASSERT_EQ(report.welcome_failures.size(), 1u);
      EXPECT_EQ(report.welcome_failures[0].first, "w");
      EXPECT_EQ(report.bad_welcomes, pass == 1 ? row.bad_welcomes : decltype(row.bad_welcomes){});
      EXPECT_EQ(report.bad_welcome_failures,
                pass == 1 ? row.bad_welcome_failures : decltype(row.bad_welcome_failures){});
      EXPECT_EQ(relay.requests_of("keyChange").size(), static_cast<std::size_t>(pass));
      EXPECT_EQ(relay.requests_of("welcomeBad").size(), 1u);
    }
    const auto bad = relay.requests_of("welcomeBad");
    EXPECT_EQ(*bad[0].find("room")->if_string(), "w");
    EXPECT_EQ(*bad[0].find("seq")->if_unsigned(), 3u);
    EXPECT_TRUE(relay.client().bad_welcome_ids.contains(17));
  }
}

}  // namespace
}  // namespace nolvane::core::net
