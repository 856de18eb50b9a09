// Kept and downloaded files into place: making the folder that holds them,
// and opening a sealed file into its plain file at a chosen place without
// ever leaving a half-written or unchecked file there. Kept copies stay
// sealed; the plain file is what a person asked to save or open.
//
// Blocking file work on the calling thread (the relay client's connection
// keeps its own I/O thread meanwhile). Errors are NetErrors: Local for
// failures on this computer (shown as their bare text), FileInvalid for a
// sealed file that fails its checks.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/error.h"

namespace nolvane::core::files {

// Makes the folder and every missing parent; an existing folder is success.
// Local "the folder for kept files could not be made: {system's text}".
[[nodiscard]] expected<void, net::NetError> make_kept_files_folder(const std::filesystem::path& folder);

// Opens the sealed file at `sealed` into `plain_temp` (created with mode
// 0600, or emptied when it exists), checking every piece, the plain `size`
// and the `sha256` of the sealed bytes, then renames it onto `destination`.
// `remove_sealed` removes the sealed file after success (a direct download;
// a kept copy stays).
//
// Failures, each leaving no `plain_temp` behind:
//   - reading the sealed file, or writing the plain one while opening:
//     Local "could not read {sealed's name}: {cause}"; the sealed file stays;
//   - making `plain_temp` or the rename: Local "could not write to
//     {destination's name}: {cause}"; the sealed file stays;
//   - a damaged piece, a wrong size or hash: FileInvalid "the file is
//     damaged: {cause}"; the sealed file is removed, so the next fetch
//     starts afresh.
[[nodiscard]] expected<void, net::NetError> open_kept_file_into_place(
    const std::filesystem::path& sealed, const std::filesystem::path& plain_temp,
    const std::filesystem::path& destination, std::uint64_t size, BytesView key, BytesView sha256,
    bool remove_sealed);

}  // namespace nolvane::core::files
