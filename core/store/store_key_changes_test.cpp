/*
 * Drives the recording, accepting and taking back of changed account keys against a real store,
 * and checks the outcome both through the store's read functions and through SQL on the tables. A
 * reported change is an open row of key_changes; accepting it moves the pinned key in person_keys
 * and clears the person's unaccepted_devices, and taking it back ends its place among the accepted
 * ones and drops its take-back rooms. Within a test the calls build on each other, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/key_changes.h"
#include "core/store/new_room.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::TempDir;
using testing::test_key;

// Distinct fill bytes keep the keys apart in comparisons: kOld is what the fixture pins, kNew the
// usual replacement, kThird one that comes after it.
const Bytes kOld(32, 1), kNew(32, 2), kThird(32, 3);

// Pins kOld for ann, who has a nickname, and bob, who has none, so labels can be tested both ways.
// The others used below, zed and lost, have no person_keys row.
class StoreKeyChangesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed fatal assertion only leaves the function it stands in, so a failing base SetUp
    // still returns here, and the insert must not run without a store.
    if (HasFatalFailure()) return;
    exec(conn(),
         "INSERT INTO person_keys (person, account_key, first_seen, nickname) VALUES ('ann', ?1, 1, 'Ann'), "
         "('bob', ?1, 1, NULL)",
         {kOld});
  }
  std::int64_t open_rows(const char* person) {
    return count(conn(), "SELECT count(*) FROM key_changes WHERE person = ?1 AND accepted_at IS NULL",
                 {person});
  }
};

// Reports of new keys keep one open change per person, listed with the
// code of the new key; a person without a row has no nickname.
TEST_F(StoreKeyChangesTest, RecordingKeepsOneOpenChangePerPerson) {
  ASSERT_TRUE(record_key_change(*store_, "ann", kOld, kNew, 10));
  ASSERT_TRUE(record_key_change(*store_, "ann", kOld, kNew, 20));  // same key: first time stays
  // Reported for time 5, before ann's 10, yet expected second below: the list does not go by time.
  ASSERT_TRUE(record_key_change(*store_, "zed", kOld, kNew, 5));
  auto waiting = unaccepted_key_changes(*store_);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 2u);
  EXPECT_EQ((*waiting)[0].person, "ann");
  EXPECT_EQ((*waiting)[0].nickname, std::optional<std::string>("Ann"));
  EXPECT_EQ((*waiting)[0].first_seen, 10);
  EXPECT_EQ((*waiting)[0].code, account_key_code("ann", kNew));
  EXPECT_EQ((*waiting)[1].person, "zed");
  EXPECT_EQ((*waiting)[1].nickname, std::nullopt);
  EXPECT_EQ((*waiting)[1].code, account_key_code("zed", kNew));

  ASSERT_TRUE(record_key_change(*store_, "ann", kNew, kThird, 30));  // a third key rewrites the open row
  EXPECT_EQ(open_rows("ann"), 1);
  auto to_third = key_change_to(*store_, kThird);
  // The outer value says the query ran, the inner one that a change to kThird exists; both are
  // needed before the double dereference.
  ASSERT_TRUE(to_third && *to_third);
  // The rewritten row takes its old key and time from the latest report, unlike the repeat of kNew
  // at 20, which left 10 in place.
  EXPECT_EQ((*to_third)->old_key, kNew);
  EXPECT_EQ((*to_third)->first_seen, 30);
}

// Accepting: the refusals change nothing; success pins the key and clears
// only that person's unaccepted devices; a second acceptance is harmless
// while the key is still pinned.
TEST_F(StoreKeyChangesTest, AcceptingAKeyChange) {
  ASSERT_TRUE(record_key_change(*store_, "ann", kOld, kNew, 10));
  ASSERT_TRUE(record_key_change(*store_, "lost", kOld, kNew, 10));
  ASSERT_TRUE(note_unaccepted_device(*store_, "ann/phone", "bob", kOld));
  ASSERT_TRUE(note_unaccepted_device(*store_, "ann/phone", "ann", kNew));  // replaces person and key
  // Carries the same key as ann/phone, so clearing devices by key instead of by person would
  // remove this one too.
  ASSERT_TRUE(note_unaccepted_device(*store_, "bob/pad", "bob", kNew));

  // The whole message is compared, because it also shows the label chosen: the nickname when there
  // is one, otherwise the person id.
  struct Row {
    const char* name;
    const char* person;
    Bytes key;
    const char* error;
  };
  const Row refusals[] = {
      {"another key than the open one", "ann", kThird,
       "refused: Ann's key changed again; compare the new code"},
      {"nothing open, label is the person id", "bob", kNew, "refused: no key change is waiting for bob"},
      {"no pinned key to replace", "lost", kNew,
       "store: no account key for lost is pinned; the accepted key cannot replace it"},
  };
  for (const Row& row : refusals) {
    SCOPED_TRACE(row.name);
    auto done = accept_key_change(*store_, row.person, row.key, 50);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), row.error);
    EXPECT_EQ(open_rows("ann"), 1);
    // Still ann/phone and bob/pad; the second note for ann/phone replaced the first, or this would
    // be 3.
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM unaccepted_devices"), 2);
  }

  ASSERT_TRUE(accept_key_change(*store_, "ann", kNew, 50));
  EXPECT_EQ(open_rows("ann"), 0);
  // The pinned row's first_seen becomes the time of acceptance, 50, not the time of the report,
  // 10.
  EXPECT_EQ(
      count(conn(),
            "SELECT count(*) FROM person_keys WHERE person = 'ann' AND account_key = ?1 AND first_seen = 50",
            {kNew}),
      1);
  auto devices = unaccepted_devices(*store_);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].identity, "bob/pad");

  auto accepted = accepted_key_changes(*store_);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->size(), 1u);
  ASSERT_TRUE(accept_key_change(*store_, "ann", kNew, 60));  // again: nothing written
  // Here count reads the time itself as the query's single integer; a repeated write would have
  // made it 60.
  EXPECT_EQ(count(conn(), "SELECT first_seen FROM person_keys WHERE person = 'ann'"), 50);

  ASSERT_TRUE(take_back_key_change(*store_, "ann", kNew, 70));
  ASSERT_TRUE(take_back_key_change(*store_, "ann", kNew, 80));  // matches nothing: no error
  accepted = accepted_key_changes(*store_);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->empty());

  // Once the pinned key moved on, the old acceptance no longer counts.
  exec(conn(), "UPDATE person_keys SET account_key = ?1 WHERE person = 'ann'", {kThird});
  auto moved = accept_key_change(*store_, "ann", kNew, 90);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "refused: no key change is waiting for Ann");
}

// Changes accepted elsewhere, the reset-check time and waiting outbox changes.
TEST_F(StoreKeyChangesTest, AcceptedElsewhereResetCheckAndPendingChanges) {
  // The one time given fills both first_seen and accepted_at; the last argument says whether the
  // change is already taken back, which leaves taken_back_at null for ann and sets it to 41 for
  // bob.
  ASSERT_TRUE(add_accepted_key_change(*store_, "ann", kOld, kNew, 40, false));
  ASSERT_TRUE(add_accepted_key_change(*store_, "ann", kThird, kNew, 99, true));  // already there: nothing
  ASSERT_TRUE(add_accepted_key_change(*store_, "bob", kOld, kNew, 41, true));
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM key_changes"), 2);
  EXPECT_EQ(count(conn(),
                  "SELECT count(*) FROM key_changes WHERE person = 'ann' AND first_seen = 40 AND "
                  "accepted_at = 40 AND taken_back_at IS NULL"),
            1);
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM key_changes WHERE person = 'bob' AND taken_back_at = 41"), 1);

  auto at = key_reset_checked_at(*store_);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 0);
  ASSERT_TRUE(set_key_reset_checked_at(*store_, 5));
  ASSERT_TRUE(set_key_reset_checked_at(*store_, 7));
  at = key_reset_checked_at(*store_);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 7);

  ASSERT_TRUE(insert_new_room(*store_, "r", "r", RoomRoles{.owner = std::string(32, 'a')}));
  // A waiting message alone is not a pending change; the kind column decides.
  exec(conn(),
       "INSERT INTO outbox (local_id, room, kind, bytes, created_at) VALUES ('m', 'r', 'message', x'00', 1)");
  auto pending = has_pending_change(*store_, "r");
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
  exec(conn(),
       "INSERT INTO outbox (local_id, room, kind, bytes, created_at) VALUES ('c', 'r', 'change', x'00', 1)");
  pending = has_pending_change(*store_, "r");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(*pending);
  exec(conn(),
       "INSERT INTO outbox (local_id, room, kind, bytes, created_at) VALUES ('b', 'r', 'change', x'00', 2)");
  // b was created later than c but comes first, so the ids are not in order of creation.
  EXPECT_EQ(pending_change_ids(*store_, "r"), (std::vector<std::string>{"b", "c"}));
}

// Rooms to take a person back into are noted only while a change of the
// person is not taken back, and closing the change drops them.
TEST_F(StoreKeyChangesTest, TakeBackRoomsLiveAsLongAsTheOpenChange) {
  struct Step {
    const char* name;
    std::function<expected<void, StoreError>()> act;
    std::vector<std::string> ann_rooms;
  };
  // Every step runs on the state left by the ones before, so they cannot be reordered or run
  // alone.
  const Step steps[] = {
      {"no change of ann yet: nothing noted", [&] { return note_take_back_room(*store_, "ann", "r1"); }, {}},
      {"a waiting change", [&] { return record_key_change(*store_, "ann", kOld, kNew, 10); }, {}},
      {"noted while waiting", [&] { return note_take_back_room(*store_, "ann", "r2"); }, {"r2"}},
      {"noted twice is one", [&] { return note_take_back_room(*store_, "ann", "r2"); }, {"r2"}},
      {"accepted, the notes stay", [&] { return accept_key_change(*store_, "ann", kNew, 20); }, {"r2"}},
      {"noted while the take-back is open",
       [&] { return note_take_back_room(*store_, "ann", "r1"); },
       {"r1", "r2"}},
      {"another person's close leaves ann's",
       [&] { return take_back_key_change(*store_, "bob", kNew, 25); },
       {"r1", "r2"}},
      {"closed: the notes go", [&] { return take_back_key_change(*store_, "ann", kNew, 30); }, {}},
      {"after the close nothing is noted", [&] { return note_take_back_room(*store_, "ann", "r3"); }, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A step that notes or closes nothing must still succeed.
    ASSERT_TRUE(step.act());
    EXPECT_EQ(take_back_rooms(*store_, "ann").value(), step.ann_rooms);
  }
  EXPECT_TRUE(take_back_rooms(*store_, "bob").value().empty());
}

}  // namespace
}  // namespace nolvane::core::store
