// The plain data export: a new folder inside the chosen one, built as
// "{name}.partial" and renamed to "nolvane-data-{UTC date}" (then "-2" to
// "-99") only once every step has passed; any failure removes it, so a
// folder with a final name is always complete and the chosen folder gains
// at most that one entry. It holds restore/history.jsonl (what a restore
// reads, without the account key), the transcripts, the file copies,
// people.json, settings.json and README.txt.
//
// Blocking file work on the caller's task with the store the caller holds;
// no threads, no locks of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/export/copies.h"
#include "core/export/rules.h"
#include "core/store/store.h"

namespace nolvane::core::exporting {

struct ExportSummary {
  std::filesystem::path folder;  // the finished export folder
  std::vector<FailedFile> files_failed;
  std::uint64_t rooms = 0;
  std::uint64_t messages = 0;
  std::uint64_t files_copied = 0;
  std::uint64_t files_missing = 0;
};

// What tests may change; the program passes none.
struct ExportOptions {
  WriteSeam fail_write;
};

// Exports into `chosen` (which must exist; it is never created). `device`
// names the computer in the README, `now` (ms since 1970) gives the name's
// day and the README's time.
[[nodiscard]] expected<ExportSummary, ExportError> export_to_folder(const store::Store& store,
                                                                    const std::filesystem::path& chosen,
                                                                    std::string_view device, std::int64_t now,
                                                                    const ExportOptions& options = {});

// Fills the working folder, in order: history, transcripts, files,
// people.json, settings.json, README.txt. `finished` is the path the
// summary names.
[[nodiscard]] expected<ExportSummary, ExportError> write_export_folder(
    const store::Store& store, const std::filesystem::path& working, std::string_view device,
    std::int64_t now, std::string_view person, const std::filesystem::path& finished,
    const ExportOptions& options = {});

// README.txt in `working`, written in one piece.
[[nodiscard]] expected<void, ExportError> write_export_readme(
    const std::filesystem::path& working, std::string_view device, std::int64_t now,
    const std::vector<MissingFile>& missing, const std::vector<FailedFile>& failed,
    const std::vector<std::string>& settings_left_out);

// The README's text, as write_export_readme writes it.
std::string export_readme_text(std::string_view device, std::int64_t now,
                               const std::vector<MissingFile>& missing, const std::vector<FailedFile>& failed,
                               const std::vector<std::string>& settings_left_out);

}  // namespace nolvane::core::exporting
