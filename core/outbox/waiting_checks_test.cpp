#include "core/outbox/waiting_checks.h"

#include <gtest/gtest.h>

#include "core/rooms/test_rooms.h"
#include "core/store/messages.h"

namespace nolvane::core::outbox {
namespace {

using rooms::testing::make_room;
using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;

const std::string kMe = person_id('a');
const std::string kOther = person_id('b');

records::FileIn file(std::string name, std::string ref) {
  return records::FileIn{std::move(name),     10, "text/plain", std::move(ref), std::string(64, '1'),
                         std::string(64, '2')};
}

std::string json_of(records::MessageContent content) {
  auto text = content.to_json();
  if (!text) throw std::runtime_error(text.error().message());
  return *text;
}

std::string post_with(std::vector<records::FileIn> files) {
  records::MessageContent::Post post;
  post.id = "m1";
  post.text = "hi";
  post.files = std::move(files);
  return json_of({post});
}

std::string room_change(std::string name, std::optional<std::string> description) {
  return json_of(
      {records::MessageContent::Room{"m1", std::move(name), std::nullopt, std::move(description)}});
}

const std::string kReact = json_of({records::MessageContent::React{"m1", "m0", "\U0001F44D"}});
const std::string kNewer = R"({"v":99,"kind":"post","id":"m1"})";

class WaitingChecksTest : public ::testing::Test {
 protected:
  WaitingChecksTest() : store_(open_store(dir_, "me", kMe + "/desk")) {}

  void name_room(std::string_view room, std::string_view name,
                 const std::optional<std::string>& description) {
    auto done = store_.connection().execute(
        "INSERT INTO room_names (room, name, description) VALUES (?1, ?2, ?3)", {room, name, description});
    ASSERT_TRUE(done) << done.error().message();
  }

  TempDir dir_;
  store::Store store_;
};

TEST_F(WaitingChecksTest, FileReferences) {
  ASSERT_TRUE(add_message_file(store_, "stored", {file("a.txt", "ref-a"), file("b.txt", "ref-b")}));
  struct Row {
    const char* name;
    std::string local_id;
    std::optional<std::string> content;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"no content: the stored files in row order", "stored", std::nullopt, {"ref-a", "ref-b"}},
      {"no content and no stored files", "other", std::nullopt, {}},
      {"a post's files in its order",
       "x",
       post_with({file("3.txt", "ref-3"), file("1.txt", "ref-1"), file("2.txt", "ref-2")}),
       {"ref-3", "ref-1", "ref-2"}},
      {"a post without files", "x", post_with({}), {}},
      {"a reaction", "x", kReact, {}},
      {"a room change", "x", room_change("Plans", std::nullopt), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto refs = outbox_content_with_files(store_, row.local_id, row.content);
    ASSERT_TRUE(refs) << refs.error().message();
    EXPECT_EQ(*refs, row.want);
  }
}

TEST_F(WaitingChecksTest, ContentsThatCannotBeReadFailBothChecks) {
  make_room(store_, "r1", store::RoomRoles{.owner = kMe});
  struct Row {
    const char* name;
    std::string content;
    std::string want;
  };
  const Row rows[] = {
      {"not JSON", "{not json", "store: the waiting message w7 is damaged: malformed message: "},
      {"breaks a field rule", R"({"v":1,"kind":"room","id":"m1","name":""})",
       "store: the waiting message w7 is damaged: invalid message: "},
      {"written by a newer program", kNewer, "store: the waiting message w7 needs a newer nolvane"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto refs = outbox_content_with_files(store_, "w7", row.content);
    ASSERT_FALSE(refs);
    EXPECT_EQ(refs.error().kind(), store::StoreError::Kind::Db);
    EXPECT_TRUE(refs.error().message().starts_with(row.want)) << refs.error().message();
    auto change = recheck_waiting_room_change(store_, "r1", "w7", row.content);
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error(), refs.error());
  }
}

TEST_F(WaitingChecksTest, ChangeMarkOfOtherKindsAndNewNames) {
  make_room(store_, "r1", store::RoomRoles{.owner = kOther});
  name_room("r1", "Plans", std::string("for May"));
  make_room(store_, "unnamed", store::RoomRoles{.owner = kOther});
  struct Row {
    const char* name;
    std::string room;
    std::optional<std::string> content;
    bool want;
  };
  // This device holds no role in either room: only a real change is marked.
  const Row rows[] = {
      {"no content", "r1", std::nullopt, false},
      {"a post", "r1", post_with({}), false},
      {"a reaction", "r1", kReact, false},
      {"a new name", "r1", room_change("Trips", std::string("for May")), true},
      {"a new description", "r1", room_change("Plans", std::string("for June")), true},
      {"the description dropped", "r1", room_change("Plans", std::nullopt), true},
      {"the same name and description", "r1", room_change("Plans", std::string("for May")), false},
      {"a room without a stored name", "unnamed", room_change("Plans", std::nullopt), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto change = recheck_waiting_room_change(store_, row.room, "w1", row.content);
    ASSERT_TRUE(change) << change.error().message();
    EXPECT_EQ(*change, row.want);
  }
}

TEST_F(WaitingChecksTest, RestatedNameIsMarkedForRoleHoldersInTheGroup) {
  struct Row {
    const char* name;
    store::RoomRoles roles;
    bool want;
  };
  const Row rows[] = {
      {"owner", {.owner = kMe}, true},
      {"admin", {.owner = kOther, .admins = {kMe}}, true},
      {"member only", {.owner = kOther, .admins = {person_id('c')}}, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string room = "room" + std::to_string(n++);
    make_room(store_, room, row.roles);
    name_room(room, "Plans", std::nullopt);
    auto change = recheck_waiting_room_change(store_, room, "w1", room_change("Plans", std::nullopt));
    ASSERT_TRUE(change) << change.error().message();
    EXPECT_EQ(*change, row.want);
  }
}

TEST_F(WaitingChecksTest, RestatedNameOfAnOwnerWithoutADeviceInTheGroup) {
  // The group holds only kMe's device; once this store speaks for another
  // person named owner, that owner has no device left in the room.
  const std::string third = person_id('d');
  make_room(store_, "r1", store::RoomRoles{.owner = third});
  name_room("r1", "Plans", std::nullopt);
  ASSERT_TRUE(store_.connection().execute("UPDATE own_identity SET identity = ?1", {third + "/desk"}));
  auto change = recheck_waiting_room_change(store_, "r1", "w1", room_change("Plans", std::nullopt));
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_FALSE(*change);

  // A restated name in a room whose group is not stored cannot be judged.
  name_room("lost", "Plans", std::nullopt);
  auto lost = recheck_waiting_room_change(store_, "lost", "w1", room_change("Plans", std::nullopt));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "store: the room's MLS group 6c6f7374 is not in this store");
}

}  // namespace
}  // namespace nolvane::core::outbox
