// The front end's files as the test host serves them: the build's embedded
// table (app/shell/embedded_files.h), by the same lookup order and with the same
// content types and policy as the window's own scheme.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/embedded_files.h"

namespace nolvane::host {

struct ServedFile {
  std::string_view body;          // as stored (compressed when `encoding` is set)
  std::string_view content_type;  // "text/html; charset=utf-8", ...
  std::string_view encoding;      // "" or "br"
};

class FileTable {
 public:
  virtual ~FileTable() = default;
  // `path` is the request's path without its query, starting with "/".
  virtual std::optional<ServedFile> find(std::string_view path) const = 0;
};

// A table of embedded files served decompressed (chromium takes Brotli only
// over HTTPS), each decompressed once when the table is made. A request that
// names no file gets the entry page, as in the window; none only when the
// table has no entry page or a file does not decompress.
class EmbeddedTable final : public FileTable {
 public:
  explicit EmbeddedTable(std::span<const app::EmbeddedFile> files);
  std::optional<ServedFile> find(std::string_view path) const override;

 private:
  std::span<const app::EmbeddedFile> files_;
  std::map<std::string_view, std::string> served_;  // by the file's path
};

// The table this build embedded.
const FileTable& embedded_page();

// The policy every HTML answer carries (and index.html repeats in a meta tag).
inline constexpr std::string_view kContentPolicy = app::kContentSecurityPolicy;

}  // namespace nolvane::host
