#include "app/agents/claude_version.h"

#include <array>
#include <charconv>
#include <chrono>
#include <mutex>
#include <variant>

#include "app/agents/claude_plugin.h"
#include "base/unicode.h"

namespace nolvane::app {

namespace {

constexpr std::array<unsigned, 3> kOldestUsable{2, 1, 248};
constexpr std::string_view kOldestText = "2.1.248";
constexpr auto kVersionLimit = std::chrono::seconds(15);

struct Memo {
  std::mutex mutex;
  bool read = false;
  std::optional<std::string> too_old;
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

std::optional<std::string> installed_claude_code_too_old() {
  Memo& kept = memo();
  std::lock_guard lock(kept.mutex);
  if (!kept.read) {
    auto outcome = run_claude_command({"--version"}, kVersionLimit);
    const auto* finished = std::get_if<ClaudeFinished>(&outcome);
    // Only a version that was read counts; a failure is tried again next time.
    if (finished != nullptr && finished->exit_code == 0) {
      kept.read = true;
      kept.too_old = claude_code_too_old_text(finished->output);
    }
  }
  return kept.too_old;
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
  kept.read = false;
  kept.too_old.reset();
}

}  // namespace nolvane::app
