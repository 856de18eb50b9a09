// The fault report: a short plain text of the program's version, the
// system, the relay, the connection, a few counts, the kept errors and the
// user's note, kept within 20000 bytes. Pure; nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors/kept_errors.h"

namespace nolvane::app {

inline constexpr std::size_t kFaultReportMaxBytes = 20000;
inline constexpr std::string_view kReportVersionLine = "nolvane 0.1.0";

// What a report says, gathered under the CoreState lock (report_facts.h).
// The kept errors and the connection text are scrubbed and redacted
// already; the note is the user's, unchanged.
struct FaultReportFacts {
  std::optional<std::uint64_t> own_device_count;  // absent: "unknown"
  std::string system_name;
  std::string processor;
  std::optional<std::string> system_detail;  // never set on this system; not printed
  std::string server;
  std::uint32_t protocol = 1;
  std::string connection;
  std::uint64_t rooms = 0;
  std::uint64_t private_chats = 0;
  std::uint64_t agents = 0;
  std::vector<KeptError> kept_errors;  // newest first
  std::optional<std::string> note;
};

// "YYYY-MM-DD HH:MM UTC" of a time in ms since 1970 (proleptic Gregorian,
// floor division, so times before 1970 fall on earlier days).
std::string kept_error_time_text(std::int64_t at);

// The report with the first `errors` kept errors and the note, if any.
std::string report_text(const FaultReportFacts& facts, std::size_t errors,
                        const std::optional<std::string>& note);

// The longest start of `note`, ending at a character boundary, that keeps
// the report without kept errors within 20000 bytes.
std::string cut_report_note(const FaultReportFacts& facts, std::string_view note);

// The report within 20000 bytes: kept errors give way oldest first, then the
// note is cut. Over the limit only when the lines without them are.
std::string write_fault_report(const FaultReportFacts& facts);

}  // namespace nolvane::app
