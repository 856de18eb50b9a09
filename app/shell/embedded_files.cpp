/*
 * Turns a request path into a row of the embedded table, and that row's Brotli bytes into the
 * content to serve. find_embedded normalises the path and compares it with the rows as plain
 * strings; serve() in main.cpp then hands the row to decompress and carries_policy. No state is
 * kept here: a returned pointer aims into the caller's table, which must outlive it.
 */
#include "app/shell/embedded_files.h"

#include <brotli/decode.h>
#include <fmt/format.h>

namespace nolvane::app {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hexadecimal digits stays as written.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The bound keeps both digits inside the text, so the "%2" ending "index%2" is copied as it
    // stands. A full "%2E" gives 2 * 16 + 14 = 46, the dot.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

const EmbeddedFile* find_exact(std::span<const EmbeddedFile> table, std::string_view path) {
  for (const auto& file : table) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace

Lookup find_embedded(std::span<const EmbeddedFile> table, std::string_view request_path) {
  // Runs before decoding, so an escaped slash is not dropped: "/help%2F" becomes "help/", whose
  // candidates include "help//index.html" but not "help/index.html".
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    if (const EmbeddedFile* file = find_exact(table, candidate)) return {file, false};
  }
  return {find_exact(table, "index.html"), true};
}

expected<std::string, std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.served_size, '\0');
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(file.stored_size, file.stored, &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  // Content longer than served_size fails in the decoder for lack of room; shorter content decodes
  // successfully, and only the reported size reveals it.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.served_size) {
    return unexpected(fmt::format("the embedded file {} could not be decompressed", file.path));
  }
  return out;
}

bool carries_policy(const EmbeddedFile& file) { return file.content_type.starts_with("text/html"); }

}  // namespace nolvane::app
