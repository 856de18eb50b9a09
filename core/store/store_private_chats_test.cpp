// Finding this device's private chat with a person, and its newest start.
#include <gtest/gtest.h>

#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/new_room.h"
#include "core/store/private_chats.h"
#include "core/store/rooms.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;

// A person is 32 characters, and a device identity is the person, a slash and a device name. The
// three sort in the order me, you, third.
const std::string kChatMe = std::string(32, 'a');
const std::string kChatYou = std::string(32, 'b');
const std::string kChatThird = std::string(32, 'c');

// Rooms and starts go into the database, but groups go into the fake MLS store's map, so a test
// can have a room without its group.
class PrivateChatsTest : public testing::FakeStoreTest {
 protected:
  void SetUp() override {
    FakeStoreTest::SetUp();
    // A fatal failure in the base SetUp ends only that function, so without this check the next
    // line could use a store that was not opened.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(set_identity(*store_, kChatMe + "/laptop"));
  }
  // A private chat of `a` and `b` whose group holds `members` (none: no group stored).
  void private_chat(const std::string& room, const std::string& a, const std::string& b,
                    std::optional<std::vector<std::string>> members) {
    // Two admins and no owner are what marks a room as a private chat in these tests. They are put
    // in sorted order, so the roles come out the same whichever person is named first.
    RoomRoles roles;
    roles.admins = {std::min(a, b), std::max(a, b)};
    ASSERT_TRUE(insert_new_room(*store_, room, room, roles));
    if (members) mls_->groups[to_bytes(room)] = MlsGroupView{*members, true};
  }
  // Writes the row directly, so a test picks the time itself and can name a room that the store
  // does not hold.
  void start(const std::string& room, const std::string& person, std::int64_t at) {
    exec(conn(), "INSERT INTO private_starts (room, person, at) VALUES (?1, ?2, ?3)", {room, person, at});
  }
  // Throws on a store error because ASSERT macros cannot be used in a function that returns a
  // value. GoogleTest reports the exception as a failure, so an error is not mistaken for "no
  // chat".
  std::optional<std::string> found(const std::string& person) {
    auto got = find_private_chat(*store_, person);
    if (!got) throw std::runtime_error(got.error().message());
    return *got;
  }
  std::optional<std::string> latest(const std::string& person) {
    auto got = latest_private_start_with(*store_, kChatMe, person);
    if (!got) throw std::runtime_error(got.error().message());
    return *got;
  }
};

TEST_F(PrivateChatsTest, BetweenMeansExactlyThePair) {
  private_chat("pc", kChatMe, kChatYou, std::nullopt);
  RoomRoles ordinary;
  ordinary.owner = kChatMe;
  ordinary.admins = {kChatYou};
  ASSERT_TRUE(insert_new_room(*store_, "room", "room", ordinary));
  struct Row {
    const char* name;
    const char* room;
    std::string a, b;
    bool between;
  };
  const Row rows[] = {
      {"the pair", "pc", kChatMe, kChatYou, true},
      {"the pair the other way round", "pc", kChatYou, kChatMe, true},
      {"one of the pair with themself", "pc", kChatMe, kChatMe, false},
      {"someone else", "pc", kChatMe, kChatThird, false},
      {"an ordinary room of the two", "room", kChatMe, kChatYou, false},
      {"a room without roles", "nowhere", kChatMe, kChatYou, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = is_private_chat_between(*store_, row.room, row.a, row.b);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.between);
  }
}

TEST_F(PrivateChatsTest, FindTakesTheNewestAvailableChatWithBothInTheGroup) {
  const std::vector<std::string> both = {kChatMe + "/laptop", kChatYou + "/pad"};
  private_chat("older", kChatMe, kChatYou, both);
  private_chat("newer", kChatMe, kChatYou, both);
  EXPECT_EQ(found(kChatYou), std::optional<std::string>("newer"));
  EXPECT_EQ(found(kChatMe), std::nullopt);  // my own person: never a private chat of mine with myself

  struct Row {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> expected;
  };
  // The rows build on each other. Once "newer" is left and "older" deleted, nothing qualifies, and
  // each room added next lacks one condition: the other person in the group, a stored group,
  // private chat roles, or me in the roles. Only "fresh" meets them all.
  const Row rows[] = {
      {"the newer one left", [&] { ASSERT_TRUE(mark_room_left(*store_, "newer", 1)); }, "older"},
      {"the older one deleted too", [&] { ASSERT_TRUE(mark_room_deleted(*store_, "older", 1)); },
       std::nullopt},
      {"a chat whose group lacks the other person",
       [&] { private_chat("mine only", kChatMe, kChatYou, std::vector<std::string>{kChatMe + "/laptop"}); },
       std::nullopt},
      {"a chat without a stored group", [&] { private_chat("no group", kChatMe, kChatYou, std::nullopt); },
       std::nullopt},
      {"an ordinary room of exactly the two",
       [&] {
         // The group holds exactly the right two devices, so only the owner in the roles rules
         // this room out.
         RoomRoles ordinary;
         ordinary.owner = kChatMe;
         ASSERT_TRUE(insert_new_room(*store_, "ordinary", "ordinary", ordinary));
         mls_->groups[to_bytes("ordinary")] = MlsGroupView{both, true};
       },
       std::nullopt},
      {"another person's chat holding me", [&] { private_chat("theirs", kChatYou, kChatThird, both); },
       std::nullopt},
      {"a fresh chat", [&] { private_chat("fresh", kChatMe, kChatYou, both); }, "fresh"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    EXPECT_EQ(found(kChatYou), row.expected);
  }
}

TEST_F(PrivateChatsTest, LatestStartLooksOnlyAtTheNewestStart) {
  const std::vector<std::string> both = {kChatMe + "/laptop", kChatYou + "/pad"};
  private_chat("first", kChatMe, kChatYou, both);
  private_chat("unjoined", kChatMe, kChatYou, std::nullopt);
  // Two chats exist but no start has been recorded, so the chats alone give nothing.
  EXPECT_EQ(latest(kChatYou), std::nullopt);
  struct Row {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> expected;
  };
  // Also cumulative. "first-again" ties with "unjoined" at 20 and wins as the later insert, but no
  // such room is held, so the answer is none and not the runner-up. The same holds once "unjoined"
  // is left: "first" at 10 is still usable, yet it counts only after the newer start has been
  // cleared.
  const Row rows[] = {
      {"a start whose group is not stored is still given",
       [&] {
         start("first", kChatYou, 10);
         start("unjoined", kChatYou, 20);
       },
       "unjoined"},
      {"the same time: the later insert wins", [&] { start("first-again", kChatYou, 20); }, std::nullopt},
      {"the newest start's room is left",
       [&] {
         exec(conn(), "DELETE FROM private_starts WHERE room = 'first-again'");
         ASSERT_TRUE(mark_room_left(*store_, "unjoined", 1));
         // mark_room_left drops the start; put it back as an older program left it.
         start("unjoined", kChatYou, 20);
       },
       std::nullopt},
      {"cleared, the older start counts", [&] { ASSERT_TRUE(clear_private_start(*store_, "unjoined")); },
       "first"},
      {"clearing a room without a start", [&] { ASSERT_TRUE(clear_private_start(*store_, "nowhere")); },
       "first"},
      {"a newer start with someone else changes nothing", [&] { start("third", kChatThird, 99); }, "first"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    EXPECT_EQ(latest(kChatYou), row.expected);
  }
}

TEST_F(PrivateChatsTest, NoIdentityFindsNone) {
  // The fixture's own store already has an identity from SetUp, so a second database is opened
  // without one. Having no identity is an ordinary empty answer, not an error.
  auto bare =
      Store::open_with(dir_.path() / "bare.db", testing::test_key(), false, testing::fake_factory(mls_));
  ASSERT_TRUE(bare);
  auto got = find_private_chat(*bare, kChatYou);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::nullopt);
}

}  // namespace
}  // namespace nolvane::core::store
