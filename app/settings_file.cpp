/*
 * Keeps the app's settings as one JSON object in app.json inside the profile folder, and makes
 * that folder when needed. The public functions take one process-wide mutex, then use
 * read_unlocked and write_unlocked, which expect it to be held. Setters go through
 * change_settings, which reads, changes and writes back under a single lock, so keys they don't
 * touch survive. A write goes to a temporary file first and is put in place last. Failures come
 * back as text that names the file or folder.
 */
#include "app/settings_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/file_text.h"
#include "base/unicode.h"
#include "core/store/store.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;

// A function-local static is made on first use, so it is ready even for a caller that runs during
// static initialisation. The mutex orders threads of this process only, not other processes.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

// Called by write_unlocked between finishing the temporary file and putting it in place; null
// means no call.
std::atomic<void (*)()> write_fault_hook{nullptr};

std::string shown(const fs::path& path) { return core::store::display_path(path); }

fs::path settings_path(const fs::path& profile) { return profile / "app.json"; }

// The caller holds settings_mutex. The result is an object on success, which the setters build on.
expected<json::Value, std::string> read_unlocked(const fs::path& profile) {
  const fs::path path = settings_path(profile);
  const auto text = read_file_text(path.string());
  if (!text) {
    // A missing file means that nothing has been set yet, so it reads as an empty object. Other
    // read errors are reported, since treating them as empty would let the next setter overwrite
    // the existing settings.
    if (text.error() == ENOENT) return json::Value(json::Object{});
    return unexpected(fmt::format("the app's settings file {} could not be read: {}", shown(path),
                                  errno_text(text.error())));
  }
  auto value = json::parse(*text);
  if (!value)
    return unexpected(fmt::format("the app's settings file {} is not JSON: {}", shown(path), value.error()));
  if (value->if_object() == nullptr)
    return unexpected(fmt::format("the app's settings file {} is not a JSON object", shown(path)));
  return std::move(*value);
}

// The caller holds settings_mutex. `settings` has to be an object, because read_unlocked refuses
// any other JSON value.
expected<void, std::string> write_unlocked(const fs::path& profile, const json::Value& settings) {
  NV_TRY_VOID(make_data_folder(profile));
  std::string text = json::write_pretty(settings, json::KeyOrder::sorted);
  // Drops one line break at the end, so the file ends with the closing brace.
  if (!text.empty() && text.back() == '\n') text.pop_back();

  const fs::path path = settings_path(profile);
  auto failed = [&](int error) {
    return unexpected(
        fmt::format("the app's settings file {} could not be written: {}", shown(path), errno_text(error)));
  };
  // Owner-only, as the file holds the app's settings.
  TemporaryFile temp;
  // app.json itself is not named until put_in_place, so a failure in any earlier step leaves the
  // previous settings as they were.
  if (const int error = temp.create(profile, "app.json.")) return failed(error);
  if (const int error = write_all(temp.fd(), text)) return failed(error);
  if (const int error = temp.finish(0600)) return failed(error);
  if (auto hook = write_fault_hook.load()) hook();
  if (const int error = temp.put_in_place(path)) return failed(error);
  return {};
}

// One read-change-write under the process's settings mutex.
template <typename Change>
expected<void, std::string> change_settings(const fs::path& profile, Change change) {
  // Held across both the read and the write; otherwise two setters could start from the same state
  // and the later write would lose the earlier change. std::mutex cannot be locked twice by one
  // thread, so `change` must not call the locking functions of this file.
  std::lock_guard lock(settings_mutex());
  NV_TRY(json::Value settings, read_unlocked(profile));
  change(settings);
  return write_unlocked(profile, settings);
}

// A missing key and a null both read as false. Another type, such as the text "true", is an error
// and not a guess.
expected<bool, std::string> read_flag(const fs::path& profile, std::string_view key) {
  NV_TRY(json::Value settings, read_app_settings(profile));
  const json::Value* value = settings.find(key);
  if (value == nullptr || value->is_null()) return false;
  if (auto flag = value->if_bool()) return *flag;
  return unexpected(fmt::format("the app's settings file {} holds a {} that is not true or false",
                                shown(settings_path(profile)), key));
}

void remove_member(json::Value& object, std::string_view key) {
  if (auto* members = object.if_object()) {
    // Erases each member with this key, so a repeated key leaves no second copy behind. A value
    // that is not an object is left alone.
    std::erase_if(*members, [&](const json::Member& m) { return m.key == key; });
  }
}

// On writes `true`; off removes the key.
expected<void, std::string> set_flag(const fs::path& profile, std::string_view key, bool on) {
  return change_settings(profile, [&](json::Value& s) {
    if (on) {
      s.set(key, true);
    } else {
      // Removing the key is enough for off, because read_flag takes a missing key as false.
      remove_member(s, key);
    }
  });
}

}  // namespace

// Uses the generic category, whose values are the POSIX errno numbers.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

fs::path profile_folder(fs::path data_folder) { return data_folder; }

fs::path agent_runs_folder(const fs::path& profile) { return profile / "agent-runs"; }

expected<void, std::string> make_data_folder(const fs::path& folder) {
  std::error_code ec;
  // The error code overload keeps fs::is_directory from throwing; a folder that can't be examined
  // counts as not there and is tried below.
  if (fs::is_directory(folder, ec)) return {};
  auto failed = [&](int error) {
    return unexpected(
        fmt::format("the app's data folder {} could not be made: {}", shown(folder), errno_text(error)));
  };
  // Parents first, each made private; folders already there are left as they are.
  fs::path built;
  // For "/a/b" `built` goes through "/", "/a" and "/a/b"; the root is skipped, as it cannot be
  // made.
  for (const fs::path& part : folder) {
    built /= part;
    if (built == built.root_path() || fs::is_directory(built, ec)) continue;
    // EEXIST is let through because another process may have made the folder since the check. It
    // also occurs when a plain file has that name, which the check after the loop catches as
    // ENOTDIR.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
  }
  if (!fs::is_directory(folder, ec)) return failed(ENOTDIR);
  return {};
}

expected<json::Value, std::string> read_app_settings(const fs::path& profile) {
  std::lock_guard lock(settings_mutex());
  return read_unlocked(profile);
}

expected<void, std::string> write_app_settings(const fs::path& profile, const json::Value& settings) {
  // Replaces the whole file without reading it first, so keys missing from `settings` are lost. To
  // change a single key, go through change_settings.
  std::lock_guard lock(settings_mutex());
  return write_unlocked(profile, settings);
}

// No value means that the key is missing or null. Text made up of white space alone is an error,
// so a returned address is never empty.
expected<std::optional<std::string>, std::string> read_server_setting(const fs::path& profile) {
  NV_TRY(json::Value settings, read_app_settings(profile));
  const json::Value* value = settings.find("server");
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  const std::string* text = value->if_string();
  if (text == nullptr) {
    return unexpected(fmt::format("the app's settings file {} holds a server address that is not text",
                                  shown(settings_path(profile))));
  }
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) {
    return unexpected(fmt::format("the app's settings file {} holds an empty server address",
                                  shown(settings_path(profile))));
  }
  return std::optional<std::string>(std::string(trimmed));
}

expected<void, std::string> set_server_setting(const fs::path& profile, std::string_view address) {
  // Stores the address as given; trimming and the check for an empty one happen in
  // read_server_setting.
  return change_settings(profile, [&](json::Value& s) { s.set("server", address); });
}

expected<bool, std::string> read_app_setting_tray_notice(const fs::path& profile) {
  return read_flag(profile, "trayNoticeShown");
}

expected<void, std::string> write_app_setting_tray_notice(const fs::path& profile) {
  // Can only switch the flag on; nothing here clears it again.
  return change_settings(profile, [](json::Value& s) { s.set("trayNoticeShown", true); });
}

// Reads the flag and changes nothing; set_restore_unfinished does the writing.
expected<bool, std::string> set_restore_unfinished_read(const fs::path& profile) {
  return read_flag(profile, "restoreUnfinished");
}

expected<void, std::string> set_restore_unfinished(const fs::path& profile, bool on) {
  return set_flag(profile, "restoreUnfinished", on);
}

expected<bool, std::string> clear_unfinished_read(const fs::path& profile) {
  return read_flag(profile, "clearUnfinished");
}

expected<void, std::string> set_clear_unfinished(const fs::path& profile, bool on) {
  return set_flag(profile, "clearUnfinished", on);
}

namespace detail {
// The hook is a plain function pointer, so it cannot capture state. It stays set for later writes
// until it is replaced or set to null, and it runs with settings_mutex held.
void set_settings_write_fault_hook(void (*hook)()) { write_fault_hook.store(hook); }
}  // namespace detail

}  // namespace nolvane::app
