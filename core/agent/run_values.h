// The fixed values and small checks that preparing one agent run relies on:
// the private run folder of a turn, the names of secret files, the model
// variables of the child's environment and the variables it may inherit.
// Plain functions without state, except the process-wide run-folder counter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/expected.h"

namespace nolvane::core::agent {

// A new, empty folder "run-{pid}-{nanos}-{counter}" inside `runs` (made with
// its parents first), readable by its owner alone (0700). Never reuses a
// folder: "cannot create {path}: File exists". Any thread: the process id,
// the clock and an atomic counter keep the names apart.
[[nodiscard]] expected<std::filesystem::path, std::string> make_run_folder(
    const std::filesystem::path& runs, const Clock& clock = default_clock());

// Writes a new file in a run folder, owner-only (0600); an existing file is
// refused. "making {name} failed: {system's text}" or "writing ...".
[[nodiscard]] expected<void, std::string> write_run_file(const std::filesystem::path& run_folder,
                                                         std::string_view name, std::string_view text);

// The last step when a prepared run is dropped: removes its run folder with
// everything in it; failures are ignored.
void drop_agent_run_plan(const std::filesystem::path& run_folder);

// Which left run folders remove_left_run_folders takes.
enum class LeftRunFolders {
  of_other_processes,  // a run of this process may be using its own
  all,                 // nothing of this process has run yet: one named with
                       // this process's id is from an earlier one
};

// Removes the run folders ("run-{pid}-...") of `runs` that `which` names.
// One program runs per profile, so each is left from a run that never
// ended, with its tool file (secret values in clear). Failures are ignored.
void remove_left_run_folders(const std::filesystem::path& runs, LeftRunFolders which);

// Whether a file name is one of the secret patterns (.env*, *.pem, *.key,
// *.p12, *.pfx, id_rsa*, id_dsa*, id_ecdsa*, id_ed25519*, *credentials*,
// .npmrc, .netrc, .pgpass), ASCII capitals lower-cased first.
bool is_secret_file_name(std::string_view name);

// "*" matches any run (shortest first, backtracking); every other character
// matches itself byte for byte; the whole name must match.
bool wildcard_match(std::string_view pattern, std::string_view name);

// Sets the four model variables to `model`, replacing what they held.
void model_environment(std::map<std::string, std::string>& environment, std::string_view model);

// Whether a variable of the program's environment is passed on to the run:
// one of the 38 names, ASCII case-blind, or a name beginning LC_ (3+
// characters) or XDG_ (4+).
bool is_inherited_variable(std::string_view name);

}  // namespace nolvane::core::agent
