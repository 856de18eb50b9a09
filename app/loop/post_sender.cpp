#include "app/loop/post_sender.h"

#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <utility>

#include "app/loop/exchange_common.h"
#include "app/loop/post_uploads.h"
#include "app/support/lending.h"
#include "core/net/store_adapter.h"
#include "core/ops/room_step.h"
#include "core/store/outbox.h"
#include "core/sync/flush.h"

namespace nolvane::app {
namespace {

using core::net::ParkedStep;

// kFlush: what waits next needs the flush's own steps, over the client lent
// out with the lock let go.
enum class Next { kGoOn, kLookAgain, kFlush, kEnd };

// The read and confirm that end a batch, on their way with the lock let go.
struct Pending {
  std::optional<core::net::ParkedRoomRead> read;
  std::optional<std::uint64_t> confirm;
};

// A failed relay step ends the sender; the loop reconnects when it was the
// connection.
Next ended(CoreState& state, core::net::RelayClient& client, const core::net::NetError& error) {
  spdlog::debug("posting: a step ended: {}", error.to_string());
  if (core::net::connection_lost(client, error)) client.mark_dead();
  note_dead_connection(state);
  return Next::kEnd;
}

// The answer of the pending read or confirm, once here.
Next pending_step(CoreState& state, const std::string& room, bool& changed, Pending& pending) {
  core::net::RelayClient& client = *state.device;
  const std::uint64_t request = pending.read ? pending.read->request : *pending.confirm;
  auto answer = client.parked_answer(request);
  if (answer && !*answer) return Next::kLookAgain;
  if (!answer) return ended(state, client, answer.error());
  if (!pending.read) {
    // The confirm only moves the relay's mark; its answer says nothing more.
    pending.confirm.reset();
    return Next::kGoOn;
  }
  const core::net::ParkedRoomRead read = *pending.read;
  pending.read.reset();
  changed = true;
  auto confirm = core::net::apply_room_read_parked(client, room, read, std::move(**answer));
  if (!confirm) return ended(state, client, confirm.error());
  pending.confirm = *confirm;
  return pending.confirm ? Next::kLookAgain : Next::kGoOn;
}

// One step under the lock. `read_owed`: a post was taken since the room was
// last read.
Next sender_step(CoreState& state, const std::string& room, bool& changed, bool& read_owed,
                 Pending& pending) {
  if (!state.device) return Next::kEnd;
  if (!state.connection_up) {
    // An answer still to come is read by nobody now.
    if (pending.read) state.device->forget_parked(pending.read->request);
    if (pending.confirm) state.device->forget_parked(*pending.confirm);
    return Next::kEnd;
  }
  if (pending.read || pending.confirm) return pending_step(state, room, changed, pending);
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
      return Next::kFlush;
    case ParkedStep::kIdle: {
      if (!read_owed) return Next::kEnd;
      // The room's read gives each post taken the relay's place and time,
      // and its confirm, as the flush's room step does after its sends;
      // posts queued meanwhile go after it.
      read_owed = false;
      auto read = core::net::send_room_read_parked(client, room);
      if (!read) return ended(state, client, read.error());
      if (!*read) return Next::kEnd;
      pending.read = *read;
      return Next::kLookAgain;
    }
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
  Pending pending;
  for (;;) {
    bool changed = false;
    std::optional<CoreLock> lock = detail::relock_same_client(core, mark);
    if (!lock) lock.emplace(lock_app_state(core));
    // A client lent to a command or a job comes back to this sender.
    if (!(*lock)->device && ((*lock)->busy || (*lock)->backup_running)) {
      lock->unlock();
      if (!app.pools.sleep_for(kPostAnswerLook)) {
        lock_app_state(core)->rooms_sending.erase(room);
        return;
      }
      continue;
    }
    bool replaced = !(*lock)->device || detail::mark_of(*(*lock)->device) != mark;
    Next next = Next::kEnd;
    if (!replaced) {
      // A post's files go up before the post: each upload lets the lock go.
      const UploadStep upload = upload_next_file(app, lock, room, mark, changed);
      if (upload == UploadStep::kNone) next = sender_step(**lock, room, changed, read_owed, pending);
      if (upload == UploadStep::kDone) next = Next::kGoOn;
      if (next == Next::kFlush) {
        // The rows say how it went; a client lent to other work now is looked
        // at again when it comes back.
        auto flushed = over_lent_client(*lock, [&](core::net::RelayClient& client) {
          return core::net::flush_and_confirm_room(client, room);
        });
        changed = changed || flushed.has_value();
        const bool lent = (*lock)->busy || (*lock)->backup_running;
        next = flushed || !lent ? Next::kEnd : Next::kLookAgain;
      }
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

void start_senders_for_taken_posts(AppHandle& app, CoreState& state) {
  if (!state.device || !state.connection_up) return;
  for (const std::string& room : std::exchange(state.posts_taken_while_lent, {}))
    start_post_sender(app, state, room);
}

void start_post_sender(AppHandle& app, CoreState& state, std::string_view room) {
  if (!state.device || !state.rooms_sending.emplace(room).second) return;
  const detail::ClientMark mark = detail::mark_of(*state.device);
  app.pools.spawn([&app, room = std::string(room), mark] { send_room_posts(app, room, mark); });
}

}  // namespace nolvane::app
