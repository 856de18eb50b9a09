// Changing a room's roles against a small in-test relay that answers
// "setRoles" as each case scripts: only the exact "roles changed" refusal is
// retried, once, on the head the read brought; a gone room is settled.
#include "core/ops/roles_ops.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/net/fixtures/scripted_relay.h"
#include "core/net/store_adapter.h"
#include "core/ops/test_support.h"
#include "core/rooms/test_rooms.h"
#include "core/store/account_key.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/role_chain.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"

namespace nolvane::core::net {
namespace {

using namespace scripted;
using rooms::testing::make_room;
using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using testing::kRoom;

// A room whose verified chain holds the opening record of this store's person.
store::Store store_with_chain(const TempDir& dir) {
  // The person in the opened identity, the owner of the room and the signer of the opening record
  // are all the same, so this store may extend the chain itself.
  store::Store store = open_store(dir, "a", person_id('a') + "/laptop-a1b2c3");
  make_room(store, kRoom, store::RoomRoles{.owner = person_id('a')});
  auto pair = store::parse_account_key(store::account_key_pair(store).value()).value();
  // Remembers the public half of the store's own key under that person, the key that belongs to
  // the signature made below.
  EXPECT_TRUE(store::remember_person(store, person_id('a'), pair.public_key, std::nullopt));
  records::RoleRecord opening;
  opening.room = std::string(kRoom);
  // The owner is set, and admins and settings stay empty, so suspicious_off seen later can only
  // come from the test's edit.
  opening.form = records::RoleRecord::Ordinary{person_id('a'), {}, {}};
  opening.by = person_id('a');
  opening.at = rooms::testing::now_ms();
  auto signed_record = store::sign_role_record(store, opening).value();
  EXPECT_TRUE(store::add_role_records(store, kRoom, {signed_record}, 1));
  return store;
}

struct RolesCase {
  const char* name;
  // Each entry is the bare JSON member that the script places after the id in its reply, such as
  // "ok":{}.
  std::vector<std::string> answers;  // what each "setRoles" gets, in order
  // Serves as the expected number of edits as well, since each record sent is built by one run of
  // the edit.
  int want_sets;
  std::string want_error;  // empty for success
  bool want_deleted = false;
};

TEST(ChangeRoomRoles, RetriesOnlyTheExactRolesChangedRefusalAndOnlyOnce) {
  // Spelled out instead of taken from kRolesChanged, so changing that constant makes the retry
  // cases fail.
  const std::string changed = R"("err":"the room's roles changed; try again")";
  const RolesCase cases[] = {
      {"accepted at once", {R"("ok":{})"}, 1, ""},
      {"refused as changed, then accepted", {changed, R"("ok":{})"}, 2, ""},
      {"refused as changed twice: the second refusal ends it",
       {changed, changed},
       2,
       "the server refused: the room's roles changed; try again"},
      // Any difference in the text is another refusal.
      {"a trailing full stop",
       {R"("err":"the room's roles changed; try again.")"},
       1,
       "the server refused: the room's roles changed; try again."},
      {"another case",
       {R"("err":"The room's roles changed; try again")"},
       1,
       "the server refused: The room's roles changed; try again"},
      {"the refused word alone counts as the text",
       {R"("refused":"the room's roles changed; try again")", R"("ok":{})"},
       2,
       ""},
      {"a deleted room is settled and still refused",
       {R"("err":"this room was deleted by its owner")"},
       1,
       "the server refused: this room was deleted by its owner",
       true},
  };
  for (const RolesCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    store::Store store = store_with_chain(dir);
    // Taken before the store moves into the client, as the head that the sent records are compared
    // with.
    const auto head = store::verify_room_roles(store, kRoom).value();
    ASSERT_TRUE(head);
    std::mutex mutex;
    std::vector<std::string> records;
    FakeRelay::Script script;
    script.on_request = [&](const json::Value& request) -> std::vector<Reply> {
      // The reply must carry the request's own id, or the client could not match the two.
      const std::string id = std::to_string(*request.find("id")->if_unsigned());
      const std::string op = *request.find("t")->if_string();
      std::string rest = R"("ok":{})";
      if (op == "setRoles") {
        std::lock_guard lock(mutex);
        records.push_back(*request.find("record")->find("record")->if_string());
        // The record is counted first, so the first request takes answers[0] and the second
        // answers[1]. A request beyond the list gets "too many", which is not the text that is
        // retried, so a surplus retry shows up as a wrong count and not as an endless loop.
        rest = records.size() <= c.answers.size() ? c.answers[records.size() - 1] : R"("err":"too many")";
      } else if (op == "read") {
        // The read brings no entries, so the room step succeeds but the head stays where it was,
        // also between the two tries.
        rest = R"("ok":{"entries":[],"more":false})";
      }
      return {text(R"({"t":"re","id":)" + id + "," + rest + "}")};
    };
    FakeRelay relay(std::move(script));
    // The client owns the store from here on; the end of the test reaches it again through
    // store_of.
    auto client = RelayClient::create(client_store_of(std::move(store)), relay.address());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->connect());

    int edits = 0;
    auto done = change_room_roles(*client, kRoom, [&](records::RoleRecord::Ordinary& roles) {
      // Counts the runs of the edit, to show that the retry rebuilds the record and does not
      // resend the first one.
      ++edits;
      roles.settings.suspicious_off = true;
    });
    if (c.want_error.empty()) {
      EXPECT_TRUE(done) << done.error().to_string();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().to_string(), c.want_error);
    }
    // The script's callback fills records under this mutex, so the checks take it too.
    std::lock_guard lock(mutex);
    ASSERT_EQ(static_cast<int>(records.size()), c.want_sets);
    EXPECT_EQ(edits, c.want_sets);
    for (const std::string& text : records) {
      const auto record = records::RoleRecord::parse(text).value();
      // Holds for a retried record as well: the scripted read left the head unchanged, so both
      // tries number themselves one above it and name the same hash.
      EXPECT_EQ(record.n, head->parsed.n + 1);
      EXPECT_EQ(record.prev, head->hash);
      EXPECT_EQ(record.by, person_id('a'));
      EXPECT_TRUE(std::get<records::RoleRecord::Ordinary>(record.form).settings.suspicious_off);
    }
    // The first star unwraps the expected, the second follows the store pointer.
    store::Store& kept = **store_of(*client, "test");
    EXPECT_EQ(store::is_room_deleted(kept, kRoom).value(), c.want_deleted);
  }
}

TEST(ChangeRoomRoles, AStoreWithoutAChainOrIdentityIsRefusedBeforeAnyRequest) {
  TempDir dir;
  store::Store store = open_store(dir, "a", person_id('a') + "/laptop-a1b2c3");
  // Gives the room an owner but no signed record. The private chat check therefore passes, and the
  // call stops in prepare_role_change, where the missing head is found.
  make_room(store, kRoom, store::RoomRoles{.owner = person_id('a')});
  FakeRelay relay(FakeRelay::Script{});
  auto client = RelayClient::create(client_store_of(std::move(store)), relay.address());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->connect());
  auto done = change_room_roles(*client, kRoom, [](records::RoleRecord::Ordinary&) {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(),
            "the server sent something unexpected: room r1 holds no signed role record yet; read it before "
            "changing its roles");
  // The chain is checked before setRoles is sent, so the relay has seen no request at all.
  EXPECT_TRUE(relay.seen().requests.empty());
}

}  // namespace
}  // namespace nolvane::core::net
