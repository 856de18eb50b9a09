#include "app/agents/claude_version.h"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <variant>

#include "agent-run/prepare.h"
#include "agent-run/process.h"
#include "app/agents/claude_plugin.h"
#include "base/unicode.h"

namespace nolvane::app {

namespace {

constexpr std::array<unsigned, 3> kOldestUsable{2, 1, 248};
constexpr std::string_view kOldestText = "2.1.248";
constexpr auto kVersionLimit = std::chrono::seconds(15);
// A read that failed or was stopped is tried again only after this long,
// or once the program file is another: a hanging tool would cost the
// whole limit on every failure.
constexpr auto kFailedReadKept = std::chrono::minutes(10);

// The program file a reading came from: its path on PATH and what changes
// when it is replaced or rewritten. Empty when none was found.
struct ProgramMark {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const ProgramMark&) const = default;
};

ProgramMark program_mark() {
  const char* path_list = std::getenv("PATH");
  auto found =
      agent_run::find_program(std::string(agent_run::kClaudeProgram), path_list != nullptr ? path_list : "");
  if (!found) return {};
  struct stat st{};
  if (::stat(found->c_str(), &st) != 0) return {.path = *found};
  return {.path = *found,
          .device = st.st_dev,
          .inode = st.st_ino,
          .size = st.st_size,
          .modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct Reading {
  ProgramMark program;
  bool failed = false;
  std::chrono::steady_clock::time_point at;
  std::optional<std::string> too_old;
};

struct Memo {
  std::mutex mutex;
  std::optional<Reading> reading;
};

Memo& memo() {
  static Memo kept;
  return kept;
}

}  // namespace

std::optional<std::string> claude_code_too_old_text(std::string_view version_output) {
  std::string_view text = trim_white_space(version_output);
  std::string_view found = text.substr(0, text.find_first_of(" \t\r\n"));
  std::array<unsigned, 3> parts{};
  const char* at = found.data();
  const char* end = found.data() + found.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    auto [next, error] = std::from_chars(at, end, parts[i]);
    if (error != std::errc()) return std::nullopt;
    at = next;
  }
  // A pre-release suffix ("-beta") is read as its release.
  if (at != end && *at != '-') return std::nullopt;
  if (parts >= kOldestUsable) return std::nullopt;
  return "Claude Code " + std::string(found) + " is too old; nolvane needs " + std::string(kOldestText) +
         " or later";
}

std::optional<std::string> installed_claude_code_too_old(const Clock& clock) {
  Memo& kept = memo();
  ProgramMark program = program_mark();
  {
    std::lock_guard lock(kept.mutex);
    const auto& reading = kept.reading;
    if (reading && reading->program == program &&
        (!reading->failed || clock.steady_now() - reading->at < kFailedReadKept))
      return reading->too_old;
  }
  // The tool runs outside the lock: a slow read holds up no other caller.
  auto outcome = run_claude_command({"--version"}, kVersionLimit);
  const auto* finished = std::get_if<ClaudeFinished>(&outcome);
  Reading reading{.program = std::move(program), .at = clock.steady_now()};
  if (finished != nullptr && finished->exit_code == 0) {
    reading.too_old = claude_code_too_old_text(finished->output);
  } else {
    reading.failed = true;
  }
  std::lock_guard lock(kept.mutex);
  kept.reading = reading;
  return reading.too_old;
}

std::string with_claude_code_age(std::string text) {
  auto too_old = installed_claude_code_too_old();
  if (!too_old) return text;
  text.resize(trim_white_space_end(text).size());
  if (!text.empty()) text += text.back() == '.' ? " " : ". ";
  return text + *too_old;
}

void forget_claude_code_version() {
  Memo& kept = memo();
  std::lock_guard lock(kept.mutex);
  kept.reading.reset();
}

}  // namespace nolvane::app
