#include "core/backup/folder_head.h"

namespace nolvane::core::backup {

expected<FolderHead, std::string> read_folder_head(BytesView plain) {
  return json::read_text<FolderHead>(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

}  // namespace nolvane::core::backup
