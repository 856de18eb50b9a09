// The path rules that make an agent's folders exact: the canonical form of a
// folder, containment, the form a folder takes in the run's permission
// rules, and whether the agent may read one file. Paths compare byte for
// byte as the file system resolves them: on Linux /srv/Docs and /srv/docs
// are two folders, and neither lies inside the other. Plain functions; any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace nolvane::core::agent {

// The text without the "/" at its end, however many.
std::string_view without_end_slashes(std::string_view text);

// The canonical path of an existing folder or file, links followed; else
// "{path}: {system message}" with the path as given.
[[nodiscard]] expected<std::filesystem::path, std::string> path_compare_form(
    const std::filesystem::path& path);

// Whether `path` is one of `folders` or lies below one. Texts only: pass
// canonical paths when the answer must hold on the disk.
bool path_in_any_folder(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);

// The folder as a permission rule writes it: "/home/ann/docs" gives
// "//home/ann/docs". "{path}: not an absolute path" for a relative one; a
// path holding a pattern character (* ? [ ] { } ! #), a backslash or a
// control character cannot be kept out of its subfolders and is refused
// naming the first (a control character as U+XXXX).
[[nodiscard]] expected<std::string, std::string> check_agent_folder(const std::filesystem::path& path);

// A folder of a prepared run: its canonical path and whether the agent may
// read below its own level.
struct PreparedFolder {
  std::filesystem::path path;
  bool subfolders = false;
  bool operator==(const PreparedFolder&) const = default;
};

inline constexpr std::string_view kSecretFileReason = "a secret file";
inline constexpr std::string_view kSubfolderReason = "in a subfolder the agent may not read";
inline constexpr std::string_view kOutsideReason = "outside the agent's folders";

// None when the agent may read `path` (canonical); else the first reason:
// a secret file name, then a subfolder of a folder without subfolders (even
// when another folder allows it), then outside every folder.
std::optional<std::string_view> may_agent_read_path(const std::filesystem::path& path,
                                                    const std::vector<PreparedFolder>& folders);

}  // namespace nolvane::core::agent
