// Reading a room for the repair entry of a stuck place, against a small
// in-test relay that serves the pages each case scripts.
#include "core/sync/repair_read.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/net/fixtures/scripted_relay.h"
#include "core/net/store_adapter.h"
#include "core/ops/test_support.h"
#include "core/rooms/test_rooms.h"
#include "core/store/test_support.h"

namespace nolvane::core::net {
namespace {

using namespace scripted;
using rooms::testing::make_room;
using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using testing::kRoom;

// Without a second argument the repair field is left out altogether instead of being written as
// null. With one it goes inside the same object: entry(7, 4) is the entry at place 7 whose mark is
// "repair":{"at":4}.
std::string entry(std::uint64_t seq, std::optional<std::uint64_t> repairs = std::nullopt) {
  std::string text = R"({"seq":)" + std::to_string(seq) + R"(,"at":1,"from":")" + person_id('b') +
                     R"(/laptop-b1","bytes":"AQID")";
  if (repairs) text += R"(,"repair":{"at":)" + std::to_string(*repairs) + "}";
  return text + "}";
}
// The result is only the tail of an answer, an "ok" member with no outer braces; the relay script
// below puts the type and request id in front and closes the object. An empty list gives
// "entries":[], which the empty-page case needs.
std::string page(const std::vector<std::string>& entries, bool more) {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"("ok":{"entries":[)" + list + R"(],"more":)" + (more ? "true" : "false") + "}";
}
// Has the same shape as a page() result, so it can stand in a case's pages, but its "ok" carries
// "away" in place of entries and more.
constexpr std::string_view kAway =
    R"("ok":{"away":{"missedFrom":3,"keptFrom":9,"keptFromEpoch":"4","keptFromGroup":"ab"}})";

struct Case {
  const char* name;
  std::uint64_t from;
  std::uint64_t target;
  // The answer to a read from each place; a place not listed is refused.
  std::map<std::uint64_t, std::string> pages;
  std::vector<std::uint64_t> want_places;  // the entries returned, by place
  // Compared in failing cases too, so a case also fails when the search reads once too often or
  // goes on after it should have stopped.
  std::vector<std::uint64_t> want_reads;   // the `from` of each read sent
  std::string want_error;                  // empty for success
};

TEST(ReadRoomForRepair, StopsAtTheRepairEntryOrTheEndAndRefusesJumps) {
  // In the two-page case, places 5 and 6 come with more true, so the next read asks for 7;
  // entry(8, 4) there names target 4, and the search ends although more is true again, leaving
  // reads of 5 and 7 only.
  const Case cases[] = {
      {"the first page holds the repair: the page is kept whole, nothing more is read",
       5,
       4,
       {{5, page({entry(5), entry(6), entry(7, 4), entry(8)}, true)}},
       {5, 6, 7, 8},
       {5},
       ""},
      {"no repair and more false ends the search without one",
       5,
       7,
       {{5, page({entry(5), entry(6)}, false)}},
       {5, 6},
       {5},
       ""},
      {"the second page is read from one past the first page's last entry",
       5,
       4,
       {{5, page({entry(5), entry(6)}, true)}, {7, page({entry(7), entry(8, 4)}, true)}},
       {5, 6, 7, 8},
       {5, 7},
       ""},
      {"a repair entry for another place does not stop the search",
       5,
       4,
       {{5, page({entry(5, 3)}, true)}, {6, page({entry(6)}, false)}},
       {5, 6},
       {5, 6},
       ""},
      {"a place the relay no longer keeps gives what came before, not a failure",
       3,
       7,
       {{3, std::string(kAway)}},
       {},
       {3},
       ""},
      {"an empty page ends the search", 5, 7, {{5, page({}, true)}}, {}, {5}, ""},
      // A failure on the third page drops the first two.
      {"a refused third page fails the whole read",
       1,
       9,
       {{1, page({entry(1)}, true)}, {2, page({entry(2)}, true)}},
       {},
       {1, 2, 3},
       "the server refused: no such room"},
      // A relay naming a far place must not make the caller walk every place up to it.
      {"a page whose places jump ends the read",
       5,
       7,
       {{5, page({entry(5), entry(6), entry(4000000000)}, true)}},
       {},
       {5},
       "the server sent something unexpected: the room skipped from place 7 to 4000000000; ask again from 7"},
      {"a first entry past the asked place is a jump too",
       5,
       7,
       {{5, page({entry(6)}, false)}},
       {},
       {5},
       "the server sent something unexpected: the room skipped from place 5 to 6; ask again from 5"},
      {"a page without more is malformed",
       5,
       7,
       {{5, R"("ok":{"entries":[]})"}},
       {},
       {5},
       "the server sent something unexpected: a read answer has no more"},
  };
  // Each case builds its own directory, store, relay and client, so nothing carries over. A failed
  // ASSERT returns from the whole test, and the cases after it do not run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    store::Store store = open_store(dir, "a", person_id('a') + "/laptop-a1b2c3");
    make_room(store, kRoom, store::RoomRoles{.owner = person_id('a')});
    std::vector<std::uint64_t> reads;
    // The script and the final checks share reads, so both take this mutex. Both are declared
    // before the relay because the script captures them by reference and they must outlive it.
    std::mutex mutex;
    FakeRelay::Script script;
    // Both fields are dereferenced unchecked, so a request that reaches the script must carry an
    // unsigned id and from.
    script.on_request = [&](const json::Value& request) -> std::vector<Reply> {
      const std::string id = std::to_string(*request.find("id")->if_unsigned());
      const std::uint64_t from = *request.find("from")->if_unsigned();
      {
        std::lock_guard lock(mutex);
        reads.push_back(from);
      }
      auto found = c.pages.find(from);
      const std::string rest = found != c.pages.end() ? found->second : R"("err":"no such room")";
      // The request's own id is echoed back. For id 3 and an unlisted place the text is
      // {"t":"re","id":3,"err":"no such room"}.
      return {text(R"({"t":"re","id":)" + id + "," + rest + "}")};
    };
    FakeRelay relay(std::move(script));
    // The store moves into the client here, which is why the last check reaches it through
    // store_of and not through the local variable.
    auto client = RelayClient::create(client_store_of(std::move(store)), relay.address());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->connect());

    auto got = read_room_for_repair(*client, kRoom, c.from, c.target);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      std::vector<std::uint64_t> places;
      for (const RoomEntry& e : *got) places.push_back(e.seq);
      // An empty want_places in a successful case means an empty result, as for the away answer;
      // in failing cases it is not compared.
      EXPECT_EQ(places, c.want_places);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.want_error);
    }
    // Declared last in the loop body, this lock is released before the client and relay are
    // destroyed.
    std::lock_guard lock(mutex);
    EXPECT_EQ(reads, c.want_reads);
    // Nothing is stored while searching: no passed-over place is written down.
    EXPECT_EQ(
        store::testing::count((*store_of(*client, "test"))->connection(), "SELECT count(*) FROM unreadable"),
        0);
  }
}

}  // namespace
}  // namespace nolvane::core::net
