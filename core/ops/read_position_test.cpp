// The places a room can hand over, and whether an asked file is wanted,
// over a real store.
#include "core/ops/read_position.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/files/keep_times.h"
#include "core/ops/asked_files.h"
#include "core/rooms/test_rooms.h"
#include "core/store/settings.h"
#include "core/store/sync_position.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using Range = std::pair<std::uint64_t, std::uint64_t>;

// Ranges here are half open: the first number is in, the second is not. Asking for 5 to 20 with a
// skipped range {8, 10} gives 5 to 8, so 7 is the last place handed over. The nearest bound wins:
// with next at 30 the asked end of 20 stays, with next at 15 it drops to 15.
TEST(RoomReadPosition, NarrowsToWhatWasReadWithoutAGap) {
  struct Row {
    const char* name;
    // Also half open, so {3, 6} covers 3, 4 and 5. That is why first 5 gives the empty range 5 to
    // 5, while first 6 reads on to 15.
    std::vector<Range> gaps;
    std::optional<std::uint64_t> next;  // none: the room has no read position
    std::uint64_t first, end;
    std::optional<Range> result;  // else the error below
    std::string error;
  };
  const Row rows[] = {
      {"first inside a skipped range: empty at first", {{3, 6}, {8, 10}}, 15, 5, 20, Range{5, 5}, ""},
      {"cut at the next skipped range", {{8, 10}}, 15, 5, 20, Range{5, 8}, ""},
      {"cut at the next place to read", {}, 15, 5, 20, Range{5, 15}, ""},
      {"a range ending at first does not hold it", {{3, 6}}, 15, 6, 20, Range{6, 15}, ""},
      {"ranges before first change nothing", {{1, 2}}, 30, 5, 20, Range{5, 20}, ""},
      // Nothing can be handed over from inside a skipped range, so the read position is not needed.
      {"inside a range of a room without a read position", {{0, 10}}, std::nullopt, 5, 20, Range{5, 5}, ""},
      {"a room without a read position",
       {},
       std::nullopt,
       5,
       20,
       std::nullopt,
       "store: no read position for room r: a room gets one when it is created or joined"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    store::Store store = open_store(dir, "a", person_id('a') + "/desk");
    // Leaving the position unset is the case under test, so a row with none skips this step
    // instead of storing a zero.
    if (row.next) {
      ASSERT_TRUE(store::set_next_seq(store, "r", *row.next));
    }
    for (const auto& [from, to] : row.gaps) ASSERT_TRUE(store::add_gap(store, "r", from, to, 1));
    auto range = room_read_position(store, "r", row.first, row.end);
    // A row without a result expects a failure, and then the whole error text must match. An empty
    // range such as {5, 5} is a success, not an error.
    if (row.result) {
      ASSERT_TRUE(range) << range.error().to_string();
      EXPECT_EQ(*range, *row.result);
    } else {
      ASSERT_FALSE(range);
      EXPECT_EQ(range.error().to_string(), row.error);
    }
  }
}

// The answer is a plain bool, so a rule that cannot be read has no error to show and must end in
// yes or no. The rows pair rules that disagree, so the answer tells which of them was used.
TEST(KeepRuleForAskedFile, ReadsTheRoomsRuleFirstAndNeverFails) {
  using files::FileKind;
  using files::KeepTime;
  struct Row {
    const char* name;
    // Writes the row's settings into its fresh store before the question is asked.
    std::function<void(store::Store&)> rules;
    const char* room;
    const char* mime;
    bool wanted;
  };
  // The helpers return closures that run later, inside the loop, so they capture by copy: the
  // arguments are gone by then. A failed ASSERT_TRUE leaves just the closure; the row still goes
  // on to its own check.
  auto computer = [](FileKind kind, KeepTime time) {
    return [=](store::Store& s) { ASSERT_TRUE(files::set_keep_time(s, kind, time)); };
  };
  // Runs a, then b, on the same store. In these rows the two write different settings, so neither
  // undoes the other.
  auto both = [](std::function<void(store::Store&)> a, std::function<void(store::Store&)> b) {
    return [=](store::Store& s) {
      a(s);
      b(s);
    };
  };
  auto in_room = [](FileKind kind, KeepTime time) {
    return [=](store::Store& s) { ASSERT_TRUE(files::set_room_keep_time(s, "r", kind, time)); };
  };
  // Writes the text "weekly" straight under the key, past set_keep_time, so that the stored value
  // is one that does not read as a keep time. The rows use it for this computer's key and for the
  // key of room r.
  auto damaged = [](const char* key) {
    return [=](store::Store& s) { ASSERT_TRUE(store::put_local_setting(s, key, json::Value("weekly"))); };
  };
  const Row rows[] = {
      {"neither rule set", [](store::Store&) {}, "r", "text/plain", false},
      {"the room's 0 days wins over forever here",
       both(in_room(FileKind::Other, KeepTime::Days0), computer(FileKind::Other, KeepTime::Forever)), "r",
       "text/plain", false},
      {"the room's forever wins over 0 days here",
       both(in_room(FileKind::Other, KeepTime::Forever), computer(FileKind::Other, KeepTime::Days0)), "r",
       "text/plain", true},
      {"this computer's rule when the room has none", computer(FileKind::Other, KeepTime::Days7), "r",
       "text/plain", true},
      // keep_rule_for_file fails here; the asked file answers from the room's rule.
      {"a damaged computer rule with a room rule",
       both(damaged("files.keep.files"), in_room(FileKind::Other, KeepTime::Days30)), "r", "text/plain",
       true},
      {"a damaged computer rule alone", damaged("files.keep.files"), "r", "text/plain", false},
      {"a damaged room rule counts as not set",
       both(damaged("files.keep.room.r.files"), computer(FileKind::Other, KeepTime::Days90)), "r",
       "text/plain", true},
      {"a room id that cannot name a rule counts as not set", computer(FileKind::Other, KeepTime::Forever),
       "no room!", "text/plain", true},
      {"image/png follows the photo rules",
       both(computer(FileKind::Photo, KeepTime::Forever), computer(FileKind::Other, KeepTime::Days0)), "r",
       "image/png", true},
      {"a type in capitals follows the file rules",
       both(computer(FileKind::Photo, KeepTime::Forever), computer(FileKind::Other, KeepTime::Days0)), "r",
       "IMAGE/PNG", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    store::Store store = open_store(dir, "a", person_id('a') + "/desk");
    row.rules(store);
    // For example, 0 days in the room and forever on this computer gives false, and the two
    // swapped give true.
    EXPECT_EQ(keep_rule_for_asked_file(store, row.room, row.mime), row.wanted);
  }
}

}  // namespace
}  // namespace nolvane::core::net
