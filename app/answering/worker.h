// The answering worker: turns the relay's draft and work notices of this
// device's client into the two answering steps (keeping the person's answer
// drafts, then claiming and answering work), one worker at a time. The
// background loop starts it on its passes; a start while one runs ends at
// once. Takes the state lock per step and never holds it while a step runs.
#pragma once

#include <functional>

#include "app/support/app_handle.h"

namespace nolvane::app::answering {

struct WorkerSteps {
  std::function<void(AppHandle&)> keep_answer_drafts;
  std::function<void(AppHandle&)> agent_work;
};
// The steps of the app: the drafts pass (drafts_pass.h), then agent work
// (work.h).
WorkerSteps default_worker_steps();

void answering_worker(AppHandle& app, const WorkerSteps& steps = default_worker_steps());

}  // namespace nolvane::app::answering
