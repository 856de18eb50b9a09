// Installing an offered update on Linux: the update file is the new
// `nolvane` executable (front end embedded), and only it is replaced.
//
// The file is downloaded into a temporary file created exclusively (mode
// 0600) beside the running executable and hashed (BLAKE2b-512) as it comes,
// at most kMaxUpdateBytes; its minisign signature is checked against the
// built-in key, and its trusted comment against the offered version and
// this build's target, before it is made executable (0755) and renamed over the
// running program; then the program restarts into it with the same
// arguments. Any failure removes the temporary file and leaves the running
// version as it was. Blocks the calling thread; never under the state lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates/updates.h"
#include "base/expected.h"

namespace nolvane::app {

inline constexpr std::uint64_t kMaxUpdateBytes = std::uint64_t{512} << 20;

inline constexpr std::string_view kUpdatesOff = "updates are off in development builds";
inline constexpr std::string_view kAgentAnsweringNoUpdate =
    "an agent is answering right now; update once it has finished";
inline constexpr std::string_view kNoNewerVersion = "there is no newer version to install";
inline constexpr std::string_view kNotInstalledPrefix = "the update was not installed: ";
inline constexpr std::string_view kFolderNotWritable =
    "nolvane's folder cannot be written; update it with the system's package manager";

// The running program's file: the target of `link` (/proc/self/exe), or,
// once an update has put a new program in its place, the executable file
// now at its path.
[[nodiscard]] expected<std::filesystem::path, std::string> running_executable(
    const std::filesystem::path& link = "/proc/self/exe");
// This process's arguments as it was started (/proc/self/cmdline).
[[nodiscard]] expected<std::vector<std::string>, std::string> own_arguments();

// Downloads `update.url` (https, or http to this computer), checks it with
// `config.public_key` (the minisign public-key file as one base64 text),
// requires the signature's verified trusted comment to be
// release_comment(update.version, config) and puts it in place of
// `executable`. The causes, without kNotInstalledPrefix: kFolderNotWritable,
// "the update address was refused: …", "the download failed: …", "Download
// request failed with status: {status}", "the update is larger than 512
// MiB", the key and signature texts of crypto/minisign.h, "the update is not
// signed as {expected comment} (its trusted comment is \"{comment}\")", "the
// update could not be put in place: …".
[[nodiscard]] expected<void, std::string> install_update_file(const OfferedUpdate& update,
                                                              const UpdaterConfig& config,
                                                              const std::filesystem::path& executable);

// Every descriptor past stderr is marked close-on-exec (the profile lock and
// the session bus among them, so that the new program can take both), then
// `executable` replaces this process with `arguments`. Returns only when
// that failed, with why.
std::string restart_into(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

// What install_update needs of its surroundings; tests give their own.
struct UpdateInstall {
  UpdaterConfig config;
  std::filesystem::path executable;
  // Called once the update is in place; does not return in the program.
  std::function<std::string()> restart;
};

}  // namespace nolvane::app
