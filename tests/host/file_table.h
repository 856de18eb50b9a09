// The front end's files as the test host serves them. The build's embedded
// table (generated from ui/dist) plugs in through FileTable; until it is
// linked, the host serves a small built-in page that calls two commands.
#pragma once

#include <optional>
#include <string_view>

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

// index.html alone ("/" serves it too).
const FileTable& built_in_page();

// The policy every HTML answer carries (and index.html repeats in a meta tag).
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

}  // namespace nolvane::host
