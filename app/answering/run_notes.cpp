#include "app/answering/run_notes.h"

#include <algorithm>

namespace nolvane::app::answering {

std::int64_t usual_run_ms(const AgentRunNote& note) {
  std::int64_t longest = 0;
  for (const std::int64_t ms : note.last_run_ms) longest = std::max(longest, ms);
  return std::max(kUsualRunFloorMs, longest + longest / 2);
}

std::optional<std::int64_t> still_answering_at(const AgentRunNote& note) {
  if (!note.running_since) return std::nullopt;
  return *note.running_since + usual_run_ms(note);
}

void note_automatic_run_started(CoreState& state, std::string_view agent, std::string_view room,
                                std::int64_t now) {
  AgentRunNote& note = state.agent_run_notes[std::string(agent)];
  note.running_since = now;
  note.running_room = std::string(room);
}

bool note_run_ended(CoreState& state, std::string_view agent, bool automatic,
                    const std::optional<std::string>& failure, std::optional<std::int64_t> ran_ms) {
  AgentRunNote& note = state.agent_run_notes[std::string(agent)];
  bool changed = false;
  if (automatic && note.running_since) {
    note.running_since.reset();
    changed = true;
  }
  if (ran_ms) {
    note.last_run_ms.push_back(std::max<std::int64_t>(*ran_ms, 0));
    if (note.last_run_ms.size() > kRunTimesKept) note.last_run_ms.erase(note.last_run_ms.begin());
  }
  if (!failure) {
    changed = changed || note.failed.has_value();
    note.failed.reset();
  } else if (automatic && note.failed != failure) {
    note.failed = failure;
    changed = true;
  }
  return changed;
}

}  // namespace nolvane::app::answering
