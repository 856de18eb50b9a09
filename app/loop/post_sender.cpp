#include "app/loop/post_sender.h"

#include <spdlog/spdlog.h>

#include <optional>
#include <string>

#include "app/loop/exchange_common.h"
#include "app/loop/post_uploads.h"
#include "core/net/store_adapter.h"
#include "core/ops/room_step.h"
#include "core/store/outbox.h"
#include "core/sync/flush.h"

namespace nolvane::app {
namespace {

using core::net::ParkedStep;

enum class Next { kGoOn, kLookAgain, kEnd };

// One step under the lock. `read_owed`: a post was taken since the room was
// last read.
Next sender_step(CoreState& state, const std::string& room, bool& changed, bool& read_owed) {
  if (!state.device || !state.connection_up) return Next::kEnd;
  core::net::RelayClient& client = *state.device;
  auto step = core::net::send_rows_parked(client, room);
  if (!step) {
    // The post keeps its mark: the next flush of the room reads it first.
    spdlog::debug("posting: a send in {} ended: {}", room, step.error().to_string());
    if (core::net::connection_lost(client, step.error())) client.mark_dead();
    note_dead_connection(state);
    return Next::kEnd;
  }
  switch (*step) {
    case ParkedStep::kSettled:
      changed = true;
      read_owed = true;
      return Next::kGoOn;
    case ParkedStep::kSent:
      return Next::kGoOn;
    case ParkedStep::kWaiting:
      return Next::kLookAgain;
    case ParkedStep::kFlushOwed:
      // What comes next needs the flush's own steps; the rows say how it went.
      (void)core::net::flush_and_confirm_room(client, room);
      note_dead_connection(state);
      changed = true;
      return Next::kEnd;
    case ParkedStep::kIdle:
      // The room's read gives each post taken the relay's place and time,
      // and its confirm, as the flush's room step does after its sends.
      if (read_owed) {
        (void)core::net::flush_and_confirm_room(client, room);
        note_dead_connection(state);
        changed = true;
      }
      return Next::kEnd;
  }
  return Next::kEnd;
}

// Rows the current client could send in the room now.
bool rows_waiting(CoreState& state, const std::string& room) {
  if (!state.device || !state.connection_up) return false;
  auto store = core::net::store_of(*state.device, "looking at the outbox");
  if (!store) return false;
  auto rows = core::store::waiting_outbox_rows(**store, room);
  return rows && !rows->empty();
}

void send_room_posts(AppHandle& app, const std::string& room, detail::ClientMark mark) {
  SharedCore& core = *app.state.core();
  bool read_owed = false;
  for (;;) {
    bool changed = false;
    std::optional<CoreLock> lock = detail::relock_same_client(core, mark);
    if (!lock) lock.emplace(lock_app_state(core));
    bool replaced = !(*lock)->device || detail::mark_of(*(*lock)->device) != mark;
    Next next = Next::kEnd;
    if (!replaced) {
      // A post's files go up before the post: each upload lets the lock go.
      const UploadStep upload = upload_next_file(app, lock, room, mark, changed);
      if (upload == UploadStep::kNone) next = sender_step(**lock, room, changed, read_owed);
      if (upload == UploadStep::kDone) next = Next::kGoOn;
      replaced = !(*lock)->device || detail::mark_of(*(*lock)->device) != mark;
    }
    // Told before the sender counts as ended, as the loop's forwarder tells
    // under the lock.
    if (changed) emit_event(app, "changed", json::Value());
    // Ended under the same hold as the step, so that a post queued after it
    // starts a sender of its own.
    if (next == Next::kEnd) (*lock)->rooms_sending.erase(room);
    // A post queued meanwhile found this sender running and started none:
    // the current client's sender takes it.
    if (replaced && rows_waiting(**lock, room)) start_post_sender(app, **lock, room);
    lock->unlock();
    if (next == Next::kLookAgain && !app.pools.sleep_for(kPostAnswerLook)) {
      lock_app_state(core)->rooms_sending.erase(room);
      return;
    }
    if (next == Next::kEnd) return;
  }
}

}  // namespace

void start_post_sender(AppHandle& app, CoreState& state, std::string_view room) {
  if (!state.device || !state.rooms_sending.emplace(room).second) return;
  const detail::ClientMark mark = detail::mark_of(*state.device);
  app.pools.spawn([&app, room = std::string(room), mark] { send_room_posts(app, room, mark); });
}

}  // namespace nolvane::app
