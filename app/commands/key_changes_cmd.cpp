/*
 * Answers the account-key commands out of the store held in the app state. The two readers take
 * the lock, gather everything they need, and let it go before the reply is built; a list is made
 * row by row, each change matched against the rooms of this device. Accepting a key goes further:
 * it connects, lends the client to the relay work, then fetches client and store anew to word the
 * summary. A failed read ends the command with its text, so no partial list goes out.
 */
#include "app/commands/key_changes_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "app/checks/key_change_texts.h"
#include "app/commands/people_commands.h"
#include "app/errors/error_path.h"
#include "app/errors/readable.h"
#include "app/rows/room_records.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/relay_failure.h"
#include "base/unicode.h"
#include "core/net/store_adapter.h"
#include "core/ops/key_change.h"
#include "core/store/identity.h"
#include "core/store/key_changes.h"
#include "core/store/profiles.h"
#include "core/store/rooms.h"

namespace nolvane::app::commands {

namespace {

using core::net::NetError;

// One row per change; the rooms are those holding one of the person's
// identities and those the take-back is to bring the person back into, whose
// old devices were removed at the start-over.
expected<rows::KeyChangeView, std::string> key_change_view(const core::store::Store& store,
                                                           const std::vector<std::string>& rooms,
                                                           const core::store::KeyChange& change,
                                                           bool unfinished) {
  rows::KeyChangeView view;
  view.nickname = change.nickname ? *change.nickname : std::string("unknown person");
  view.code = change.code;
  view.new_key = checks::to_hex(change.new_key);
  view.unfinished = unfinished;
  // Read once per change, as the same noted rooms are checked against each room in the loop.
  auto noted = core::store::take_back_rooms(store, change.person);
  if (!noted) return unexpected("the rooms to take back into could not be read: " + noted.error().message());
  for (const std::string& room : rooms) {
    auto members = core::store::room_members(store, room);
    if (!members) {
      return unexpected(
          fmt::format("the members of {} could not be read: {}", room, members.error().message()));
    }
    // Either reason is enough, and a room meeting both is still listed once. With rooms r1, r2 and
    // r3, r2 noted and an identity of the person only in r1, the row lists r1 and r2.
    bool holds = std::ranges::find(*noted, room) != noted->end();
    for (const std::string& identity : *members) holds |= identity_account_end(identity) == change.person;
    if (!holds) continue;
    // Once a name is set, later rooms are not asked, so room order decides which one is shown.
    if (!view.name) {
      auto name = core::store::profile_name_in_room(store, room, change.person);
      if (!name) return unexpected("a display name could not be read: " + name.error().message());
      view.name = std::move(*name);
    }
    NV_TRY(std::string label, checks::room_name_or_unnamed(store, room));
    view.rooms.push_back(rows::KeyChangeRoom{room, std::move(label)});
  }
  // With no matching room the row still goes out, with an empty room list and no display name.
  return view;
}

}  // namespace

CommandResult key_code_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_app_state(*app.state.core());
  auto store = store_of_state(*lock);
  if (!store) return unexpected(ui_error(store.error()));
  auto code = core::store::own_key_code(**store);
  if (!code) {
    // Worded while the lock is held, because the text is made with the store.
    return unexpected(ui_error(
        error_text_with_names(**store, "your key code could not be read: " + code.error().message())));
  }
  lock.unlock();
  return json::Value(std::move(*code));
}

CommandResult key_changes_body(AppHandle& app, const CommandArgs&) {
  // The reading lock lets this list answer while the client is lent out to relay work.
  CoreLock lock = lock_for_reading(*app.state.core());
  auto read = read_store(*lock);
  if (!read) return unexpected(ui_error(read.error()));
  // Points into the store behind the lock, so it is used only until the unlock below.
  const core::store::Store* const store = &read->get();
  auto waiting = core::store::unaccepted_key_changes(*store);
  if (!waiting) {
    return unexpected(ui_error("the waiting key changes could not be read: " + waiting.error().message()));
  }
  auto open = core::store::accepted_key_changes(*store);
  if (!open) {
    return unexpected(ui_error("the unfinished key changes could not be read: " + open.error().message()));
  }
  std::vector<rows::KeyChangeView> views;
  // With both lists empty the rooms are not read and the reply is an empty list.
  if (!waiting->empty() || !open->empty()) {
    auto rooms = core::store::room_ids(*store);
    if (!rooms) return unexpected(ui_error("the rooms could not be read: " + rooms.error().message()));
    // The lists are told apart by address: one waiting and two open changes give unfinished as
    // false, true, true.
    for (const auto* list : {&*waiting, &*open}) {
      for (const core::store::KeyChange& change : *list) {
        auto view = key_change_view(*store, *rooms, change, list == &*open);
        if (!view) return unexpected(ui_error(view.error()));
        views.push_back(std::move(*view));
      }
    }
  }
  lock.unlock();
  return Reply::written(rows::to_json(views));
}

CommandResult accept_key_change_body(AppHandle& app, const CommandArgs& args) {
  // Parsed before the lock, so text that is not hex is refused without connecting.
  const std::optional<Bytes> key = checks::parse_new_key_hex(trim_white_space(args.string("newKeyHex")));
  if (!key) return unexpected(ui_error(kNotHex));
  CoreLock lock = lock_app_state(*app.state.core());
  // Connecting may let the lock go, so the client, store and change are read only after it.
  if (auto connected = connect_this_device(lock); !connected) return unexpected(ui_error(connected.error()));
  auto client = store_or_busy_error(*lock);
  if (!client) return unexpected(ui_error(client.error()));
  auto store = core::net::store_of(**client, "accepting a key change");
  if (!store) return unexpected(ui_error(store.error().to_string()));
  auto change = core::store::key_change_to(**store, *key);
  if (!change) return unexpected(ui_error("the key change could not be read: " + change.error().message()));

  using Outcome = expected<core::net::KeyChangeOutcome, NetError>;
  // Two layers of failure: the outer text means the client could not be lent, the inner NetError
  // that the acceptance itself failed. A key with no change waiting becomes an inner refusal
  // without lending the client.
  auto outcome = [&]() -> expected<Outcome, std::string> {
    if (!*change) return Outcome(unexpected(NetError::refused(std::string(kNoKeyChangeWaiting))));
    return over_lent_client(lock, [&](core::net::RelayClient& client) {
      return core::net::accept_account_key_change(client, (*change)->person, *key);
    });
  }();
  if (!outcome) return unexpected(ui_error(outcome.error()));
  if (!*outcome) {
    return unexpected(ui_error(relay_failure_text(
        *lock, outcome->error(), "the new key could not be accepted: " + outcome->error().to_string())));
  }
  // The lock was let go during the relay work, so the earlier client and store pointers may no
  // longer hold and are fetched again.
  auto again = store_or_busy_error(*lock);
  if (!again) return unexpected(ui_error(again.error()));
  store = core::net::store_of(**again, "accepting a key change");
  if (!store) return unexpected(ui_error(store.error().to_string()));
  auto summary = checks::key_change_summary(**store, **outcome, (*change)->person);
  if (!summary) return unexpected(ui_error(summary.error()));
  // Let go before the event, so that whoever handles it can take the lock.
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return json::Value(std::move(*summary));
}

}  // namespace nolvane::app::commands
