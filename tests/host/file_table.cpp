/*
 * Resolves a request path through the app's own lookup, then uses the matched file's path as the
 * key to a body unpacked at construction.
 */
#include "tests/host/file_table.h"

#include <spdlog/spdlog.h>

namespace nolvane::host {

EmbeddedTable::EmbeddedTable(std::span<const app::EmbeddedFile> files) : files_(files) {
  for (const auto& file : files_) {
    auto body = app::decompress(file);
    if (!body) {
      spdlog::error("{}", body.error());
      continue;
    }
    served_.emplace(file.path, std::move(*body));
  }
}

std::optional<ServedFile> EmbeddedTable::find(std::string_view path) const {
  const app::Lookup found = app::find_embedded(files_, path);
  if (!found.file) return std::nullopt;
  // Keyed by the matched file's path, since the request may have named something else. The
  // returned body is a view into served_, so the table must outlive it.
  auto body = served_.find(found.file->path);
  if (body == served_.end()) return std::nullopt;
  return ServedFile{body->second, found.file->content_type, ""};
}

const FileTable& embedded_page() {
  static const EmbeddedTable table(app::embedded_files());
  return table;
}

}  // namespace nolvane::host
