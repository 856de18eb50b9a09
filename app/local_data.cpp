#include "app/local_data.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "app/settings_file.h"
#include "core/files/keep_times.h"
#include "core/files/thinning.h"
#include "core/store/kept_files.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;
using core::files::add_saturating;

constexpr std::string_view kStoreFiles[] = {"store.db", "store.db-wal", "store.db-shm"};
// A cut history read leaves its scratch file beside the store.
constexpr std::string_view kSnapshotScratch = "store.db.snapshot";
constexpr std::string_view kDataFolders[] = {"agents", "agent-runs", "files"};

}  // namespace

std::uint64_t path_size(const fs::path& path) {
  // Folders to list, walked without recursion so that depth costs no stack.
  std::vector<fs::path> folders;
  std::uint64_t sum = 0;
  auto take = [&](const fs::path& p) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(p, ec);
    if (ec) return;
    if (fs::is_regular_file(status)) {
      const std::uintmax_t size = fs::file_size(p, ec);
      if (!ec) sum = add_saturating(sum, size);
    } else if (fs::is_directory(status)) {
      folders.push_back(p);
    }
  };
  take(path);
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) take(it->path());
  }
  return sum;
}

StorageSizes store_file_sizes(const fs::path& given) {
  StorageSizes sizes;
  std::error_code ec;
  // The caller's folder may be reached through a link (a linked data folder); only links inside it count 0.
  fs::path profile = fs::canonical(given, ec);
  if (ec) profile = given;
  if (!fs::is_directory(fs::symlink_status(profile, ec)) || ec) {
    sizes.total = path_size(profile);
    return sizes;
  }
  // One walk: the whole is the sum of the entries, each measured once.
  fs::directory_iterator it(profile, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::uint64_t size = path_size(it->path());
    sizes.total = add_saturating(sizes.total, size);
    const std::string name = it->path().filename().string();
    if (std::find(std::begin(kStoreFiles), std::end(kStoreFiles), name) != std::end(kStoreFiles)) {
      sizes.store = add_saturating(sizes.store, size);
    } else if (name == "files") {
      sizes.files = size;
    } else if (name == "agents" || name == "agent-runs") {
      sizes.agents = add_saturating(sizes.agents, size);
    }
  }
  return sizes;
}

expected<std::map<std::string, std::vector<std::string>>, std::string> unsearchable_kept_files(
    const core::store::Store& store) {
  auto files = core::store::all_message_files(store);
  if (!files) return unexpected("the kept files could not be read: " + files.error().message());
  std::map<std::string, std::vector<std::string>> notes;
  for (const core::store::MessageFileState& file : *files) {
    if (!file.keep_failed_reason || !file.keep_failed_reason->starts_with(kNotSearchablePrefix)) continue;
    notes[file.room].push_back(file.name + ": " + *file.keep_failed_reason);
  }
  return notes;
}

expected<void, std::string> remove_local_data(const fs::path& profile) {
  std::vector<std::string_view> files(std::begin(kStoreFiles), std::end(kStoreFiles));
  files.push_back(kSnapshotScratch);
  for (const std::string_view name : files) {
    std::error_code ec;
    // remove takes away a link itself, never what it points to.
    fs::remove(profile / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return unexpected("the file " + std::string(name) + " could not be removed: " + ec.message());
  }
  for (const std::string_view name : kDataFolders) {
    std::error_code ec;
    // remove_all does not follow links, inside the folder or as the folder.
    fs::remove_all(profile / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return unexpected("the folder " + std::string(name) + " could not be removed: " + ec.message());
  }
  return {};
}

expected<void, std::string> clear_local_copy(const fs::path& profile) {
  NV_TRY_VOID(set_clear_unfinished(profile, true));
  NV_TRY_VOID(remove_local_data(profile));
  return set_clear_unfinished(profile, false);
}

expected<void, std::string> finish_cut_clear(const fs::path& profile) {
  NV_TRY(const bool unfinished, clear_unfinished_read(profile));
  if (!unfinished) return {};
  auto cleared = clear_local_copy(profile);
  if (cleared) return cleared;
  // The key stays, so an old store file left behind would open as it was.
  for (const std::string_view name : kStoreFiles) {
    std::error_code ec;
    if (fs::symlink_status(profile / name, ec).type() != fs::file_type::not_found) return cleared;
  }
  // Only other leftovers remain: the store that opens now is a fresh one, the person's from here on, which
  // the next start must not clear.
  spdlog::warn("clearing this computer's copy left files behind: {}", cleared.error());
  return set_clear_unfinished(profile, false);
}

expected<std::optional<core::files::KeepTime>, std::string> keep_time_argument(std::string_view text,
                                                                               bool required) {
  if (text.empty()) {
    if (required) return unexpected(std::string("a keep time is needed for the device"));
    return std::optional<core::files::KeepTime>();
  }
  auto time = core::files::parse_keep_time(text);
  if (!time) return unexpected(time.error().message());
  return std::optional<core::files::KeepTime>(*time);
}

}  // namespace nolvane::app
