// The commands on one file of a message: saving it where the person picks,
// asking this person's other devices for it, keeping it now, and giving a
// picture or a Markdown text to the screens. A file is named by room,
// message id and its position among the message's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "app/support/app_handle.h"
#include "app/support/command_context.h"
#include "base/expected.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kSaveDialogClosed = "the save dialog closed unexpectedly";
inline constexpr std::string_view kNotAPicture = "that is not a picture";
inline constexpr std::string_view kNotMarkdown = "that is not a markdown file";
inline constexpr std::int64_t kPictureSizeLimit = 20'971'520;
inline constexpr std::int64_t kMarkdownSizeLimit = 2'097'152;

// A file reference from another member's post reaches the store and the
// relay only in this form.
bool file_ref_well_formed(std::string_view ref);

// The picture cache's look-up: raises the tick; a hit is marked used.
std::optional<std::string> cached_picture_lookup(PictureCache& cache, std::string_view key);
// Stores the data URL, replacing one under the key; a text above the limit
// is not kept; then the least recently used entries go until it fits.
void cache_picture(PictureCache& cache, std::string_view key, std::string_view data_url,
                   std::uint64_t limit = PictureCache::kLimit);

// A private folder "nolvane-download-XXXXXX" for one command's plain file,
// removed with its content when dropped.
class DownloadFolder {
 public:
  // Under $XDG_RUNTIME_DIR when it is set, else the system's temporary
  // folder; mode 0700. The file path inside is the name made safe, or "file".
  [[nodiscard]] static expected<DownloadFolder, std::string> make(std::string_view file_name);
  DownloadFolder(DownloadFolder&& other) noexcept;
  DownloadFolder& operator=(DownloadFolder&&) = delete;
  ~DownloadFolder();

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  DownloadFolder(std::filesystem::path folder, std::filesystem::path file)
      : folder_(std::move(folder)), file_(std::move(file)) {}
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// Tasks: each takes the state lock itself (save_file not across its dialog),
// waiting out a client lent to a short job (lock_when_idle_within).
CommandResult save_file_body(AppHandle& app, const CommandArgs& args);
CommandResult ask_other_devices_body(AppHandle& app, const CommandArgs& args);
CommandResult fetch_file_body(AppHandle& app, const CommandArgs& args);
CommandResult photo_data_body(AppHandle& app, const CommandArgs& args);
CommandResult md_file_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
