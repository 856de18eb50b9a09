// The rules every step of the plain data export shares: its one error, the
// UTC date and time texts, the file-name rule that keeps every name inside
// the export folder, and the JSON file writer. No state, no threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/json.h"

namespace nolvane::core::exporting {

// Where the export stopped (a fixed lower-case phrase, at times with a
// name in it) and the text underneath: a store error's, the system's, or a
// fixed sentence of the export.
struct ExportError {
  std::string step;
  std::string cause;

  // "{step}: {cause}".
  std::string text() const { return step + ": " + cause; }
  bool operator==(const ExportError&) const = default;
};

// "YYYY-MM-DD" of the UTC day of `ms` (floor division: -1 is 1969-12-31),
// proleptic Gregorian, the year at least four digits.
std::string export_date_text(std::int64_t ms);
// "YYYY-MM-DD hh:mm:ss UTC", milliseconds dropped.
std::string format_export_time(std::int64_t ms);

// A name that is safe as one path component: every character other than
// A-Z, a-z, 0-9, " ", "-", "." and "_" becomes one "_"; an empty text
// becomes `fallback`; a leading "." becomes "_"; then at most `longest`
// characters. Never holds a separator, never "." or "..".
std::string export_file_name(std::string_view text, std::string_view fallback, std::size_t longest);

// A test's way to fail one write: asked with the path inside the export
// folder ("rooms/{stem}.md") before a transcript is written; a text fails
// that write with it.
using WriteSeam = std::function<std::optional<std::string>(std::string_view inside)>;

// The text with every character export_file_name does not keep as "_"
// (only step 1 of the rule).
std::string export_safe_chars(std::string_view text);

// Writes `value` to folder/name as json::write_pretty with sorted keys,
// replacing a file there. Fails with the step "writing {name}".
[[nodiscard]] expected<void, ExportError> write_export_json(const std::filesystem::path& folder,
                                                            std::string_view name, const json::Value& value);

// Whether any entry is at `path`, a dangling link included; a failed
// look-up counts as none.
bool export_entry_exists(const std::filesystem::path& path);

// Writes `text` to `path` in one piece, creating or replacing the file (a
// link is not followed); the system's text on failure.
[[nodiscard]] expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                           std::string_view text);

}  // namespace nolvane::core::exporting
