/*
 * Resumes a paused room by queueing a message and flushing the room over the lent client, then
 * tells the windows. The work is done under the state lock, the event is sent after it.
 */
#include "app/commands/resume_room.h"

#include <string>

#include "app/errors/error_path.h"
#include "app/loop/event_forwarder.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/relay_failure.h"
#include "core/net/clock.h"
#include "core/net/store_adapter.h"
#include "core/ops/room_step.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/records/message.h"

namespace nolvane::app::commands {

namespace {

expected<void, core::net::NetError> send_resume(core::net::RelayClient& client, const std::string& room) {
  NV_TRY(core::store::Store * store, core::net::store_of(client, "resuming a room"));
  // Each call makes a new id, so resuming twice queues two separate messages.
  const core::records::MessageContent content{
      core::records::MessageContent::Resume{core::records::new_message_id()}};
  NV_TRY(std::int64_t now, core::net::now_ms(client.clock()));
  NV_TRY(auto queued, core::net::from_store(core::outbox::enqueue_message(*store, room, content, now)));
  (void)queued;
  // The message must be queued first, as the flush sends what the room's queue holds.
  NV_TRY(auto flushed, core::net::flush_and_confirm_room(client, room));
  (void)flushed;
  return {};
}

}  // namespace

CommandResult resume_room_body(AppHandle& app, const CommandArgs& args) {
  const std::string& room = args.string("room");
  CoreLock lock = lock_app_state(*app.state.core());
  if (auto connected = connect_this_device(lock); !connected) return command_failure(connected.error());
  auto sent =
      over_lent_client(lock, [&](core::net::RelayClient& client) { return send_resume(client, room); });
  if (!sent) return command_failure(sent.error());
  if (!*sent) {
    return unexpected(ui_error(relay_failure_text(
        *lock, sent->error(), "the resume could not be sent: " + sent->error().to_string())));
  }
  // Checked after a success too, since the connection can break once the flush is confirmed.
  note_dead_connection(*lock);
  // Released before the event goes out, so that nothing reacting to `changed` has to wait for this
  // command.
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return json::Value(nullptr);
}

}  // namespace nolvane::app::commands
