/*
 * Compares whole reports with expected text, then drives them to the byte limit, where errors go
 * first and the note after. The limit tests measure the fixed lines with `report_text` itself, so
 * they stay exact if the wording changes.
 */
#include "app/errors/fault_report.h"

#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"

namespace nolvane::app {
namespace {

FaultReportFacts facts() {
  FaultReportFacts f;
  f.system_name = "linux";
  f.processor = "x86_64";
  f.server = "https://relay.example";
  f.connection = "connected";
  f.rooms = 3;
  f.private_chats = 1;
  f.own_device_count = 2;
  f.agents = 1;
  return f;
}

// Must match the values set in `facts()`, line for line.
const std::string kHead =
    "nolvane 0.1.0\nSystem: linux x86_64\nServer: https://relay.example\nProtocol: 1\nConnection: connected\n"
    "Rooms: 3, private chats: 1, my devices: 2, my agents on this computer: 1\nLast errors:\n";

TEST(FaultReport, Layout) {
  struct Row {
    const char* name;
    FaultReportFacts facts;
    std::string text;
  };
  FaultReportFacts plain = facts();
  FaultReportFacts empty_note = facts();
  empty_note.note = "";
  FaultReportFacts with_errors = facts();
  // 86399999 is the last millisecond of the first day, so it shows as 23:59. The line break inside
  // the text is printed as it is.
  with_errors.kept_errors = {{86'399'999, "late\nsecond line"}, {0, "at zero"}};
  with_errors.note = "clicking send";
  FaultReportFacts unknown_devices = facts();
  unknown_devices.own_device_count.reset();
  std::string unknown_head = kHead;
  // 13 is the length of "my devices: 2".
  unknown_head.replace(unknown_head.find("my devices: 2"), 13, "my devices: unknown");
  const Row rows[] = {
      {"no errors, no note", plain, kHead + "What I was doing:\n"},
      {"empty note gives an empty line", empty_note, kHead + "What I was doing:\n\n"},
      {"errors and note", with_errors,
       kHead + "1970-01-01 23:59 UTC late\nsecond line\n1970-01-01 00:00 UTC at zero\nWhat I was "
               "doing:\nclicking "
               "send\n"},
      {"my devices: unknown", unknown_devices, unknown_head + "What I was doing:\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(write_fault_report(row.facts), row.text);
  }
}

TEST(FaultReport, KeptErrorTimes) {
  struct Row {
    std::int64_t at;
    const char* text;
  };
  // -1 checks that times before 1970 round down to the earlier day, and the last row a leap day in
  // a year divisible by 400.
  const Row rows[] = {
      {0, "1970-01-01 00:00 UTC"},
      {1'700'006'399'999, "2023-11-14 23:59 UTC"},  // 23:59:59.999 stays in minute 59
      {-1, "1969-12-31 23:59 UTC"},
      {951'782'400'000, "2000-02-29 00:00 UTC"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at);
    EXPECT_EQ(kept_error_time_text(row.at), row.text);
  }
}

TEST(FaultReport, TwentyFullErrorsAndAShortNoteFit) {
  FaultReportFacts f = facts();
  // Each error takes 522 bytes: 20 for the time, a space, 500 of text and a line end. Twenty make
  // 10440, well within the limit.
  for (int k = 0; k < 20; ++k) f.kept_errors.push_back({k, std::string(500, 'x')});
  f.note = "short";
  const std::string text = write_fault_report(f);
  EXPECT_LE(text.size(), kFaultReportMaxBytes);
  EXPECT_EQ(text, report_text(f, 20, f.note));
}

TEST(FaultReport, ErrorsGiveWayOldestFirstThenTheNoteIsCut) {
  FaultReportFacts f = facts();
  for (int k = 0; k < 20; ++k) f.kept_errors.push_back({20 - k, "error " + std::to_string(k)});
  // The fixed lines and the note's line end take 204 bytes, so 19900 more do not fit even without
  // errors. The note is cut to 19796 one-byte characters, which fills the limit exactly.
  f.note = std::string(19'900, 'n');
  const std::string text = write_fault_report(f);
  EXPECT_EQ(text.size(), kFaultReportMaxBytes);
  EXPECT_EQ(text.find("error "), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(text));

  // A note that fits only without the oldest errors keeps the newer ones.
  f.note = std::string(kFaultReportMaxBytes - report_text(f, 3, std::string()).size(), 'n');
  const std::string three = write_fault_report(f);
  EXPECT_EQ(three, report_text(f, 3, f.note));
}

TEST(FaultReport, ACutInsideACharacterFallsBeforeIt) {
  FaultReportFacts f = facts();
  const std::size_t room = kFaultReportMaxBytes - report_text(f, 0, std::string()).size();
  for (std::size_t shift = 0; shift < 4; ++shift) {
    // With shift 0 or 3 the cut falls between characters and the report is full. With 1 or 2 it
    // falls inside the first "✓", which is dropped, leaving the report 1 or 2 bytes short.
    SCOPED_TRACE(shift);
    // "✓" is 3 bytes; move it across the cut.
    f.note = std::string(room - shift, 'n') + "✓✓";
    const std::string text = write_fault_report(f);
    EXPECT_LE(text.size(), kFaultReportMaxBytes);
    EXPECT_GE(text.size(), kFaultReportMaxBytes - 2);
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_EQ(cut_report_note(f, *f.note).size() + report_text(f, 0, std::string()).size(), text.size());
  }
}

TEST(FaultReport, HeadTooLongForAnyNote) {
  FaultReportFacts f = facts();
  // The server line alone passes the limit, so no room is left for a note. The report then stays
  // over the limit, with an empty note line and no error.
  f.server = std::string(kFaultReportMaxBytes, 's');
  f.note = "note";
  EXPECT_EQ(cut_report_note(f, "note"), "");
  EXPECT_EQ(write_fault_report(f), report_text(f, 0, std::string()));
}

}  // namespace
}  // namespace nolvane::app
