/*
 * Funnels relay failures into one step that updates the connection flag before wording the text. A
 * known cause may first mark the device client dead.
 */
#include "app/support/relay_failure.h"

#include <utility>

#include "app/support/readable_texts.h"
#include "core/sync/sync_pass.h"

namespace nolvane::app::commands {

namespace {

std::string worded(CoreState& state, std::string text, Wording wording) {
  // A lent store (backup, long work) still leaves the flag to clear.
  note_dead_connection(state);
  return readable_if_open(state, std::move(text), wording);
}

}  // namespace

std::string relay_failure_text(CoreState& state, std::string text, Wording wording) {
  return worded(state, std::move(text), wording);
}

std::string relay_failure_text(CoreState& state, const core::net::NetError& cause, std::string text,
                               Wording wording) {
  // Runs before the wording step, whose flag update depends on whether the client is dead. Without
  // a device there is nothing to mark.
  if (state.device && core::net::connection_lost(*state.device, cause)) state.device->mark_dead();
  return worded(state, std::move(text), wording);
}

std::string lent_failure_text(CoreState& state, LentFailure failure, Wording wording) {
  // No cause means no relay step failed, so the flag and the text stay untouched.
  if (!failure.cause) return std::move(failure.text);
  return relay_failure_text(state, *failure.cause, std::move(failure.text), wording);
}

}  // namespace nolvane::app::commands
