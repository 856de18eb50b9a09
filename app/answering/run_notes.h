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

// How long a run of the agent usually takes here: half again the longest of
// its last five runs, at least 20 s (so 20 s before any has finished).
std::int64_t usual_run_ms(const AgentRunNote& note);

// Unix ms from which the automatic run going on has taken longer than usual;
// none while no such run goes on.
std::optional<std::int64_t> still_answering_at(const AgentRunNote& note);

// An automatic run of `agent` starts in `room` at `now` (Unix ms).
void note_automatic_run_started(CoreState& state, std::string_view agent, std::string_view room,
                                std::int64_t now);

// A run of `agent` (or its preparation) ended: `failure` is the text it
// failed with, none when it succeeded; `ran_ms` how long the agent ran, none
// when it did not run. Only a failure of an `automatic` run is told.
bool note_run_ended(CoreState& state, std::string_view agent, bool automatic,
                    const std::optional<std::string>& failure, std::optional<std::int64_t> ran_ms);

}  // namespace nolvane::app::answering
