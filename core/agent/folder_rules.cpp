/*
 * Decides by comparing path texts whether a file belongs to an agent's folders, and turns a folder
 * into the text of a permission rule. Containment rests on one helper that matches whole path
 * components, used both for plain folder lists and for the read decision. Nothing but
 * path_compare_form asks the disk, so callers resolve links with it first and pass the result on.
 * No state is kept between calls.
 */
#include "core/agent/folder_rules.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "core/agent/run_values.h"

namespace nolvane::core::agent {
namespace {

bool lies_in(std::string_view path, std::string_view folder) {
  if (path == folder) return true;
  std::string_view base = without_end_slashes(folder);
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

// The first character a permission rule cannot hold as itself: a pattern
// character, a backslash (read as an escape by the rule's matcher; a file
// name character here), or a control character, named by its code point.
std::optional<std::string> first_unruly_character(std::string_view rule) {
  std::size_t pos = 0;
  while (pos < rule.size()) {
    // next_utf8 moves `pos` on, so the start is kept to name the character found.
    const std::size_t at = pos;
    const char32_t c = next_utf8(rule, pos).value_or(kReplacementChar);
    // Without the test for ASCII the cast would cut larger code points down: U+012A would become
    // 0x2A, a '*'.
    if (c < 0x80 && std::string_view("*?[]{}!#\\").find(static_cast<char>(c)) != std::string_view::npos)
      return std::string(1, rule[at]);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
  }
  return std::nullopt;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than it. A text of slashes alone
// becomes empty.
std::string_view without_end_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

expected<std::filesystem::path, std::string> path_compare_form(const std::filesystem::path& path) {
  std::error_code ec;
  // With the error code a missing path comes back as a text instead of an exception.
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  return canonical;
}

bool path_in_any_folder(const std::filesystem::path& path,
                        const std::vector<std::filesystem::path>& folders) {
  for (const std::filesystem::path& folder : folders) {
    if (lies_in(path.native(), folder.native())) return true;
  }
  return false;
}

expected<std::string, std::string> check_agent_folder(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!text.starts_with('/')) return unexpected(fmt::format("{}: not an absolute path", text));
  std::string rule = "/" + text;
  if (std::optional<std::string> refused = first_unruly_character(rule)) {
    return unexpected(
        fmt::format("{}: nolvane cannot keep the run out of this folder's subfolders, because its path "
                    "contains '{}'. Rename "
                    "the folder, or allow its subfolders.",
                    text, *refused));
  }
  return std::string(without_end_slashes(rule));
}

std::optional<std::string_view> may_agent_read_path(const std::filesystem::path& path,
                                                    const std::vector<PreparedFolder>& folders) {
  // Looks at the last component only, and comes first so that no folder setting can allow a secret
  // name.
  if (is_secret_file_name(path.filename().native())) return kSecretFileReason;
  for (const PreparedFolder& folder : folders) {
    if (folder.subfolders || !lies_in(path.native(), folder.path.native())) continue;
    // Containment both ways means the same folder. For /srv/docs/sub/b.md the parent /srv/docs/sub
    // lies in /srv/docs but not the reverse, so the file is refused.
    std::filesystem::path parent = path.parent_path();
    // Only a file directly in the folder: its parent is the folder itself.
    if (parent.empty() || !lies_in(parent.native(), folder.path.native()) ||
        !lies_in(folder.path.native(), parent.native())) {
      return kSubfolderReason;
    }
  }
  // Runs only after every folder has had its chance to refuse, so the order of `folders` does not
  // change the answer.
  for (const PreparedFolder& folder : folders) {
    if (lies_in(path.native(), folder.path.native())) return std::nullopt;
  }
  return kOutsideReason;
}

}  // namespace nolvane::core::agent
