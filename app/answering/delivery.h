// Handing an answer request's outcome to the relay and keeping an answer
// draft there, each over this device's client lent out of CoreState for the
// exchange (LentDevice, LongJob::Other) so that the state lock stays free
// while the relay answers. Called by the answering work only, one at a
// time per computer; none of them fails: failures are reported or become
// the request's answer.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

#include "app/support/app_handle.h"
#include "app/support/lending.h"
#include "core/answering/records.h"
#include "core/ops/answers.h"

namespace nolvane::app::answering {

// Runs `exchange` over this device's client lent out of CoreState; none
// when it cannot be lent (closed store, backup, another long job). Once the
// client is back, connection_up is cleared when it needs a new connection.
template <typename F>
auto with_lent_device(AppHandle& app, F&& exchange)
    -> std::optional<std::invoke_result_t<F, core::net::RelayClient&>> {
  std::shared_ptr<SharedCore> core = app.state.core();
  auto lent = LentDevice::lend(core, lock_app_state(*core), LongJob::Other);
  if (!lent) return std::nullopt;
  bool dead = false;
  std::optional<std::invoke_result_t<F, core::net::RelayClient&>> result;
  {
    LentDevice device = std::move(*lent);
    result.emplace(exchange(device.client()));
    dead = device.client().needs_reconnect();
  }
  if (dead) note_dead_connection(*lock_app_state(*core));
  return result;
}

// Seals and stores the draft on the relay ("putDraft"), then records it in
// open_drafts, sets drafts_waiting and emits "changed". Gives the draft's
// id, or failed "the connection is not ready" (no client to lend) or "the
// draft could not be saved: {}".
core::answering::RequestAnswer put_answer_draft(AppHandle& app, const core::answering::Draft& draft);

// Writes the request's answer. Without a client to lend, or when the
// exchange broke the connection, the answer waits in waiting_answers; a
// refusal gives it up. Failures are reported as "an agent answer could not
// be delivered: {}". claim_id is cleared in every case.
void deliver_agent_answers(AppHandle& app, std::string_view request,
                           const core::answering::RequestAnswer& answer);

// The waiting answers, oldest request id first, while the connection is up:
// delivered ones leave, refused ones leave (the last failure reported), and
// after a broken connection the rest stay for the next cycle.
void deliver_waiting_answers(AppHandle& app);

}  // namespace nolvane::app::answering
