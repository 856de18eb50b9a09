/*
 * Checks the room commands without a relay. Three tests call the plain helpers directly: cleaning
 * up a description, picking one person's identities and building the first role record. The
 * fixture then runs commands through the shell harness, on an opened store and a client that never
 * connects, and compares exact error texts. Row counts and the list of events at the end show that
 * the refused commands left nothing behind.
 */
#include "app/commands/room_commands.h"

#include <gtest/gtest.h>

#include "app/testing/shell_harness.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/store/new_room.h"
#include "core/store/outbox.h"
#include "core/store/record_adapters.h"
#include "core/store/rooms.h"

namespace nolvane::app::commands {
namespace {

using testing::object_of;
namespace store_ns = core::store;

// Made-up person ids of 32 equal letters. A full identity adds a slash and a device, as in
// kRoomsMe + "/desk".
const std::string kRoomsMe(32, 'a');
const std::string kRoomsBo(32, 'b');

std::string room_text_repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RoomDescriptionArgument, TrimsJoinsLineEndsAndChecksTheRule) {
  // `error` decides which branch a row takes, so a row expecting a refusal leaves `sent` at none
  // and it is not compared.
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> sent;  // none: no description
    std::string error;                // empty: accepted
  };
  const std::string lone_cr =
      "invalid message: description: may not hold control characters other than line breaks";
  // In the first row the outer space and tab are trimmed and three CRLF pairs shrink to line
  // feeds, the empty line between them staying. The second row holds an ideographic space, so
  // trimming has to know Unicode white space. The 500 two-byte characters pass only if the limit
  // counts characters and not bytes.
  const Row rows[] = {
      {"Windows line ends become line feeds", " two\r\nlines\r\n\r\nhere \t", "two\nlines\n\nhere", ""},
      {"white space alone clears it", " \t\r\n\u3000 ", std::nullopt, ""},
      {"empty clears it", "", std::nullopt, ""},
      {"500 characters of several bytes pass", room_text_repeated("\u00e9", 500),
       room_text_repeated("\u00e9", 500), ""},
      {"501 characters", room_text_repeated("\u00e9", 501), std::nullopt,
       "invalid message: description: must be at most 500 characters"},
      // A carriage return that no line feed follows is a control character.
      {"a lone carriage return inside", "one\rtwo", std::nullopt, lone_cr},
      {"a carriage return before another one", "one\r\r\ntwo", std::nullopt, lone_cr},
      {"a tab inside", "one\ttwo", std::nullopt, lone_cr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = description_argument(row.text);
    if (row.error.empty()) {
      // ASSERT ends the whole test at a row with the wrong kind of outcome, since reading the
      // missing value would be invalid; a mere difference in text lets the next rows run.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, row.sent);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.error);
    }
  }
}

TEST(RoomRemovalList, TakesEveryDeviceAndAgentOfThePersonInByteOrder) {
  const std::string bo = kRoomsBo;
  const std::string longer = kRoomsBo + "b";  // starts like Bo's id, but another account
  const std::vector<std::string> members = {
      bo + "/phone-1", kRoomsMe + "/desk-1", longer + "/laptop-1", bo + "/agent.0123456789ab.phone-1",
      bo + "/desk-2",
  };
  // Five identities go in and three come out. "/phone-1" stood first and ends last, because the
  // byte after the slash decides: 'a' of the agent, then 'd', then 'p'.
  EXPECT_EQ(identities_of_person(members, bo),
            (std::vector<std::string>{bo + "/agent.0123456789ab.phone-1", bo + "/desk-2", bo + "/phone-1"}));
  // A person with no identity in the room gives an empty list, not an error.
  EXPECT_TRUE(identities_of_person(members, std::string(32, 'c')).empty());
}

TEST(RoomOpeningRecord, OpensTheChainWithTheOwnerAndTheDefaultSettings) {
  const core::records::RoleRecord record = opening_role_record("r1", kRoomsMe, 1'760'000'000'000);
  // Written to text and parsed back, so the test also shows that the parser accepts the record,
  // not only that the fields were filled in.
  auto read = core::records::RoleRecord::parse(record.to_text());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->n, 0u);
  EXPECT_EQ(read->prev, "");
  EXPECT_EQ(read->by, kRoomsMe);
  // The form is a variant; a null pointer here would mean the record was read back as another kind
  // than an ordinary room.
  const auto* roles = std::get_if<core::records::RoleRecord::Ordinary>(&read->form);
  ASSERT_NE(roles, nullptr);
  EXPECT_EQ(roles->owner, kRoomsMe);
  EXPECT_TRUE(roles->admins.empty());
  EXPECT_EQ(roles->settings, proto::RoleSettings{});
}

// A device whose store is open and whose connection counts as up, behind a
// client that never connected: a command that reached the relay would fail
// with "not connected", so each refusal below was made on this computer.
class RoomCommandsLocal : public ::testing::Test {
 protected:
  // Creating the client does not connect it, so the flag is set by hand.
  void SetUp() override {
    store_ns::Store store = core::rooms::testing::open_store(dir_, "desk", kRoomsMe + "/desk");
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)),
                                                 "http://127.0.0.1:9", {});
    ASSERT_TRUE(client);
    CoreLock state = lock_app_state(core());
    // The client owns the store from here on, and the state owns the client, which is why store()
    // below goes through the device.
    state->device.emplace(std::move(*client));
    state->connection_up = true;
  }

  SharedCore& core() { return *shell_.state->core(); }
  // Dereferences without a check, so it relies on SetUp having filled `device`. It does not take
  // the state lock; the test uses it before and after its commands.
  store_ns::Store& store() { return **core::net::store_of(*core().state.device, "test"); }

  // One id serves for both id arguments. Without a name the room has roles but no stored name,
  // which is the case kNoNameYet answers. A failed ASSERT in this helper leaves only the helper,
  // not the test that called it.
  void room(std::string_view id, const store_ns::RoomRoles& roles, std::optional<std::string> name) {
    ASSERT_TRUE(store_ns::insert_new_room(store(), id, id, roles));
    if (name) {
      ASSERT_TRUE(store_ns::StoreRoomNames(store()).put_room_name(id, *name, std::nullopt));
    }
  }

  // The table name is joined into the SQL because a bound parameter cannot stand for a table.
  std::int64_t rows_in(std::string_view table) {
    return core::rooms::testing::count_rows(store(), "SELECT count(*) FROM " + std::string(table));
  }

  // A harness that gives no answer becomes an ordinary error text, so the row fails on the
  // comparison instead of reading an empty result.
  CommandResult call(std::string_view name, const json::Value& args) {
    auto answer = shell_.call(name, args);
    if (!answer) return unexpected(std::string("no answer"));
    return std::move(*answer);
  }

  // Declared before the harness so that it is destroyed after it: the directory outlasts the
  // harness using the store inside it.
  core::store::testing::TempDir dir_;
  testing::ShellHarness shell_;
};

TEST_F(RoomCommandsLocal, RefusalsBeforeAnyRequestChangeNothing) {
  // Three kinds of roles: this person owns the room, Bo owns it, or there are two admins and no
  // owner, which is what makes a private chat.
  store_ns::RoomRoles mine{.owner = kRoomsMe};
  store_ns::RoomRoles theirs{.owner = kRoomsBo};
  store_ns::RoomRoles pair{.admins = {kRoomsMe, kRoomsBo}};
  room("owned", mine, "Garden");
  room("unnamed", mine, std::nullopt);
  room("member", theirs, "Shed");
  room("chat", pair, std::nullopt);
  room("gone", mine, "Attic");
  // The person owns "gone", so the refusal to rename it comes from the leave mark and not from the
  // roles.
  ASSERT_TRUE(store_ns::mark_room_left(store(), "gone", 1));

  // One over the limit of 100. Each of these characters takes four bytes in UTF-8 and two units in
  // UTF-16, so a count in either would be far above 101.
  const std::string too_long = room_text_repeated("\U0001F33F", 101);
  struct Row {
    const char* name;
    const char* command;
    json::Value args;
    std::string error;
  };
  // The lead of a text shows which check spoke. "refused: " comes from a store refusal, "the
  // server refused: " from NetError::refused, even where this device made the decision itself, and
  // a bare rule text from a check made before the lock.
  const Row rows[] = {
      {"create: white space only", "create_room", object_of({{"name", " \t\u00a0 "}}),
       "the room name is empty"},
      // The name rule comes after the connection and store guards, as a store refusal.
      {"create: a tab inside", "create_room", object_of({{"name", " Big\tGarden\t"}}),
       "the room could not be created: refused: invalid message: name: may not hold control characters"},
      {"create: 101 characters", "create_room", object_of({{"name", too_long}}),
       "the room could not be created: refused: invalid message: name: must be at most 100 characters"},
      {"rename: room empty", "rename_room", object_of({{"room", "  "}, {"name", "Garden"}}),
       "the room is empty"},
      {"rename: name empty", "rename_room", object_of({{"room", "owned"}, {"name", "\t "}}),
       "the room's name is empty"},
      {"rename: a tab inside", "rename_room", object_of({{"room", "owned"}, {"name", "Big\tGarden"}}),
       "invalid message: name: may not hold control characters"},
      // Characters outside the Basic Multilingual Plane count one each.
      {"rename: 101 characters", "rename_room", object_of({{"room", "owned"}, {"name", too_long}}),
       "invalid message: name: must be at most 100 characters"},
      {"rename: a member", "rename_room", object_of({{"room", "member"}, {"name", "Barn"}}),
       std::string(kOnlyRolesRename)},
      {"rename: a private chat", "rename_room", object_of({{"room", "chat"}, {"name", "Us"}}),
       std::string(kOnlyRolesRename)},
      {"rename: a left room", "rename_room", object_of({{"room", "gone"}, {"name", "Loft"}}),
       std::string(kOnlyRolesRename)},
      {"rename: roles not held", "rename_room", object_of({{"room", "nowhere"}, {"name", "Loft"}}),
       std::string(kOnlyRolesRename)},
      {"describe: room empty", "set_room_description", object_of({{"room", " "}, {"description", "x"}}),
       "the room is empty"},
      {"describe: a lone carriage return", "set_room_description",
       object_of({{"room", "owned"}, {"description", "a\rb"}}),
       "invalid message: description: may not hold control characters other than line breaks"},
      {"describe: a member", "set_room_description", object_of({{"room", "member"}, {"description", "x"}}),
       std::string(kOnlyRolesDescribe)},
      {"describe: a private chat", "set_room_description",
       object_of({{"room", "chat"}, {"description", "x"}}), std::string(kOnlyRolesDescribe)},
      {"describe: no name stored yet", "set_room_description",
       object_of({{"room", "unnamed"}, {"description", "x"}}), std::string(kNoNameYet)},
      {"delete: room empty", "delete_room", object_of({{"room", "\t"}}), "the room is empty"},
      {"delete: a private chat", "delete_room", object_of({{"room", "chat"}}),
       "the room could not be deleted: the server refused: a private chat has no owner or admins"},
      {"leave: room empty", "leave_room", object_of({{"room", " "}}), "the room is empty"},
      {"remove: room empty", "remove_member", object_of({{"room", " "}, {"member", "bo.123"}}),
       "the room is empty"},
      {"remove: member empty", "remove_member", object_of({{"room", "owned"}, {"member", " \t"}}),
       "the member is empty"},
      {"remove: nobody of that name", "remove_member", object_of({{"room", "owned"}, {"member", "bo.123"}}),
       "no member is named bo.123"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A failure clears the flag for a client that never connected.
    lock_app_state(core())->connection_up = true;
    auto result = call(row.command, row.args);
    // A command that wrongly succeeds stops the test here, before its missing error is read.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
  }
  // The counts match the setup: five rooms inserted and one marked as left. The refused creates
  // added no room, nothing was queued, and the refused delete marked nothing.
  EXPECT_EQ(rows_in("outbox"), 0);
  EXPECT_EQ(rows_in("rooms"), 5);
  EXPECT_EQ(rows_in("deleted_rooms"), 0);
  EXPECT_EQ(rows_in("left_rooms"), 1);
  // The event belongs to success alone, so not one of the refusals may have emitted it.
  EXPECT_TRUE(shell_.events.payloads("changed").empty());
}

}  // namespace
}  // namespace nolvane::app::commands
