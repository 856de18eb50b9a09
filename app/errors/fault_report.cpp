/*
 * Builds the report's text and fits it to the byte limit. `report_text` lays out the lines for a
 * chosen number of errors and a note; `write_fault_report` calls it with fewer and fewer errors
 * until the text fits, and at last with a note shortened by `cut_report_note`.
 */
#include "app/errors/fault_report.h"

#include <fmt/format.h>

namespace nolvane::app {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Days since 1970-01-01 to a civil date (H. Hinnant's algorithm).
struct Date {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Counts from 0000-03-01 in eras of 400 years (146097 days). Years start in March, so the leap day
// comes last. For z = 0: era 4, day 135080 of it, year 369, day 306, month index 10, giving
// 1970-01-01 once January moves to the next year.
Date civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string kept_error_time_text(std::int64_t at) {
  std::int64_t days = at / kMsPerDay;
  std::int64_t ms = at % kMsPerDay;
  // Division truncates toward zero: -1 gives day 0 and -1 ms, corrected to day -1 and 86399999 ms,
  // which is 1969-12-31 23:59.
  if (ms < 0) {
    ms += kMsPerDay;
    --days;
  }
  const Date date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", date.year, date.month, date.day, ms / 3'600'000,
                     ms % 3'600'000 / 60'000);
}

std::string report_text(const FaultReportFacts& facts, std::size_t errors,
                        const std::optional<std::string>& note) {
  std::string out;
  out += kReportVersionLine;
  out += '\n';
  out += fmt::format("System: {} {}\n", facts.system_name, facts.processor);
  out += fmt::format("Server: {}\n", facts.server);
  out += fmt::format("Protocol: {}\n", facts.protocol);
  out += fmt::format("Connection: {}\n", facts.connection);
  out +=
      fmt::format("Rooms: {}, private chats: {}, my devices: {}, my agents on this computer: {}\n",
                  facts.rooms, facts.private_chats,
                  facts.own_device_count ? std::to_string(*facts.own_device_count) : std::string("unknown"),
                  facts.agents);
  out += "Last errors:\n";
  for (std::size_t k = 0; k < errors && k < facts.kept_errors.size(); ++k) {
    const KeptError& e = facts.kept_errors[k];
    out += kept_error_time_text(e.at);
    out += ' ';
    out += e.text;
    out += '\n';
  }
  out += "What I was doing:\n";
  if (note) {
    out += *note;
    out += '\n';
  }
  return out;
}

std::string cut_report_note(const FaultReportFacts& facts, std::string_view note) {
  // Measured with an empty note, so the line end after the note is counted.
  const std::size_t base = report_text(facts, 0, std::string()).size();
  if (base >= kFaultReportMaxBytes) return {};
  const std::size_t room = kFaultReportMaxBytes - base;
  if (note.size() <= room) return std::string(note);
  // The byte at the cut must start a character, so no character is split.
  for (std::size_t i = room; i >= 1; --i) {
    if (!is_continuation(note[i])) return std::string(note.substr(0, i));
  }
  return {};
}

std::string write_fault_report(const FaultReportFacts& facts) {
  for (std::size_t n = facts.kept_errors.size();; --n) {
    std::string text = report_text(facts, n, facts.note);
    if (text.size() <= kFaultReportMaxBytes) return text;
    // `n` is unsigned, so the loop must end before 0 is decremented.
    if (n == 0) break;
  }
  if (!facts.note) return report_text(facts, 0, std::nullopt);
  return report_text(facts, 0, cut_report_note(facts, *facts.note));
}

}  // namespace nolvane::app
