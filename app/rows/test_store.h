// Test helper for the row builders: a store on the MLS double, filled through
// the store's own writers (raw rows only where no writer exists).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "core/records/message.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/new_room.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/record_adapters.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/test_support.h"

namespace nolvane::app::rows::testing {

// People are 32 equal letters, a different letter for each. Tests add a device part such as
// "/laptop" or "/pad" where a full identity is needed.
inline const std::string kMe(32, 'a');
inline const std::string kBo(32, 'b');
inline const std::string kCy(32, 'c');
inline const std::string kDi(32, 'd');

// The helpers return void because gtest's ASSERT macros demand it. A failed ASSERT leaves only the
// helper, not the test that called it, so the test is marked as failed but runs on.
class RowsStoreTest : public core::store::testing::FakeStoreTest {
 public:
  // Public, so that the lambdas of test tables can reach them.
  core::store::Store& store() { return *store_; }

  void identity(std::string_view identity) {
    auto done = core::store::set_identity(*store_, identity);
    ASSERT_TRUE(done) << done.error().message();
  }
  // A room with roles (std::nullopt: none stored) and its group's members.
  void room(std::string_view id, std::optional<core::store::RoomRoles> roles,
            std::vector<std::string> members = {}) {
    // insert_new_room needs roles, so a room without them is written as a raw row.
    if (roles) {
      auto done = core::store::insert_new_room(*store_, id, id, *roles);
      ASSERT_TRUE(done) << done.error().message();
    } else {
      // ?1 is used twice, which makes the id the value of the name column as well.
      run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", {id});
    }
    // Assigning by key means that a second call for the same id replaces the group's members.
    mls_->groups[to_bytes(id)] = core::store::MlsGroupView{std::move(members), true};
  }
  // Without a description std::nullopt is passed on, not an empty text.
  void name(std::string_view room, std::string_view name, std::optional<std::string> description = {}) {
    core::store::StoreRoomNames names(*store_);
    auto done = names.put_room_name(room, name, description);
    ASSERT_TRUE(done);
  }
  // Tests usually care about the author and the time, so the text has a default; pass it when the
  // search has to find something.
  void message(std::string_view room, std::string_view id, std::string_view author, std::int64_t sent_at,
               bool deleted = false, std::string_view text = "hello") {
    core::store::StoredMessage m;
    m.id = id;
    m.room = room;
    m.author = author;
    m.sent_at = sent_at;
    m.text = text;
    m.deleted = deleted;
    auto done = core::store::insert_message(*store_, m);
    ASSERT_TRUE(done) << done.error().message();
  }
  void person(std::string_view person, std::optional<std::string> nickname) {
    // The third argument is 32 bytes of the person's first letter, so kBo gets 32 times 'b' and
    // differs from kCy. The check for an empty person avoids reading person[0] where there is
    // none.
    auto done =
        core::store::remember_person(*store_, person, Bytes(32, person.empty() ? 0 : person[0]), nickname);
    ASSERT_TRUE(done) << done.error().message();
  }
  void profile(std::string_view room, std::string_view person, std::string_view name) {
    auto done = core::store::put_profile(*store_, room, person, name, 1, "{}", "00");
    ASSERT_TRUE(done) << done.error().message();
  }
  // Runs raw SQL for states the writers cannot produce, such as damaged roles or a dropped table.
  // The statement is put in the failure text.
  void run(std::string_view sql, core::store::Params params = {}) {
    auto done = conn().execute(sql, std::move(params));
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  // A room with an owner; the tests count on is_private() being false for it.
  static core::store::RoomRoles owned_by(std::string owner, std::vector<std::string> admins = {}) {
    core::store::RoomRoles roles;
    roles.owner = std::move(owner);
    roles.admins = std::move(admins);
    return roles;
  }
  // No owner and exactly two admins; the tests count on is_private() being true for this shape and
  // on the peer being the other admin.
  static core::store::RoomRoles private_chat(std::string a, std::string b) {
    core::store::RoomRoles roles;
    roles.admins = {std::move(a), std::move(b)};
    return roles;
  }
};

}  // namespace nolvane::app::rows::testing
