/*
 * Makes, fills and removes the private folders that agent runs write into, and answers from fixed
 * tables which file names count as secret and which environment variables a run may inherit.
 * make_run_folder builds a folder name from the process id, the clock and run_counter, the one
 * piece of changing state here. write_run_file then adds files to that folder, and
 * drop_agent_run_plan deletes it, also when make_run_folder fails half-way.
 * remove_left_run_folders finds folders by the same "run-{pid}-" beginning, so the two must change
 * together. The name checks fold case first, then compare with tables kept in a single case.
 */
#include "core/agent/run_values.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/text.h"
#include "core/files/streams.h"

namespace nolvane::core::agent {
namespace {

// Shared by all threads of the process. A number is used up even when making its folder then
// fails.
std::atomic<std::uint64_t> run_counter{0};

// Entries must stay lower case, because is_secret_file_name lower-cases the name but not the
// pattern. An entry without "*" matches the exact name alone: ".npmrc" is secret, ".npmrc.bak" is
// not.
constexpr std::array<std::string_view, 13> kSecretPatterns = {
    ".env*",     "*.pem",       "*.key",         "*.p12",  "*.pfx",  "id_rsa*", "id_dsa*",
    "id_ecdsa*", "id_ed25519*", "*credentials*", ".npmrc", ".netrc", ".pgpass"};

constexpr std::array<std::string_view, 4> kModelVariables = {
    "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_SMALL_FAST_MODEL"};

// Entries must stay upper case, since is_inherited_variable looks up the upper-cased name: "Path"
// is found as "PATH". Keep the array size equal to the number of names: a larger one would leave
// empty entries, and an empty name would then match.
constexpr std::array<std::string_view, 38> kInheritedVariables = {"PATH",
                                                                  "PATHEXT",
                                                                  "SYSTEMROOT",
                                                                  "SYSTEMDRIVE",
                                                                  "WINDIR",
                                                                  "COMSPEC",
                                                                  "OS",
                                                                  "NUMBER_OF_PROCESSORS",
                                                                  "PROCESSOR_ARCHITECTURE",
                                                                  "TEMP",
                                                                  "TMP",
                                                                  "TMPDIR",
                                                                  "HOME",
                                                                  "USERPROFILE",
                                                                  "HOMEDRIVE",
                                                                  "HOMEPATH",
                                                                  "APPDATA",
                                                                  "LOCALAPPDATA",
                                                                  "PROGRAMDATA",
                                                                  "PROGRAMFILES",
                                                                  "PROGRAMFILES(X86)",
                                                                  "PROGRAMW6432",
                                                                  "COMMONPROGRAMFILES",
                                                                  "COMMONPROGRAMFILES(X86)",
                                                                  "USERNAME",
                                                                  "USER",
                                                                  "LOGNAME",
                                                                  "SHELL",
                                                                  "TERM",
                                                                  "LANG",
                                                                  "LANGUAGE",
                                                                  "TZ",
                                                                  "HTTP_PROXY",
                                                                  "HTTPS_PROXY",
                                                                  "NO_PROXY",
                                                                  "ALL_PROXY",
                                                                  "SSL_CERT_FILE",
                                                                  "SSL_CERT_DIR"};

std::string cannot_create(const std::filesystem::path& path, std::string_view why) {
  return "cannot create " + path.string() + ": " + std::string(why);
}

}  // namespace

expected<std::filesystem::path, std::string> make_run_folder(const std::filesystem::path& runs,
                                                             const Clock& clock) {
  std::error_code ec;
  std::filesystem::create_directories(runs, ec);
  if (ec) return unexpected(cannot_create(runs, ec.message()));
  auto since = clock.since_epoch();
  // A clock that gives no time, or one before the epoch, counts as 0, which also keeps a minus
  // sign out of the name. The counter still tells such folders of one process apart.
  std::int64_t nanos = since && since->count() > 0 ? since->count() : 0;
  // Relaxed order is enough: each call needs a number of its own, and no other data is handed
  // between threads through the counter.
  std::uint64_t counter = run_counter.fetch_add(1, std::memory_order_relaxed);
  std::filesystem::path folder = runs / ("run-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) +
                                         "-" + std::to_string(counter));
  // mkdir refuses a folder that is already there, so a run never shares one.
  if (::mkdir(folder.c_str(), 0700) != 0) return unexpected(cannot_create(folder, std::strerror(errno)));
  // The process's umask may have narrowed it further, never widened it.
  if (::chmod(folder.c_str(), 0700) != 0) {
    // Copied before the clean-up, whose own system calls may change errno and the text strerror
    // points to.
    std::string why = std::strerror(errno);
    drop_agent_run_plan(folder);
    return unexpected(cannot_create(folder, why));
  }
  return folder;
}

expected<void, std::string> write_run_file(const std::filesystem::path& run_folder, std::string_view name,
                                           std::string_view text) {
  NV_TRY(files::FileSink sink, files::FileSink::create_new(run_folder / std::string(name)));
  NV_TRY_VOID(sink.write(to_bytes(text)));
  // The result of close is passed on, so a failure that shows only at closing still reaches the
  // caller.
  return sink.close();
}

void drop_agent_run_plan(const std::filesystem::path& run_folder) {
  std::error_code ec;
  // The error_code form reports file system errors without throwing, and a path that is already
  // gone is no error, so dropping a folder twice does no harm.
  std::filesystem::remove_all(run_folder, ec);
}

void remove_left_run_folders(const std::filesystem::path& runs, LeftRunFolders which) {
  // The dash after the process id matters: without it process 12 would take "run-123-..." for one
  // of its own and leave it standing.
  const std::string own = "run-" + std::to_string(::getpid()) + "-";
  std::error_code ec;
  // If `runs` cannot be opened, for instance because it does not exist yet, the iterator starts at
  // its end and the loop does nothing.
  for (const auto& entry : std::filesystem::directory_iterator(runs, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("run-")) continue;
    if (which == LeftRunFolders::of_other_processes && name.starts_with(own)) continue;
    // Kept apart from the iterator's ec, so that a folder that cannot be removed does not stop the
    // others from being tried.
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;  // the last "*" met
  std::size_t resume = 0;                     // where the name goes on when it backtracks
  // Example: "a*b" against "abcb". The "*" first takes nothing and "b" matches, but then the
  // pattern is used up with "cb" left. Going back, the "*" takes "b", then "bc", and the last "b"
  // matches. Only the last "*" need be remembered, because an earlier one taking more could not
  // make a match that the later one misses.
  while (n < name.size()) {
    // Tested before the plain comparison, so that a "*" in the name itself cannot use up the
    // pattern's "*" as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // The last "*" takes one more character and the rest is tried again.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, so the pattern may have had nothing but "*" left, each matching
  // nothing.
  return p == pattern.size();
}

bool is_secret_file_name(std::string_view name) {
  std::string lower = ascii_lower(name);
  return std::ranges::any_of(kSecretPatterns,
                             [&](std::string_view pattern) { return wildcard_match(pattern, lower); });
}

void model_environment(std::map<std::string, std::string>& environment, std::string_view model) {
  // insert_or_assign overwrites a value already present, where insert would keep the old one.
  // Other variables stay as they are.
  for (std::string_view name : kModelVariables)
    environment.insert_or_assign(std::string(name), std::string(model));
}

bool is_inherited_variable(std::string_view name) {
  std::string upper = ascii_upper(name);
  if (std::ranges::find(kInheritedVariables, upper) != kInheritedVariables.end()) return true;
  return (upper.size() >= 3 && upper.starts_with("LC_")) || (upper.size() >= 4 && upper.starts_with("XDG_"));
}

}  // namespace nolvane::core::agent
