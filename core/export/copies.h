// Plain copies of the files this computer keeps, into files/{stem}/ of the
// export folder, streamed through one 64 KiB buffer. Files of deleted,
// suspicious or withheld messages are left out; files not kept are listed
// as missing; a copy that fails is removed and listed with its reason, and
// the export goes on. Only a failure of the export folder itself stops it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/expected.h"
#include "core/export/rules.h"
#include "core/store/store.h"

namespace nolvane::core::exporting {

// A file of a visible message this computer does not keep.
struct MissingFile {
  std::string room;  // the room's title
  std::string name;  // as posted
  bool operator==(const MissingFile&) const = default;
};

// A kept file whose copy failed.
struct FailedFile {
  std::string name;  // as posted
  std::string reason;
  bool operator==(const FailedFile&) const = default;
};

struct CopyCounts {
  std::uint64_t files_copied = 0;
  std::uint64_t files_missing = 0;
  std::vector<FailedFile> files_failed;
};

using RoomTexts = std::map<std::string, std::string, std::less<>>;

// "{date}-{first 8 of the message id}-{safe name}", trailing dots and
// blanks removed from the safe name unless that is all it holds.
std::string copy_name(std::int64_t sent_at, std::string_view message_id, std::string_view file_name);

// Copies every kept file of a visible message into folder/files/{stem};
// adds to `counts` and gives the missing files in the store's order.
[[nodiscard]] expected<std::vector<MissingFile>, ExportError> copy_kept_files(
    const store::Store& store, const std::filesystem::path& folder, const RoomTexts& stems,
    const RoomTexts& titles, CopyCounts& counts);

}  // namespace nolvane::core::exporting
