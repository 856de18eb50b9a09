// The profile folder and its settings file "app.json": the few values known
// before any store is open (`server`, `trayNoticeShown`,
// `restoreUnfinished`, `clearUnfinished`). Nothing is cached: each accessor reads the file.
//
// Every change in the process goes through one mutex as read, change one
// key, write; the new text goes to a temporary file in the same folder
// (created exclusively, mode 0600) that is then renamed over "app.json". A
// write cut short therefore leaves the old file readable, and two writers
// never lose each other's key. A file that cannot be read blocks every write
// with its read error: nothing is overwritten silently. Folders this file
// makes get mode 0700. Errors are the finished English texts; paths in them
// are shown as written by the system, causes are the system's or the JSON
// reader's texts. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/json.h"

namespace nolvane::app {

// The folder start-up resolved for this application's data, unchanged.
std::filesystem::path profile_folder(std::filesystem::path data_folder);

// The profile's folder of agent runs, each in a private "run-..." folder.
std::filesystem::path agent_runs_folder(const std::filesystem::path& profile);

// Makes `folder` and every missing parent with mode 0700. Fails with "the
// app's data folder {} could not be made: {}".
[[nodiscard]] expected<void, std::string> make_data_folder(const std::filesystem::path& folder);

// The settings object; an empty one when "app.json" does not exist.
[[nodiscard]] expected<json::Value, std::string> read_app_settings(const std::filesystem::path& profile);
// Replaces the whole file: two-space indent, keys in byte order, no final
// newline.
[[nodiscard]] expected<void, std::string> write_app_settings(const std::filesystem::path& profile,
                                                             const json::Value& settings);

// `server`, trimmed of white space; none when absent or null.
[[nodiscard]] expected<std::optional<std::string>, std::string> read_server_setting(
    const std::filesystem::path& profile);
// Stores the address as given; the set-server command checks it.
[[nodiscard]] expected<void, std::string> set_server_setting(const std::filesystem::path& profile,
                                                             std::string_view address);
[[nodiscard]] expected<bool, std::string> read_app_setting_tray_notice(const std::filesystem::path& profile);
[[nodiscard]] expected<void, std::string> write_app_setting_tray_notice(const std::filesystem::path& profile);
[[nodiscard]] expected<bool, std::string> set_restore_unfinished_read(const std::filesystem::path& profile);
// On writes `true`; off removes the key.
[[nodiscard]] expected<void, std::string> set_restore_unfinished(const std::filesystem::path& profile,
                                                                 bool on);
// "clearUnfinished": a clear of this computer's copy has begun and not yet
// ended; on and off as for restoreUnfinished.
[[nodiscard]] expected<bool, std::string> clear_unfinished_read(const std::filesystem::path& profile);
[[nodiscard]] expected<void, std::string> set_clear_unfinished(const std::filesystem::path& profile, bool on);

// The system's text for an errno value, as the causes in these errors read.
std::string errno_text(int error);

namespace detail {
// Called after the new text is in the temporary file and before the rename;
// tests end the process there. Empty by default.
void set_settings_write_fault_hook(void (*hook)());
}  // namespace detail

}  // namespace nolvane::app
