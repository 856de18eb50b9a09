#include "app/answering/worker.h"

#include <type_traits>
#include <variant>

#include "app/answering/drafts_pass.h"
#include "app/answering/work.h"
#include "base/scope_exit.h"

namespace nolvane::app::answering {

WorkerSteps default_worker_steps() {
  return {keep_answer_drafts, [](AppHandle& app) { agent_work(app); }};
}

void answering_worker(AppHandle& app, const WorkerSteps& steps) {
  SharedCore& core = *app.state.core();
  // Cleared however the run ends: a mark left by a throw would keep every
  // later start out until the program restarts.
  bool marked = false;
  const ScopeExit unmark([&] {
    if (marked) lock_app_state(core)->answering_running = false;
  });
  {
    CoreLock lock = lock_app_state(core);
    if (lock->answering_running) return;
    // Without the device's client (closed or lent) the notices wait for a
    // later start.
    if (!lock->device) return;
    lock->answering_running = true;
    marked = true;
    {
      for (const core::net::RelayEvent& event : lock->device->take_events()) {
        std::visit(
            [&](const auto& item) {
              using Kind = std::decay_t<decltype(item)>;
              if constexpr (std::is_same_v<Kind, core::net::event::Work>) {
                lock->work_waiting = true;
              } else if constexpr (std::is_same_v<Kind, core::net::event::Draft> ||
                                   std::is_same_v<Kind, core::net::event::DraftGone>) {
                lock->drafts_waiting = true;
              }
            },
            event);
      }
    }
  }
  // Drafts are kept before new work is claimed.
  bool drafts = false;
  {
    CoreLock lock = lock_app_state(core);
    drafts = lock->drafts_waiting;
  }
  if (drafts) steps.keep_answer_drafts(app);
  bool work = false;
  {
    CoreLock lock = lock_app_state(core);
    work = lock->work_waiting;
  }
  if (work) steps.agent_work(app);
}

}  // namespace nolvane::app::answering
