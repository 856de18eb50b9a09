// The front end compiled into the executable: the files of the Vite build,
// each stored Brotli-compressed with its content type, and the lookup the
// window and the test host use to answer a page's request.
//
// The table is constant data made at build time (cmake/ui.cmake); nothing is
// read from disk or a network to show the page. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace nolvane::app {

// The policy of every page; HTML answers carry it as a header and
// index.html repeats it in a meta element.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

struct EmbeddedFile {
  std::string_view path;  // without the leading "/", e.g. "assets/index-bP-fMIpr.js"
  std::string_view content_type;
  const std::uint8_t* stored;  // Brotli
  std::size_t stored_size;
  std::size_t served_size;
};

// The built table (generated; index.html, one main module, one style sheet).
std::span<const EmbeddedFile> embedded_files();

struct Lookup {
  const EmbeddedFile* file = nullptr;
  // The request named no file and the entry page stands in for it.
  bool fell_back = false;
};

// The lookup order of the page's requests: one trailing "/" dropped,
// percent-escapes decoded, one leading "/" dropped, "" as "index.html"; then
// the path, the path + ".html", the path + "/index.html", and finally
// "index.html". `file` is null only when the table has no "index.html".
Lookup find_embedded(std::span<const EmbeddedFile> table, std::string_view request_path);

// The served bytes; fails with "the embedded file {} could not be
// decompressed" when the stored bytes are not the Brotli form of
// served_size bytes.
[[nodiscard]] expected<std::string, std::string> decompress(const EmbeddedFile& file);

// Whether an answer with this content type carries the policy header.
bool carries_policy(const EmbeddedFile& file);

}  // namespace nolvane::app
