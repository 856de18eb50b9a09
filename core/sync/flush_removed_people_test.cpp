// The read of a room runs the who-started-over check for the removals it
// lists, against a scripted relay over real stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/fixtures/scripted_client.h"
#include "core/ops/sync_report.h"
#include "core/ops/test_key_resets.h"
#include "core/ops/test_support.h"
#include "core/rooms/test_rooms.h"
#include "core/store/key_changes.h"
#include "core/store/people.h"
#include "core/store/rooms.h"
#include "core/sync/flush.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::open_store;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using testing::directory_entry;
using testing::kE;
using testing::key_of;
using testing::kNow;
using testing::kP;
using testing::kQ;
using testing::must;
using testing::room_with;

// A start-over puts every old device of the person into the removals of
// their rooms. The read that first lists them checks the person's key before
// the removal is carried out, so the change is recorded with the room that
// held the person even though no room holds a device of the person after it.
TEST(CheckRemovedPeople, ARemovalReadBeforeTheNewKeyIsMetRecordsTheChangeForTheRoom) {
  struct Row {
    const char* name;
    std::vector<std::string> removals;
    std::vector<std::string> listed_before;
    bool waiting_before;    // a new key of the person already waits
    std::string directory;  // the personDevices answer
    std::size_t asked;
    bool reported;  // in changed_keys
    std::vector<std::string> take_back_rooms;
  };
  const std::string kD1 = kP + "/d1";
  const std::string kNewKey = directory_entry(kP, key_of(2), "pat.042");
  const Row rows[] = {
      {"a new key: recorded for the room", {kD1}, {}, false, kNewKey, 1, true, {"r"}},
      {"the same key: nothing", {kD1}, {}, false, directory_entry(kP, key_of(1), "pat.042"), 1, false, {}},
      {"a new key waiting: not asked; the removal notes the room", {kD1}, {}, true, kNewKey, 0, false, {"r"}},
      {"listed at an earlier read: not asked again", {kD1}, {kD1}, false, kNewKey, 0, false, {}},
      {"a device without a leaf here: not asked", {kP + "/d9"}, {}, false, kNewKey, 0, false, {}},
      {"this device's own person: not asked", {kQ + "/laptop"}, {}, false, kNewKey, 0, false, {}},
      {"a refusing directory: the read goes on", {kD1}, {}, false, R"("err":"busy")", 1, false, {}},
  };
  TempDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store::Store maker = open_store(dir, "m" + std::to_string(++n), kP + "/maker");
    ScriptedClient relay(
        open_store(dir, "e" + std::to_string(n), kE),
        {{"read",
          [&](const json::Value&) {
            json::Array removals;
            for (const std::string& identity : row.removals) removals.emplace_back(identity);
            json::Value ok;
            ok.set("entries", json::Value(json::Array{}));
            ok.set("removals", json::Value(std::move(removals)));
            ok.set("more", false);
            return R"("ok":)" + json::write(ok);
          }},
         {"personDevices", [&](const json::Value&) { return row.directory; }},
         {"send", [](const json::Value&) { return std::string(R"("err":"busy","refused":"busy")"); }}},
        kNow);
    room_with(relay.store(), maker, "r", {kD1, kQ + "/laptop"});
    must(store::remember_person(relay.store(), kP, key_of(1), std::string("pat.042")), "pin");
    must(store::set_room_removals(relay.store(), "r", row.listed_before), "listed");
    if (row.waiting_before)
      must(store::note_new_account_key(relay.store(), kP, key_of(1), key_of(2), kNow), "new");

    SyncReport report;
    auto read = read_and_repair_room(relay.client(), "r", report);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(relay.requests_of("personDevices").size(), row.asked);
    EXPECT_EQ(report.changed_keys, row.reported ? std::vector<std::string>{kP} : std::vector<std::string>{});
    const bool waiting = row.reported || row.waiting_before;
    EXPECT_EQ(store::unaccepted_key_changes(relay.store()).value().size(), waiting ? 1u : 0u);
    EXPECT_EQ(store::take_back_rooms(relay.store(), kP).value(), row.take_back_rooms);
  }
}

}  // namespace
}  // namespace nolvane::core::net
