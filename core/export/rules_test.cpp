/*
 * Checks the export's text rules for dates, file names, JSON layout, mention links, room stems and
 * shared settings. Most tests walk a table of inputs and wanted results, with SCOPED_TRACE telling
 * which row failed. Files are written only inside a temporary folder. The room stem checks carry
 * one set of taken stems from call to call, so there the order of the calls is part of what is
 * tested.
 */
#include "core/export/rules.h"

#include <gtest/gtest.h>

#include <clocale>
#include <set>
#include <string>

#include "core/export/people_settings.h"
#include "core/export/test_export.h"
#include "core/export/transcripts.h"
#include "core/store/test_support.h"

namespace nolvane::core::exporting {
namespace {

using testing::k20260307;
using testing::kDay;

TEST(ExportRules, DatesAndTimesAreUtcDaysByFloorDivision) {
  struct Row {
    const char* name;
    std::int64_t ms;
    const char* date;
    const char* time;
  };
  // The leap day row counts 10957 days to 2000-01-01 (30 years of 365 days and 7 leap days), then
  // 31 for January and 28 more to reach 29 February. The March row adds 9 hours, 5 minutes and 999
  // ms, and the 999 ms must vanish from the text rather than round up.
  const Row rows[] = {
      {"the first instant", 0, "1970-01-01", "1970-01-01 00:00:00 UTC"},
      {"one second", 1'000, "1970-01-01", "1970-01-01 00:00:01 UTC"},
      {"the day's last millisecond", kDay - 1, "1970-01-01", "1970-01-01 23:59:59 UTC"},
      // Floor, not truncation: a time before 1970 falls on the earlier day.
      {"one millisecond before 1970", -1, "1969-12-31", "1969-12-31 23:59:59 UTC"},
      {"a day before 1970", -kDay, "1969-12-31", "1969-12-31 00:00:00 UTC"},
      {"a leap day", 11'016 * kDay, "2000-02-29", "2000-02-29 00:00:00 UTC"},
      {"March 2026", k20260307 + 9 * 3'600'000 + 5 * 60'000 + 999, "2026-03-07", "2026-03-07 09:05:00 UTC"},
      {"just before midnight", k20260307 + kDay - 1, "2026-03-07", "2026-03-07 23:59:59 UTC"},
      {"midnight", k20260307 + kDay, "2026-03-08", "2026-03-08 00:00:00 UTC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(export_date_text(row.ms), row.date);
    EXPECT_EQ(format_export_time(row.ms), row.time);
  }
}

TEST(ExportRules, FileNamesKeepOnlySafeCharacters) {
  struct Row {
    const char* name;
    std::string text;
    const char* fallback;
    std::size_t longest;
    std::string want;
  };
  // In "..." only the first dot is replaced, which is enough to keep the name from being "." or
  // "..". The literal with the byte 0xff is split in two because a "b" right after it would be
  // read as another hex digit of the escape.
  const Row rows[] = {
      // Each non-ASCII character is one "_", whatever its length in bytes.
      {"accents and a slash", "Caf\u00e9/\u00dc 2024", "room", 60, "Caf___ 2024"},
      {"empty", "", "file", 100, "file"},
      {"three dots", "...", "file", 100, "_.."},
      {"a leading dot", ".profile", "file", 100, "_profile"},
      {"two dots", "..x", "room", 60, "_.x"},
      {"a tab", "a\tb", "file", 100, "a_b"},
      {"separators", "a/b\\c:d", "file", 100, "a_b_c_d"},
      {"an emoji", "hi \U0001F600", "file", 100, "hi _"},
      {"a byte that is not UTF-8",
       "a\xff"
       "b",
       "file", 100, "a_b"},
      {"70 letters", std::string(70, 'x'), "room", 60, std::string(60, 'x')},
      {"70 accented letters",
       [] {
         // Each pass adds one character of two bytes, 140 bytes in all. Cutting to 60 bytes before
         // replacing would leave 30 underscores, so the wanted 60 shows that the replacing comes
         // first.
         std::string s;
         for (int i = 0; i < 70; ++i) s += "\u00e9";
         return s;
       }(),
       "room", 60, std::string(60, '_')},
      {"case, spaces and a trailing dot stay", "Big Plan. ", "file", 100, "Big Plan. "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = export_file_name(row.text, row.fallback, row.longest);
    EXPECT_EQ(got, row.want);
    // Asked of each row apart from its wanted text, so a row added with a wrong expectation still
    // cannot let a separator through.
    EXPECT_EQ(got.find('/'), std::string::npos);
  }
}

TEST(ExportRules, JsonFilesArePrettySortedAndEndWithALineFeed) {
  store::testing::TempDir dir;
  // Keys are set out of order, "b" before "a" and "z" before "m" before "e", so the expected text
  // holds only if the writer sorts them at both levels. Array items must keep their order.
  json::Value nested = json::Object{};
  nested.set("b", 1);
  nested.set("a", json::Array{json::Value("x\u00e9"), json::Value()});
  json::Value top = json::Object{};
  top.set("z", json::Object{});
  top.set("m", std::move(nested));
  top.set("e", json::Array{});
  const std::pair<json::Value, std::string> rows[] = {
      {json::Object{}, "{}\n"},
      {json::Array{}, "[]\n"},
      {top,
       "{\n  \"e\": [],\n  \"m\": {\n    \"a\": [\n      \"x\u00e9\",\n      null\n    ],\n    \"b\": 1\n  "
       "},\n"
       "  \"z\": {}\n}\n"},
  };
  // Each row writes the same file name, so the second and third also check that an existing file
  // is replaced.
  for (const auto& [value, want] : rows) {
    SCOPED_TRACE(want);
    ASSERT_TRUE(write_export_json(dir.path(), "x.json", value));
    EXPECT_EQ(to_string(store::testing::file_bytes(dir.path() / "x.json")), want);
  }
  // A folder that is not there: the step names the file.
  auto failed = write_export_json(dir.path() / "nowhere", "people.json", json::Array{});
  // Has to stop the test here, since error() may be read only when the call failed.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "writing people.json: No such file or directory");
}

TEST(ExportRules, MentionLinksBecomePlain) {
  // A link needs a label without "]", at least one digit and the closing ")"; a text that misses
  // one of these stays exactly as it was. The last row ends right after "[@", where a scan must
  // not run past the end.
  const std::pair<std::string, std::string> rows[] = {
      {"Hi [@abc](mention:0)!", "Hi @abc!"},
      {"[@abc](mention:12) and [@d e](mention:3)", "@abc and @d e"},
      // No digits, a "]" in the label, no closing ")": as written.
      {"[@abc](mention:)", "[@abc](mention:)"},
      {"[@ab]c](mention:3)", "[@ab]c](mention:3)"},
      {"[@abc](mention:4", "[@abc](mention:4"},
      {"[@abc](mention:4x)", "[@abc](mention:4x)"},
      // The first "[@" fails, the second still becomes plain.
      {"[@x] and [@y](mention:1)", "[@x] and @y"},
      {"no mentions\nat all", "no mentions\nat all"},
      {"", ""},
      {"[@", "[@"},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(plain_mentions(text), want);
  }
}

// LC_ALL for a test's length; the old one is put back at its end.
class ScopedLocale {
 public:
  // With a null name setlocale only reports the current locale. The text it points to may be
  // overwritten by the next call, so it is copied into old_ before the body sets the new one.
  explicit ScopedLocale(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) {
    // setlocale returns null and changes nothing when the locale is not installed; set() lets the
    // test notice that.
    set_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  // A copy would put the old locale back when it is destroyed, perhaps while the first object is
  // still in use.
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  ~ScopedLocale() { std::setlocale(LC_ALL, old_.c_str()); }
  bool set() const { return set_; }

 private:
  std::string old_;
  bool set_ = false;
};

// Under a Turkish locale the C library lowers "I" to itself (its lower case
// is the dotless i): which settings leave the computer and which stems are
// taken must not follow the locale the program runs in.
TEST(ExportRules, CaseRulesDoNotFollowTheLocale) {
  // The locale holds for the whole process, so this object has to live until the last check of the
  // test.
  const ScopedLocale turkish("tr_TR.UTF-8");
  // scripts/setup makes the locale; without it the test proves nothing.
  ASSERT_TRUE(turkish.set()) << "the tr_TR.UTF-8 locale is missing: run scripts/setup";
  // The capital "I" is the point: left unlowered, the name would not contain "session", and the
  // allowed prefix "profile." would let it through.
  EXPECT_FALSE(setting_is_shared("profile.SESSIONLIST"));
  std::set<std::string> taken;
  EXPECT_EQ(unique_room_stem("items", "r1", taken), "items-r1");
  // Without regard to case this is the stem taken just above, so it gets "-2". Were the "I" of
  // "ITEMS" not lowered, the two would look different and no number would be added.
  EXPECT_EQ(unique_room_stem("ITEMS", "R1", taken), "ITEMS-R1-2");
}

TEST(ExportRules, RoomStemsAreSafeAndUniqueWithoutRegardToCase) {
  // Shared by all rows: the last two differ from the first only in case and get "-2" and "-3"
  // because it came before them.
  std::set<std::string> taken;
  struct Row {
    const char* name;
    std::string title;
    std::string room;
    std::string want;
  };
  // The title is cut to 60 characters before the id is added, so the id survives a long title. The
  // id "../a" becomes ".._a" with its first dot kept, since that dot does not begin the stem.
  const Row rows[] = {
      {"a separator", "Team/Planning", "0a1b", "Team_Planning-0a1b"},
      {"no name: the id is the title", "c2d3", "c2d3", "c2d3-c2d3"},
      {"80 letters cut to 60", std::string(80, 'L'), "e4", std::string(60, 'L') + "-e4"},
      {"a room id with a separator", "x", "../a", "x-.._a"},
      {"differs only in case", "TEAM_planning", "0A1B", "TEAM_planning-0A1B-2"},
      {"and once more", "team_planning", "0a1B", "team_planning-0a1B-3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(unique_room_stem(row.title, row.room, taken), row.want);
  }
}

TEST(ExportRules, OnlyAllowedSettingsAreShared) {
  // The rows that begin with an allowed prefix and still expect false show that the refused words
  // win. "files.keep.room" and "agentX" fail because the prefixes include their closing dot.
  const std::pair<const char*, bool> rows[] = {
      {"backup.folder", false},
      {"backup.key", false},
      {"Backup.Key", false},
      {"profile.sessionList", false},  // "session" once lowercased
      {"agent.apiKey", false},         // "key" once lowercased
      {"notify.secretWord", false},
      {"agentX", false},        // no allowed form
      {"Profile.name", false},  // case counts in the allowed forms
      {"files.keep.room", false},
      {"profile.name", true},
      {"notify", true},
      {"notify.room.r1", true},
      {"providers", true},
      {"neverMention", true},
      {"files.keep.files", true},
      {"files.keep.photos", true},
      {"files.keep.room.r1.photos", true},
      {"agent.x", true},
  };
  for (const auto& [name, shared] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(setting_is_shared(name), shared);
  }
}

}  // namespace
}  // namespace nolvane::core::exporting
