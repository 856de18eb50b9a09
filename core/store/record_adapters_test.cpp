/*
 * Tests the display-name and room-name adapters on a test store, from the returned outcomes down
 * to the rows left in the tables. The fixture gives the store its own identity and one other
 * person with a known account key; the tests add rooms, trust rows, roles and messages as they
 * need them. Tables of cases run in a loop on one store, so the display-name cases clear the
 * profile tables first and the room-name cases use a room each. The last two tests cover failures
 * and expect the store's own error to come back through the checks.
 */
#include "core/store/record_adapters.h"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/profiles.h"
#include "core/store/roles.h"
#include "core/store/test_support.h"
#include "crypto/ed25519.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::kMe;
using testing::kTestNowMs;

constexpr const char* kYou = "fedcba9876543210fedcba9876543210";
// Has no account key from the fixture and serves as an author who is neither owner nor admin.
constexpr const char* kThirdPerson = "00000000000000000000000000000003";

// The seed is 32 copies of one byte, so the same fill gives the same key pair in every run.
crypto::Ed25519KeyPair key_from(std::uint8_t fill) { return crypto::ed25519_from_seed(Bytes(32, fill)); }

class RecordAdaptersTest : public testing::FakeStoreTest {
 protected:
  void SetUp() override {
    FakeStoreTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so without this test the
    // lines below could use a store that was not set up.
    if (HasFatalFailure()) return;
    // The own person is the part before the slash, kMe, which the room-name case "first" names as
    // the room's adder.
    ASSERT_TRUE(set_identity(*store_, std::string(kMe) + "/laptop"));
    // This is the key that display-name signatures of kYou are checked against, so records signed
    // with your_key_ count as genuine.
    exec(conn(), "INSERT INTO person_keys (person, account_key, first_seen) VALUES (?1, ?2, 0)",
         {kYou, your_key_.public_key});
  }
  // Leaving out the read position makes settle_role_chain fail, which StatedRolesNeedAReadPosition
  // relies on.
  void add_room(const char* room, bool with_read_position = true) {
    exec(conn(), "INSERT INTO rooms (id, name) VALUES (?1, ?1)", {room});
    if (with_read_position) exec(conn(), "INSERT INTO room_sync (room, next_seq) VALUES (?1, 4)", {room});
  }

  crypto::Ed25519KeyPair your_key_ = key_from(7);
  // Stored for nobody, so a record of kYou signed with it counts as forged.
  crypto::Ed25519KeyPair other_key_ = key_from(9);
};

TEST_F(RecordAdaptersTest, ProfileMessageRecordsAreStoredOrNoted) {
  // Signs with the registered key, so what varies between these records is the name and the time.
  auto good = [&](const char* name, std::int64_t at) {
    return records::sign_display_name_record(your_key_, kYou, "r", name, at);
  };
  const std::string forged_reason =
      std::string("the display-name record's signature is not ") + kYou + "'s account key";
  // The members flag is the answer given for whichever person the check asks about. An empty
  // kept_name means that no name may be left for kYou in the room.
  struct Case {
    const char* name;
    std::vector<records::RecordIn> records;
    bool members;
    DisplayNameCounts counts;
    std::optional<std::string> kept_name;
    std::vector<ProfileNote> notes;
  };
  // In "newest wins" the record at 100 is stored, the second at 100 and the one at 50 change
  // nothing, and the one at 200 is stored: counts {2, 0} and the name "Annie". In "newer, older
  // and forged" the record at 300 has the latest time but a wrong signature, so it is refused and
  // "Ann" from 200 stays.
  const Case cases[] = {
      {"good record", {good("Ann", 100)}, true, {1, 0}, "Ann", {}},
      // Nothing of a forged record is kept but its note.
      {"forged signature",
       {records::sign_display_name_record(other_key_, kYou, "r", "Ann", 100)},
       true,
       {0, 1},
       std::nullopt,
       {{kYou, forged_reason, kTestNowMs}}},
      {"no person",
       {{R"({"at":1,"name":"x","room":"r"})", "00"}},
       true,
       {0, 1},
       std::nullopt,
       {{"unknown", "the display-name record has no person", kTestNowMs}}},
      {"not JSON",
       {{"{", "00"}},
       true,
       {0, 1},
       std::nullopt,
       {{"unknown", "the display-name record is not JSON", kTestNowMs}}},
      // Same time is not newer; neither stored nor refused.
      {"newest wins",
       {good("Ann", 100), good("Anna", 100), good("Old", 50), good("Annie", 200)},
       true,
       {2, 0},
       "Annie",
       {}},
      {"newer, older and forged",
       {good("Ann", 200), good("Old", 100),
        records::sign_display_name_record(other_key_, kYou, "r", "X", 300)},
       true,
       {1, 1},
       "Ann",
       {{kYou, forged_reason, kTestNowMs}}},
      {"never in the room",
       {good("Ann", 100)},
       false,
       {0, 1},
       std::nullopt,
       {{kYou, std::string(kYou) + " was never in room r", kTestNowMs}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of the previous case would make its times count as the newest and its notes show up in
    // the comparison below.
    exec(conn(), "DELETE FROM profiles");
    exec(conn(), "DELETE FROM profile_notes");
    auto members = [&](std::string_view) { return c.members; };
    auto counts = apply_display_name_record(*store_, "r", c.records, members, kTestNowMs);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(*counts, c.counts);
    auto kept = profile_name_in_room(*store_, "r", kYou);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, c.kept_name);
    EXPECT_EQ(profile_notes(*store_, "r").value(), c.notes);
  }
}

TEST_F(RecordAdaptersTest, SomeoneWhoWroteInTheRoomKeepsANameAfterLeaving) {
  add_room("r");
  // The author "kYou/phone" is what person_posted_in_room matches by its part before the slash.
  // The membership callback below says no, so this message alone lets the record through; the case
  // "never in the room" shows the refusal without it.
  exec(conn(),
       "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES ('m', 'r', ?1, 'person', "
       "1, 'hi')",
       {std::string(kYou) + "/phone"});
  auto counts = apply_display_name_record(
      *store_, "r", {records::sign_display_name_record(your_key_, kYou, "r", "Ann", 5)},
      [](std::string_view) { return false; }, kTestNowMs);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (DisplayNameCounts{1, 0}));
  auto rows = room_profile_rows(*store_, "r");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The stored record must equal the signed text in full, not just carry the same name.
  EXPECT_EQ((*rows)[0].record, records::display_name_record_text(kYou, "r", "Ann", 5));
}

TEST_F(RecordAdaptersTest, RoomContentThroughTheStore) {
  // The number 3 is what the query at the end of the test looks for in role_confirm.
  const records::StatedRoles stated{3, std::string(64, 'a'), records::EffectiveIn{kYou, {}}, {}};
  using Want = std::variant<records::RoomNameOutcome, std::string>;  // the outcome, or the error's message
  // The setup runs after the room exists and before the content is applied. stored_name is the row
  // expected afterwards, whether the content was accepted or refused.
  struct Case {
    const char* room;
    std::function<void()> setup;
    std::string author;
    records::MessageContent::Room content;
    bool mark;
    Want want;
    std::optional<std::pair<std::string, std::optional<std::string>>> stored_name;
  };
  // The lambda returns nothing, as ASSERT_TRUE requires, and a failed assertion leaves the lambda
  // but not the test.
  auto roles_owned_by = [&](const char* room, const char* owner, std::vector<std::string> admins) {
    RoomRoles roles;
    roles.owner = owner;
    roles.admins = std::move(admins);
    ASSERT_TRUE(put_room_roles(*store_, room, roles, 0, std::nullopt));
  };
  const std::string you = std::string(kYou) + "/phone";
  // Each case takes a different way through the check: a private chat, an own person who added the
  // room, an adder who states roles, an owner, and a plain member. An empty owner with two admins
  // sets up the private chat.
  const Case cases[] = {
      {"pc",
       [&] { roles_owned_by("pc", "", {kMe, kYou}); },
       you,
       {"m1", "Chat", std::nullopt, std::nullopt},
       true,
       std::string("refused: a private chat has no name"),
       std::nullopt},
      // This device's own person added it: the first name is taken as it comes.
      {"first",
       [&] {
         exec(conn(), "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('first', 0, ?1)", {kMe});
       },
       std::string(kMe) + "/laptop",
       {"m2", "Garden", std::nullopt, "plants"},
       false,
       records::RoomNameOutcome{records::RoomNameOutcome::Kind::RoomNamed, "Garden"},
       std::make_pair(std::string("Garden"), std::optional<std::string>("plants"))},
      {"stated",
       [&] {
         // Here the adder is also the author, so the stated roles are recorded, yet the name
         // "Garden" in the same content is not stored.
         exec(conn(), "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('stated', 0, ?1)", {kYou});
       },
       you,
       {"m3", "Garden", stated, std::nullopt},
       false,
       records::RoomNameOutcome{records::RoomNameOutcome::Kind::RolesStated, {}},
       std::nullopt},
      {"owner",
       [&] {
         roles_owned_by("owner", kYou, {});
         // The old description is there to be cleared: the new content has none, so the row must
         // end as "New" without a description.
         exec(conn(), "INSERT INTO room_names (room, name, description) VALUES ('owner', 'Old', 'was')");
       },
       you,
       {"m4", "New", std::nullopt, std::nullopt},
       true,
       records::RoomNameOutcome{records::RoomNameOutcome::Kind::RoomNamed, "New"},
       std::make_pair(std::string("New"), std::optional<std::string>())},
      {"member",
       [&] {
         // The owner is kYou but the author is a third person, so the rename is refused and "Old"
         // must survive.
         roles_owned_by("member", kYou, {});
         exec(conn(), "INSERT INTO room_names (room, name) VALUES ('member', 'Old')");
       },
       std::string(kThirdPerson) + "/x",
       {"m5", "New", std::nullopt, std::nullopt},
       true,
       std::string("refused: only the room's owner and admins rename it"),
       std::make_pair(std::string("Old"), std::optional<std::string>())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    add_room(c.room);
    c.setup();
    StoreRoomNames names(*store_);
    auto got = apply_room_content(
        names, c.room, c.content, c.author, false, [](std::string_view) { return true; }, kTestNowMs, c.mark);
    // The type held in want decides whether the case expects success or an error message.
    if (const auto* want = std::get_if<records::RoomNameOutcome>(&c.want)) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
    // Read after refusals too, since a refused content must leave the name as it was.
    EXPECT_EQ(names.room_name_and_description(c.room).value(), c.stored_name);
  }
  // The adder's statement reached the role tables.
  EXPECT_EQ(count(conn(), "SELECT n FROM role_confirm WHERE room = 'stated'"), 3);
}

TEST_F(RecordAdaptersTest, StatedRolesNeedAReadPosition) {
  add_room("r", /*with_read_position=*/false);
  // The adder is the author of the content below, so its stated roles are taken up and the check
  // gets as far as settling the role chain.
  exec(conn(), "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('r', 0, ?1)", {kYou});
  StoreRoomNames names(*store_);
  records::MessageContent::Room content{
      "m", "Garden", records::StatedRoles{3, std::string(64, 'a'), std::nullopt, {}}, std::nullopt};
  auto got = apply_room_content(
      names, "r", content, std::string(kYou) + "/phone", false, [](std::string_view) { return true; },
      kTestNowMs, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "store: no read position for room r: a room gets one when it is created or joined");

  // 2^63 is one more than the largest signed 64-bit number. The room still has no read position,
  // so getting Refused here shows that the number is rejected before the chain is settled.
  content.roles->n = std::uint64_t{1} << 63;
  got = apply_room_content(
      names, "r", content, std::string(kYou) + "/phone", false, [](std::string_view) { return true; },
      kTestNowMs, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StoreError::Kind::Refused);
}

// A store failure met inside a record check reaches the caller as the store
// raised it: its kind and SQLite code, never the check's stand-in.
TEST_F(RecordAdaptersTest, StoreFailuresInsideChecksComeBackUnchanged) {
  add_room("r");
  exec(conn(), "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('r', 0, ?1)", {kYou});
  const records::RecordIn record = records::sign_display_name_record(your_key_, kYou, "r", "Ann", 100);
  const records::MessageContent::Room content{"m", "Garden", std::nullopt, std::nullopt};
  // Within this test the name hides the store's Row type.
  struct Row {
    const char* name;
    const char* sql;  // breaks a table the check writes or reads
    std::function<expected<void, StoreError>()> check;
    std::string message;
  };
  const Row rows[] = {
      {"a display name", "DROP TABLE profiles",
       [&]() -> expected<void, StoreError> {
         // The adapter is built inside the check, so a failure held in one case cannot reach the
         // next.
         StoreDisplayNames names(*store_);
         NV_TRY(auto outcome,
                accept_display_name_record(
                    names, "r", record, [](std::string_view) { return true; }, std::nullopt, kTestNowMs));
         (void)outcome;
         return {};
       },
       "store: no such table: profiles"},
      {"a room name", "DROP TABLE room_names",
       [&]() -> expected<void, StoreError> {
         StoreRoomNames names(*store_);
         NV_TRY(auto outcome, apply_room_content(
                                  names, "r", content, std::string(kYou) + "/phone", false,
                                  [](std::string_view) { return true; }, kTestNowMs, true));
         (void)outcome;
         return {};
       },
       "store: no such table: room_names"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A dropped table stays dropped for the following case, which works because the room-name case
    // fails on its own table and not on profiles.
    exec(conn(), row.sql);
    auto got = row.check();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), StoreError::Kind::Db);
    EXPECT_NE(got.error().sqlite_code(), 0);
    EXPECT_EQ(got.error().message(), row.message);
  }
}

}  // namespace
}  // namespace nolvane::core::store
