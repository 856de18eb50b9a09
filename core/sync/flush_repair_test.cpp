// Reading a room that is stuck at a key change this device refuses, against a
// scripted relay over real stores: the relay's answers to "repair", the other
// member's repair taken when it won the race, a waiting repair joined from
// its queued Welcome while the room is read, and the bounds of one call: the
// repairs it makes and the away answers it takes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/ops/test_support.h"
#include "core/rooms/create_room.h"
#include "core/rooms/groups.h"
#include "core/rooms/repairs.h"
#include "core/rooms/test_rooms.h"
#include "core/rooms/welcome_join.h"
#include "core/store/key_packages.h"
#include "core/store/repairs.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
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

constexpr std::int64_t kPlaceP = 6;  // the key change Alice refuses
constexpr std::int64_t kPlaceQ = 7;  // Bob's repair entry, when the relay hands it out

std::string entry_json(std::int64_t seq, const std::string& from, const Bytes& bytes,
                       std::optional<std::int64_t> repairs = std::nullopt) {
  std::string text = R"({"seq":)" + std::to_string(seq) + R"(,"at":1,"from":")" + from + R"(","bytes":")" +
                     base64_encode(bytes) + "\"";
  if (repairs) text += R"(,"repair":{"at":)" + std::to_string(*repairs) + "}";
  return text + "}";
}

// Alice's room "r" holds Bob; Bob, a plain member, takes Alice out at P, which
// her store refuses. Bob kept the repair secret of P and has started his own
// repair of P with Alice's key package; Alice has read up to P.
struct StuckRoom {
  TempDir dir;
  std::optional<store::Store> alice = open_store(dir, "a", kAlice);
  store::Store bob = open_store(dir, "b", kBob);
  Bytes change;
  rooms::StartedRepair bobs_repair;
  Bytes alice_key;
  Bytes bob_key;

  StuckRoom() {
    must(rooms::create_room(*alice, "r", "r"));
    exec(alice->connection(), "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('r', 1, NULL)");
    exec(alice->connection(), "UPDATE room_sync SET next_seq = ?1 WHERE room = 'r'", {kPlaceP});
    const mls::GroupState group = must(rooms::open_room_group_of(*alice, "r"));
    const rooms::OwnSigner signer = must(rooms::own_signer(*alice));
    const rooms::OwnSigner bob_signer = must(rooms::own_signer(bob));
    alice_key = signer.signature_key;
    bob_key = bob_signer.signature_key;
    std::vector<mls::KeyPackage> adds = {
        *mls::read_key_package_message(must(store::make_last_resort_key_package(bob)))};
    auto add = mls::create_commit(group, signer.signer, mls::CommitRequest{{}, adds, {}}, {},
                                  rooms::testing::now_ms());
    if (!add || !add->welcome) throw std::runtime_error("the adding commit");
    must(rooms::save_room_group(*alice, *mls::merge_pending_commit(add->state), "save"));
    must(rooms::join_room_from_welcome(bob, "r", "r", *add->welcome, 2, add->commit_message, kAllVouched));
    const mls::GroupState bobs = must(rooms::open_room_group_of(bob, "r"));
    auto removal =
        mls::create_commit(bobs, bob_signer.signer, mls::CommitRequest{{mls::LeafIndex{0}}, {}, {}}, {},
                           rooms::testing::now_ms());
    if (!removal) throw std::runtime_error("the removing commit");
    change = removal->commit_message;
    must(rooms::save_repair_secret(bob, "r", kPlaceP, kBob));
    bobs_repair =
        must(rooms::start_repair(bob, "r", kPlaceP, {must(store::make_last_resort_key_package(*alice))}));
  }
};

TEST(ReadAndRepairRoom, TheRelaysRepairAnswerDecidesWhoseRepairTheRoomTakes) {
  struct Row {
    const char* name;
    std::string repair_answer;   // after the id
    bool hands_out_bobs_repair;  // reads after the refusal find Bob's repair entry at Q
    bool welcome_queued;         // Bob's repair Welcome (at Q + 1) waits in the client's events
    bool welcome_damaged;        // and its bytes are not a Welcome
    std::string error;           // empty: success
    bool waiting;                // Alice waits for Bob's repair after the call
    bool joined;                 // Alice is in Bob's repaired group after the call
  };
  const Row rows[] = {
      {"already repaired: the other repair is joined from its queued Welcome",
       R"("err":"place 6 was already repaired","refused":"already repaired")", true, true, false, "", false,
       true},
      {"already repaired: the other repair waits for its Welcome",
       R"("err":"place 6 was already repaired","refused":"already repaired")", true, false, false, "", true,
       false},
      // The relay hands a Welcome out again after the next connect.
      {"already repaired: a Welcome that cannot be joined is listed and taken, the room waits",
       R"("err":"place 6 was already repaired","refused":"already repaired")", true, true, true, "", true,
       false},
      // The relay says someone was first but never shows that repair.
      {"already repaired with no repair entry handed out",
       R"("err":"place 6 was already repaired","refused":"already repaired")", false, false, false,
       "another device repaired room r at place 6 first, but the room hands out no repair entry for it",
       false, false},
      {"another refusal word is the error, not the err text",
       R"("err":"place 6 is not stuck","refused":"not stuck")", false, false, false, "not stuck", false,
       false},
      {"without a word the err text is the error", R"("err":"the relay is busy")", false, false, false,
       "the relay is busy", false, false},
      {"with neither text the error says the room refused", R"("err":"")", false, false, false,
       "the room refused the repair", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StuckRoom room;
    const Bytes bob_package = must(store::make_last_resort_key_package(room.bob));
    bool refused = false;
    ScriptedClient relay(
        std::move(*room.alice),
        {{"read",
          [&](const json::Value& request) {
            const std::uint64_t from = *request.find("from")->if_unsigned();
            std::string entries;
            if (from == static_cast<std::uint64_t>(kPlaceP)) entries = entry_json(kPlaceP, kBob, room.change);
            if (refused && row.hands_out_bobs_repair && from <= static_cast<std::uint64_t>(kPlaceQ)) {
              const std::string repair = entry_json(kPlaceQ, kBob, room.bobs_repair.group_info, kPlaceP);
              entries = entries.empty() ? repair : entries + "," + repair;
            }
            return R"("ok":{"entries":[)" + entries + R"(],"more":false})";
          }},
         {"takeKeyPackage",
          [&](const json::Value&) { return R"("ok":{"bytes":")" + base64_encode(bob_package) + "\"}"; }},
         {"repair",
          [&](const json::Value&) {
            refused = true;
            return row.repair_answer;
          }}},
        rooms::testing::now_ms());
    relay.client().vouched_keys[kAlice] = {room.alice_key, true};
    relay.client().vouched_keys[kBob] = {room.bob_key, true};
    constexpr std::uint64_t kWelcomeId = 40;
    if (row.welcome_queued) {
      relay.client().events().push_back(
          event::Welcome{kWelcomeId, "r", static_cast<std::uint64_t>(kPlaceQ) + 1, kBob,
                         row.welcome_damaged ? Bytes{1, 2, 3} : room.bobs_repair.welcome});
    }
    // A Welcome of another place is not the repair's: it stays for the pass.
    relay.client().events().push_back(
        event::Welcome{kWelcomeId + 1, "r", static_cast<std::uint64_t>(kPlaceQ) + 2, kBob, Bytes{1, 2, 3}});

    SyncReport report;
    auto read = read_and_repair_room(relay.client(), "r", report);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << read.error().to_string();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), NetError::Kind::Refused);
      EXPECT_EQ(read.error().text(), row.error);
    }
    store::Store& alice = relay.store();
    EXPECT_EQ(relay.requests_of("repair").size(), 1u);
    // Every refusal forgets Alice's own started repair.
    EXPECT_EQ(count(alice.connection(), "SELECT count(*) FROM pending_repairs"), 0);
    EXPECT_EQ(count(alice.connection(), "SELECT count(*) FROM waiting_repairs"), row.waiting ? 1 : 0);
    EXPECT_EQ(report.repair_waiting, row.waiting);
    EXPECT_EQ(count(alice.connection(), "SELECT count(*) FROM room_groups WHERE room = 'r' AND group_id = ?1",
                    {room.bobs_repair.group_id}),
              row.joined ? 1 : 0);
    EXPECT_EQ(relay.requests_of("welcomeTaken").size(), row.joined ? 1u : 0u);
    ASSERT_EQ(report.welcome_failures.size(), row.welcome_damaged ? 1u : 0u);
    if (row.welcome_damaged) {
      EXPECT_EQ(report.welcome_failures.front().first, "r");
    }
    std::vector<std::uint64_t> queued;
    for (const RelayEvent& e : relay.client().events()) {
      if (const auto* welcome = std::get_if<event::Welcome>(&e)) queued.push_back(welcome->welcome);
    }
    std::vector<std::uint64_t> want = {kWelcomeId + 1};
    if (row.welcome_queued && !row.joined && !row.welcome_damaged) want.insert(want.begin(), kWelcomeId);
    EXPECT_EQ(queued, want);
    if (row.joined) {
      // One repair, recorded with what Bob's repair left out: nobody.
      const auto repairs = store::room_repairs(alice, "r").value();
      ASSERT_EQ(repairs.size(), 1u);
      EXPECT_EQ(repairs.front().seq, kPlaceQ);
      EXPECT_EQ(repairs.front().at, kPlaceP);
      EXPECT_EQ(repairs.front().by_identity, kBob);
      EXPECT_TRUE(repairs.front().left_out.empty());
    }
  }
}

std::string read_page(const std::map<std::uint64_t, std::string>& placed, std::uint64_t from) {
  std::string entries;
  for (auto it = placed.lower_bound(from); it != placed.end(); ++it) {
    entries += (entries.empty() ? "" : ",") + it->second;
  }
  return R"("ok":{"entries":[)" + entries + R"(],"more":false})";
}

// Bob takes Alice out again right after each of her repairs. Without a bound
// one call would take key packages and start groups again and again.
TEST(ReadAndRepairRoom, OneCallRepairsAtMostEightPlacesAndNoPlaceTwice) {
  struct Row {
    const char* name;
    bool set_back;  // the room's read place is set back behind the first repair
    std::string error;
    std::size_t repairs;
  };
  const Row rows[] = {
      {"a member who keeps placing changes this device refuses", false,
       "room r keeps getting stuck; giving up after 8 repairs", 8},
      {"stuck again at a place this call repaired", true,
       "room r is stuck again at place 6 after this device repaired it; refusing to repair in a loop", 1},
  };
  // Bob's changes the relay places; the bound lies below, and without one
  // the call would end after these.
  constexpr int kChanges = 12;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StuckRoom room;
    const Bytes bob_package = must(store::make_last_resort_key_package(room.bob));
    std::map<std::uint64_t, std::string> placed{{kPlaceP, entry_json(kPlaceP, kBob, room.change)}};
    int changes = 1;
    bool set_back = row.set_back;
    ScriptedClient* self = nullptr;
    ScriptedClient relay(
        std::move(*room.alice),
        {{"read",
          [&](const json::Value& request) {
            const std::uint64_t from = *request.find("from")->if_unsigned();
            if (set_back && from > static_cast<std::uint64_t>(kPlaceQ)) {
              // Only P is handed out again, without the repair after it.
              set_back = false;
              exec(self->store().connection(), "UPDATE room_sync SET next_seq = ?1 WHERE room = 'r'",
                   {kPlaceP});
              return R"("ok":{"entries":[)" + placed.at(kPlaceP) + R"(],"more":false})";
            }
            return read_page(placed, from);
          }},
         {"takeKeyPackage",
          [&](const json::Value&) { return R"("ok":{"bytes":")" + base64_encode(bob_package) + "\"}"; }},
         {"repair",
          [&](const json::Value& request) {
            const std::int64_t at = static_cast<std::int64_t>(*request.find("at")->if_unsigned());
            const Bytes info = *base64_decode(*request.find("groupInfo")->if_string());
            const std::int64_t seq = static_cast<std::int64_t>(placed.rbegin()->first) + 1;
            placed[static_cast<std::uint64_t>(seq)] = entry_json(seq, kAlice, info, at);
            if (changes < kChanges) {
              placed[static_cast<std::uint64_t>(seq) + 1] = entry_json(seq + 1, kBob, room.change);
              ++changes;
            }
            return R"("ok":{"seq":)" + std::to_string(seq) + "}";
          }}},
        rooms::testing::now_ms());
    self = &relay;
    relay.client().vouched_keys[kAlice] = {room.alice_key, true};
    relay.client().vouched_keys[kBob] = {room.bob_key, true};

    SyncReport report;
    auto read = read_and_repair_room(relay.client(), "r", report);
    EXPECT_EQ(read ? std::string("read to the end") : read.error().text(), row.error);
    if (!read) {
      EXPECT_EQ(read.error().kind(), NetError::Kind::Unexpected);
    }
    EXPECT_EQ(relay.requests_of("repair").size(), row.repairs);
    EXPECT_EQ(relay.requests_of("takeKeyPackage").size(), row.repairs);
  }
}

// A relay that answers "away" to every read, with the room's own state or
// another: the device settles the first answer and stops reading.
TEST(ReadAndRepairRoom, AnAwayAnswerEndsTheCallAfterOneRead) {
  constexpr std::int64_t kFrom = 10;
  const std::string not_past =
      "an away answer for r keeps places from {} on, not past the place 10 asked for";
  struct Row {
    const char* name;
    std::int64_t kept_from;
    bool own_state;  // the relay's epoch and group at keptFrom are the device's own
    std::string error;
    bool must_rejoin;
  };
  const Row rows[] = {
      {"the room's own state: settled and read on next time", 13, true, "", false},
      {"another state: settled, to be rejoined", 13, false, "", true},
      // Either would record places already read as missed.
      {"kept from the place asked", kFrom, true, fmt::format(fmt::runtime(not_past), kFrom), false},
      {"kept from before the place asked", 4, true, fmt::format(fmt::runtime(not_past), 4), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    store::Store alice = open_store(dir, "a", kAlice);
    must(rooms::create_room(alice, "r", "r"));
    exec(alice.connection(), "UPDATE room_sync SET next_seq = ?1 WHERE room = 'r'", {kFrom});
    const std::uint64_t epoch = must(rooms::room_group_epoch(alice, "r")) + (row.own_state ? 0 : 1);
    const std::string group = hex_encode(must(rooms::query_room_group_id(alice, "r")));
    int reads = 0;
    ScriptedClient relay(std::move(alice),
                         {{"read",
                           [&](const json::Value& request) -> std::string {
                             // Enough to show the loop, then a last page, so a loop ends.
                             if (++reads > 5) return R"("ok":{"entries":[],"more":false})";
                             const std::uint64_t from = *request.find("from")->if_unsigned();
                             const std::int64_t kept =
                                 row.kept_from + (static_cast<std::int64_t>(from) - kFrom);
                             return R"("ok":{"away":{"missedFrom":)" + std::to_string(from) +
                                    R"(,"keptFrom":)" + std::to_string(kept) + R"(,"keptFromEpoch":")" +
                                    std::to_string(epoch) + R"(","keptFromGroup":")" + group + R"("}})";
                           }}},
                         rooms::testing::now_ms());
    SyncReport report;
    auto read = read_and_repair_room(relay.client(), "r", report);
    EXPECT_EQ(read ? std::string() : read.error().to_string(),
              row.error.empty() ? std::string() : "the server sent something unexpected: " + row.error);
    EXPECT_EQ(relay.requests_of("read").size(), 1u);
    const bool settled = row.error.empty();
    EXPECT_EQ(must(store::next_seq(relay.store(), "r")),
              static_cast<std::uint64_t>(settled ? row.kept_from : kFrom));
    EXPECT_EQ(must(store::room_gaps(relay.store(), "r")).size(), settled ? 1u : 0u);
    EXPECT_EQ(report.must_rejoin, row.must_rejoin);
  }
}

}  // namespace
}  // namespace nolvane::core::net
