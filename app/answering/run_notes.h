// What the owner of an agent is told of its runs on this computer (the
// AgentRunNote of each agent in CoreState): a run that the agent started on
// its own and that failed or was refused is told once per cause and stays
// told until a run succeeds; such a run still going past its usual time
// shows as running. The functions run with the state lock held; each says
// whether what the screens show changed, so that the caller tells the window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"

namespace nolvane::app::answering {

inline constexpr std::size_t kRunTimesKept = 5;
inline constexpr std::int64_t kUsualRunFloorMs = 20'000;

// Why a run did not answer. The cause is what "told once" compares: the text
// holds the tool's own output (request ids, times), which differs run to run.
struct RunFailure {
  std::string cause;
  std::string text;
  // Refused before the run: each refusal is a cause of its own.
  static RunFailure refused(std::string text);
  static RunFailure time_limit(std::string text);
  static RunFailure tool_failed(std::string text);
  static RunFailure post_failed(std::string text);
};

// How long a run of the agent usually takes here: half again the longest of
// its last five runs that succeeded, at least 20 s (so 20 s before any has).
std::int64_t usual_run_ms(const AgentRunNote& note);

// Unix ms from which the automatic run going on has taken longer than usual,
// always before its time limit ends it; none while no such run goes on.
std::optional<std::int64_t> still_answering_at(const AgentRunNote& note);

// A request claimed for `agent` is about to be prepared and run: its end is
// noted only while the agent stays known (a deleted agent's note is gone).
void note_run_claimed(CoreState& state, std::string_view agent);

// An automatic run of `agent` starts in `room` at `now` (Unix ms), to be
// stopped after `limit_secs`. The page needs its still-answering moment:
// true unless the agent is forgotten.
bool note_automatic_run_started(CoreState& state, std::string_view agent, std::string_view room,
                                std::int64_t now, std::uint64_t limit_secs);

// A run of `agent` (or its preparation) ended: `failure` why it did not
// answer, none when it succeeded; `ran_ms` how long the agent ran, none when
// it did not run. Only a failure of an `automatic` run is told.
bool note_run_ended(CoreState& state, std::string_view agent, bool automatic,
                    const std::optional<RunFailure>& failure, std::optional<std::int64_t> ran_ms);

}  // namespace nolvane::app::answering
