/*
 * Turns milliseconds since 1970 into UTC date and time texts, reduces any text to characters fit
 * for a file name, and writes whole files. Both date texts go through floor_days and
 * civil_from_days, which use integers alone, so no time zone plays a part. write_export_json
 * builds on write_whole_file and wraps its error text in an ExportError naming the file.
 */
#include "core/export/rules.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/bytes.h"
#include "base/unicode.h"
#include "core/files/streams.h"

namespace nolvane::core::exporting {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// civil_from_days).
Civil civil_from_days(std::int64_t days) {
  // Moves day 0 to 0000-03-01, so a leap day is the last day of its counted year. Day 0 of 1970
  // becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
  days += 719'468;
  // Rounds down for negative days too, which keeps doe within 0 to 146096; a negative value would
  // wrap in the unsigned cast.
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(days - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year counted from March, so they belong to the next calendar
  // year.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::int64_t floor_days(std::int64_t ms) {
  std::int64_t days = ms / kDayMs;
  // Division truncates toward zero: -1 / kDayMs is 0 with remainder -1, and the step down gives
  // day -1.
  if (ms % kDayMs < 0) --days;
  return days;
}

std::string date_of_days(std::int64_t days) {
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// Spelled-out ranges keep the locale out of it, and since each kept character is ASCII, the cast
// to char in export_safe_chars loses nothing.
bool kept_as_is(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string export_date_text(std::int64_t ms) { return date_of_days(floor_days(ms)); }

std::string format_export_time(std::int64_t ms) {
  const std::int64_t days = floor_days(ms);
  // Never negative, because the day was rounded down: -1 ms leaves 86399999, which prints as
  // 23:59:59.
  const std::int64_t rest = ms - days * kDayMs;
  return fmt::format("{} {:02}:{:02}:{:02} UTC", date_of_days(days), rest / 3'600'000, rest / 60'000 % 60,
                     rest / 1'000 % 60);
}

std::string export_safe_chars(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An ill-formed sequence counts as one character, as any other kept out.
    const std::optional<char32_t> c = next_utf8(text, pos);
    out += c && kept_as_is(*c) ? static_cast<char>(*c) : '_';
  }
  return out;
}

std::string export_file_name(std::string_view text, std::string_view fallback, std::size_t longest) {
  std::string out = export_safe_chars(text);
  // The fallback is not passed through export_safe_chars, so callers must give one made of kept
  // characters. It must not be empty either, as front() below needs a character.
  if (out.empty()) out = fallback;
  if (out.front() == '.') out.front() = '_';
  if (out.size() > longest) out.resize(longest);
  return out;
}

bool export_entry_exists(const std::filesystem::path& path) {
  struct stat st{};
  // lstat looks at the link itself; stat would follow it and miss a dangling one.
  return ::lstat(path.c_str(), &st) == 0;
}

expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  auto sink = files::FileSink::create(path);
  if (!sink) return unexpected(sink.error());
  NV_TRY_VOID(sink->write(BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  // The result of close is passed on, so an error that shows only at closing still fails the
  // write.
  return sink->close();
}

expected<void, ExportError> write_export_json(const std::filesystem::path& folder, std::string_view name,
                                              const json::Value& value) {
  auto written = write_whole_file(folder / name, json::write_pretty(value, json::KeyOrder::sorted));
  if (!written) return unexpected(ExportError{"writing " + std::string(name), written.error()});
  return {};
}

}  // namespace nolvane::core::exporting
