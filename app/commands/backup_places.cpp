/*
 * Turns a request to restore a backup into a folder on disk: Dropbox places are listed, the
 * backups in one are listed, then a place and a backup name are joined into one path. The place id
 * ties these steps together, as the check looks it up in a freshly built list. The folder picker
 * only returns its choice, while the check reads a picked folder from the shared state.
 */
#include "app/commands/backup_places.h"

#include <cstdlib>
#include <utility>

#include "app/commands/attachments.h"
#include "app/rows/list_shaping.h"
#include "core/backup/folder.h"

namespace nolvane::app::commands {
namespace {

// An unset variable gives none; one set to an empty value still gives a path, an empty one.
std::optional<std::filesystem::path> environment_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

// Both separators are refused on every platform, and so are two dots anywhere: "a..b" fails, "a.b"
// passes.
bool badly_named(std::string_view name) {
  return name.empty() || name == "." || name.find('/') != std::string_view::npos ||
         name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos;
}

}  // namespace

expected<std::vector<BackupPlace>, core::backup::BackupError> restore_search_places() {
  NV_TRY(auto folders,
         core::backup::find_dropbox_folders(environment_folder("HOME"), environment_folder("APPDATA"),
                                            environment_folder("LOCALAPPDATA")));
  std::vector<BackupPlace> places;
  for (core::backup::DropboxFolder& folder : folders) {
    // Anything but Personal counts as business and gets the id "dropbox:business".
    const bool personal = folder.kind == core::backup::DropboxKind::Personal;
    const std::string kind = personal ? "personal" : "business";
    places.push_back({"dropbox:" + kind, personal ? "Dropbox · Personal" : "Dropbox · Business",
                      std::move(folder.path), kind});
  }
  return places;
}

std::vector<rows::BackupEntry> backup_places_for_restore(const std::filesystem::path& place) {
  std::vector<core::backup::FoundBackup> found = core::backup::find_backups(place);
  std::vector<std::string> labels;
  labels.reserve(found.size());
  for (const auto& backup : found) labels.push_back(backup.folder_label);
  // The rows are shaped as one list and read back by index below, so they must match the backups
  // in number and order.
  const std::vector<std::string> shown = rows::device_rows(labels);
  std::vector<rows::BackupEntry> entries;
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::optional<std::int64_t> at;
    if (found[i].at) at = static_cast<std::int64_t>(*found[i].at);
    entries.push_back({shown[i], std::move(found[i].folder_name), at, found[i].bytes});
  }
  return entries;
}

expected<std::filesystem::path, std::string> check_backup_name(const CoreState& state, std::string_view place,
                                                               std::string_view folder_name) {
  if (badly_named(folder_name)) return unexpected(std::string("that backup was not named correctly"));
  std::filesystem::path folder;
  if (place == "picked") {
    if (!state.picked_restore_folder) return unexpected(std::string("choose a folder to restore from first"));
    folder = *state.picked_restore_folder;
  } else {
    // Built again on each call, so a Dropbox folder that has gone since it was listed is refused.
    auto places = restore_search_places();
    if (!places) return unexpected(places.error().to_string());
    const auto it =
        std::find_if(places->begin(), places->end(), [&](const BackupPlace& p) { return p.id == place; });
    if (it == places->end()) return unexpected(std::string("that Dropbox folder is gone"));
    folder = it->path;
  }
  return folder / core::backup::kBackupRoot / std::filesystem::path(std::string(folder_name));
}

expected<std::optional<std::filesystem::path>, std::string> pick_folder(AppHandle& app) {
  constexpr std::string_view kClosed = "the folder picker closed unexpectedly";
  const std::optional<platform::DialogChoice> choice =
      wait_for_dialog([&](platform::DialogDone done) { app.platform.dialogs.pick_folder(std::move(done)); });
  if (!choice) return unexpected(std::string(kClosed));
  // Cancelling, or a choice with no entries, is a success without a path, so callers must test the
  // inner optional too.
  if (choice->cancelled || choice->entries.empty()) return std::optional<std::filesystem::path>();
  auto path = local_path_of(choice->entries.front());
  if (!path) return unexpected("the chosen folder could not be used: " + path.error());
  return std::optional<std::filesystem::path>(std::move(*path));
}

}  // namespace nolvane::app::commands
