// File-system helpers: the small path functions whose texts appear in
// messages, hashing a file, and making a temporary file safely. All blocking
// file work; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"

namespace nolvane::core::files {

// Deletes the file; every failure (missing, in use, refused) is ignored.
void remove_file_if_present(const std::filesystem::path& path);
// The system's temporary folder joined with `name`.
std::filesystem::path temp_file_path(std::string name);
// The path's text with `text` appended, no separator: a.bin + ".part" is a.bin.part.
std::filesystem::path join_file_name(const std::filesystem::path& path, std::string_view text);
// The name of the folder holding the path, or "the folder you chose".
std::string folder_display_name(const std::filesystem::path& path);

// Creates a new file only where none is (never following or reusing what is
// there), readable and writable by its owner alone (mode 0600). The text is
// "making {name} failed: {system's text}".
[[nodiscard]] expected<void, std::string> create_private_file(const std::filesystem::path& path);

// The SHA-256 of the file's bytes, or "opening {} failed: {}" / "reading {} failed: {}".
[[nodiscard]] expected<Bytes, std::string> hash_file(const std::filesystem::path& path);

}  // namespace nolvane::core::files
