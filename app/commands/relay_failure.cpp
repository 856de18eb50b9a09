/*
 * Words a relay failure for the reader and keeps connection_up in step with the device. Both
 * overloads end in worded(), which picks the wording and sees to the flag; without a device the
 * text comes back unchanged.
 */
#include "app/commands/relay_failure.h"

#include "app/errors/readable.h"
#include "app/loop/event_forwarder.h"
#include "core/net/store_adapter.h"
#include "core/net/sync_pass.h"

namespace nolvane::app::commands {

namespace {

std::string worded(CoreState& state, std::string text, Wording wording) {
  if (!state.device) return text;
  if (wording == Wording::kReadable) {
    if (state.device->needs_reconnect()) state.connection_up = false;
    return readable_if_open(state, std::move(text));
  }
  // A lent store (backup, long work) still leaves the flag to clear.
  auto store = core::net::store_of(*state.device, "naming people in an error");
  if (!store) {
    if (state.device->needs_reconnect()) state.connection_up = false;
    return text;
  }
  // Here the flag is not cleared directly: the wording call gets the reconnect state together with
  // a callback that clears it.
  OpenDevice device{**store, state.device->needs_reconnect(), [&state] { state.connection_up = false; }};
  return error_text_with_names_if_open(&device, std::move(text));
}

}  // namespace

std::string relay_failure_text(CoreState& state, std::string text, Wording wording) {
  return worded(state, std::move(text), wording);
}

std::string relay_failure_text(CoreState& state, const core::net::NetError& cause, std::string text,
                               Wording wording) {
  // Must come before worded(), which asks the device whether it needs a reconnect.
  if (state.device && core::net::connection_lost(*state.device, cause)) state.device->mark_dead();
  return worded(state, std::move(text), wording);
}

}  // namespace nolvane::app::commands
