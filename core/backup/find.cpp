/*
 * Looks through the file system for backups and for the Dropbox client's folders, and answers
 * whether backup is on and whether two folders share a disk. A folder counts as a backup when its
 * "head" can be read with stat and has a time from 1970 on; the head's contents are not opened.
 * find_backups passes over what it cannot read, while the Dropbox search stops at the first faulty
 * file it meets. No state is kept between calls.
 */
#include "core/backup/find.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json.h"
#include "core/backup/folder.h"

namespace nolvane::core::backup {

namespace fs = std::filesystem;

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An empty file gives empty text, not an error: inserting nothing sets a fail bit on `text` only,
// and the test after it looks at in.bad().
expected<std::string, std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(std::string(std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return unexpected(std::string(std::strerror(errno)));
  return text.str();
}

expected<dev_t, BackupError> device_of(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st{};
  // When open fails, fstat is not reached, so errno still holds open's cause. It is saved before
  // close, which may change it.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return unexpected(BackupError::read(path_text(folder) + " could not be read: " + std::strerror(err)));
  }
  ::close(fd);
  return st.st_dev;
}

}  // namespace

// The last dash decides, so "my-laptop-0123456789ab" gives "my-laptop". With 13 characters after
// it, or one that is not a hex digit, the whole name is the label.
std::string folder_label(std::string_view name) {
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != 12) return std::string(name);
  if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash) + 1, name.end(), is_hex_digit)) {
    return std::string(name);
  }
  return std::string(name.substr(0, dash));
}

std::optional<std::int64_t> backup_head_time(const fs::path& backup_folder) {
  struct stat st{};
  if (::stat(backup_head_path(backup_folder).c_str(), &st) != 0) return std::nullopt;
  // Refusing times before 1970 keeps the result from being negative, which find_backups relies on
  // when it casts to an unsigned number.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // Nanoseconds are cut, not rounded, to milliseconds: 5 s and 250,900,000 ns give 5250.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::vector<FoundBackup> find_backups(const fs::path& place) {
  std::vector<FoundBackup> found;
  std::error_code ec;
  fs::directory_iterator it(place / kBackupRoot, ec);
  if (ec) return found;
  // An error while stepping ends the listing but keeps the backups found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_dir(it->path())) continue;
    const std::optional<std::int64_t> at = backup_head_time(it->path());
    if (!at) continue;
    FoundBackup backup;
    backup.at = static_cast<std::uint64_t>(*at);
    backup.folder_name = path_text(it->path());
    backup.folder_label = folder_label(backup.folder_name);
    // Takes in the whole folder, not the head alone: a head of 30 bytes and a piece of 100 give
    // 130.
    backup.bytes = folder_bytes(it->path());
    found.push_back(std::move(backup));
  }
  // The system lists folders in no fixed order, so sorting is what makes the result repeatable.
  std::stable_sort(found.begin(), found.end(),
                   [](const FoundBackup& a, const FoundBackup& b) { return a.folder_name < b.folder_name; });
  return found;
}

expected<std::vector<DropboxFolder>, BackupError> find_dropbox_folders(
    const std::optional<fs::path>& home, const std::optional<fs::path>& app_data,
    const std::optional<fs::path>& local_app_data) {
  std::vector<fs::path> candidates;
  if (app_data) candidates.push_back(*app_data / "Dropbox" / "info.json");
  if (local_app_data) candidates.push_back(*local_app_data / "Dropbox" / "info.json");
  if (home) candidates.push_back(*home / ".dropbox" / "info.json");
  std::vector<DropboxFolder> folders;
  for (const fs::path& candidate : candidates) {
    // A missing file is normal, since the client may not be installed, and is not a fault.
    if (!is_file(candidate)) continue;
    const std::string name = path_text(candidate);
    auto text = read_whole(candidate);
    if (!text) return unexpected(BackupError::dropbox(name + " could not be read: " + text.error()));
    auto value = json::parse(*text);
    if (!value) return unexpected(BackupError::dropbox(name + " is not JSON: " + value.error()));
    // Valid JSON that is no object, such as "[1]", is passed over, whereas text that does not
    // parse ends the search.
    if (!value->if_object()) continue;
    // This list, not the order of members in the file, puts personal before business.
    for (const auto& [key, kind] :
         {std::pair{"personal", DropboxKind::Personal}, std::pair{"business", DropboxKind::Business}}) {
      const json::Value* entry = value->find(key);
      if (!entry) continue;
      const json::Value* path = entry->find("path");
      if (!path || !path->if_string()) {
        return unexpected(BackupError::dropbox(name + " has no path for " + key));
      }
      folders.push_back(DropboxFolder{kind, fs::path(*path->if_string())});
    }
  }
  return folders;
}

expected<std::vector<DropboxFolder>, BackupError> find_dropbox_folders_of_environment() {
  const auto folder_of = [](const char* name) -> std::optional<fs::path> {
    const char* value = std::getenv(name);
    // Tested first because a path cannot be built from a null pointer.
    if (value == nullptr) return std::nullopt;
    return fs::path(value);
  };
  return find_dropbox_folders(folder_of("HOME"), folder_of("APPDATA"), folder_of("LOCALAPPDATA"));
}

expected<bool, BackupError> backup_is_on(const store::Store& store) {
  // Only the setting's presence counts; whether the folder still exists is not asked here.
  NV_TRY(auto place, local_setting_text(store, kFolderSetting));
  return place.has_value();
}

fs::path backup_head_path(const fs::path& backup_folder) { return backup_folder / "head"; }

expected<bool, BackupError> is_same_disk(const fs::path& a, const fs::path& b) {
  // When neither folder can be opened, the error names `a`, as it is asked first.
  NV_TRY(dev_t da, device_of(a));
  NV_TRY(dev_t db, device_of(b));
  return da == db;
}

}  // namespace nolvane::core::backup
