#include "app/answering/run_notes.h"

#include <algorithm>

namespace nolvane::app::answering {

RunFailure RunFailure::refused(std::string text) {
  std::string cause = "refused: " + text;
  return {std::move(cause), std::move(text)};
}
RunFailure RunFailure::time_limit(std::string text) { return {"time limit", std::move(text)}; }
RunFailure RunFailure::tool_failed(std::string text) { return {"tool failed", std::move(text)}; }
RunFailure RunFailure::post_failed(std::string text) { return {"post failed", std::move(text)}; }

std::int64_t usual_run_ms(const AgentRunNote& note) {
  std::int64_t longest = 0;
  for (const std::int64_t ms : note.last_run_ms) longest = std::max(longest, ms);
  return std::max(kUsualRunFloorMs, longest + longest / 2);
}

std::optional<std::int64_t> still_answering_at(const AgentRunNote& note) {
  if (!note.running_since) return std::nullopt;
  std::int64_t usual = usual_run_ms(note);
  // Past the limit the run is stopped: a usual time beyond it would never show.
  if (note.running_limit_ms > 0) usual = std::min(usual, note.running_limit_ms * 4 / 5);
  return *note.running_since + usual;
}

void note_run_claimed(CoreState& state, std::string_view agent) {
  state.agent_run_notes.try_emplace(std::string(agent));
}

bool note_automatic_run_started(CoreState& state, std::string_view agent, std::string_view room,
                                std::int64_t now, std::uint64_t limit_secs) {
  auto found = state.agent_run_notes.find(std::string(agent));
  if (found == state.agent_run_notes.end()) return false;
  AgentRunNote& note = found->second;
  note.running_since = now;
  note.running_room = std::string(room);
  note.running_limit_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(limit_secs, 1ULL << 40)) * 1000;
  return true;
}

bool note_run_ended(CoreState& state, std::string_view agent, bool automatic,
                    const std::optional<RunFailure>& failure, std::optional<std::int64_t> ran_ms) {
  auto found = state.agent_run_notes.find(std::string(agent));
  if (found == state.agent_run_notes.end()) return false;
  AgentRunNote& note = found->second;
  // The page holds the run's still-answering moment: it learns that the run ended.
  bool changed = false;
  if (automatic && note.running_since) {
    note.running_since.reset();
    changed = true;
  }
  if (!failure) {
    // Only a run that answered says how long one takes; a stopped or failed
    // one would stretch the usual time past the limit.
    if (ran_ms) {
      note.last_run_ms.push_back(std::max<std::int64_t>(*ran_ms, 0));
      if (note.last_run_ms.size() > kRunTimesKept) note.last_run_ms.erase(note.last_run_ms.begin());
    }
    changed = changed || note.failed.has_value();
    note.failed.reset();
    note.failed_cause.clear();
  } else if (automatic) {
    // The latest text shows; the window is told only of a new cause.
    changed = changed || !note.failed || note.failed_cause != failure->cause;
    note.failed = failure->text;
    note.failed_cause = failure->cause;
  }
  return changed;
}

}  // namespace nolvane::app::answering
