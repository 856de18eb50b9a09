/*
 * Carries out six room commands by pairing requests to the relay with writes to the local store. A
 * command body takes the state lock, makes its checks and lends the relay client to a job through
 * over_lent_client. That call gives two nested results: the outer error is its own, the inner one
 * is the job's and goes through fail_after_relay. Success ends in done, which gives up the lock,
 * so nothing may touch the state after it. Rename and describe share one path because name and
 * description are sent together; delete and leave share another that differs only in the function
 * asking the relay.
 */
#include "app/commands/room_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "app/checks/room_change.h"
#include "app/errors/error_path.h"
#include "app/loop/event_forwarder.h"
#include "app/report_hook.h"
#include "app/rows/member_rows.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "app/support/relay_failure.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/refusals.h"
#include "core/net/store_adapter.h"
#include "core/ops/remove_leave.h"
#include "core/ops/roles_ops.h"
#include "core/ops/settings_ops.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/records/message.h"
#include "core/rooms/create_room.h"
#include "core/store/message_queries.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/sync/flush.h"
#include "core/sync/sync_pass.h"
#include "proto/identity.h"

namespace nolvane::app::commands {

namespace {

using core::net::NetError;

constexpr std::string_view kNoLongerSynced =
    "this room is no longer synced: its owner deleted it, or this device left";

// Ends a command that succeeded. It needs the lock still held on entry, because
// note_dead_connection works on the locked state.
CommandResult done(AppHandle& app, CoreLock& lock, json::Value result = json::Value(nullptr)) {
  // A flush that failed after the work was queued may have left the
  // connection dead; the next command then connects first.
  note_dead_connection(*lock);
  // Unlocked before the event goes out, so that whoever reacts to "changed" can take the lock
  // instead of waiting for this command.
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return result;
}

// Takes the state itself, so the caller must still hold the lock and must not have called done.
// Failed reads of the local store come through here as well as relay errors. ui_error is applied
// last, to the finished text.
CommandResult fail_after_relay(CoreState& state, std::string text) {
  return unexpected(ui_error(relay_failure_text(state, std::move(text), Wording::kReadable)));
}

// Making a room as far as the relay's "open": its local rows and group, the
// signed opening record and the request. Gives the room id once the relay took it. A
// refusal forgets the local room again, so a retry never leaves a room the
// relay does not know; a missing answer keeps it for the next sync to settle.
expected<std::string, NetError> open_new_room(core::net::RelayClient& client, std::string_view name) {
  // The agent check comes before anything is written, so an agent's attempt leaves no local room
  // behind.
  NV_TRY(bool agent, core::net::own_identity_is_agent(client));
  NV_TRY_VOID(core::net::refuse_for_agent(agent, "do this"));
  // Wrapped as a store refusal, which puts "refused: " before the rule's text: a tab in the name
  // ends as "the room could not be created: refused: invalid message: name: may not hold control
  // characters".
  if (auto checked = core::records::check_room_name(name); !checked) {
    return unexpected(NetError::store(core::store::StoreError::refused(checked.error().message())));
  }
  NV_TRY(core::store::Store * store, core::net::store_of(client, "making a room"));
  // The id is made on this device, so the local rows, the signed record and the request can all
  // carry it before the relay has answered.
  std::string room = core::records::new_message_id();
  // From here on the store holds a room the relay has not heard of. The group info that comes back
  // goes into the request below.
  NV_TRY(Bytes group_info, core::net::from_store(core::rooms::create_room(*store, room, name)));
  NV_TRY(core::store::OwnIdentity own, core::net::require_own_identity(*store));
  // The role record names the person as owner, not this one device, so only the person part of the
  // identity is used. It is a view, so `own` has to outlive it.
  NV_TRY(std::string_view person, core::net::split_identity(own.identity));
  NV_TRY(std::int64_t now, core::net::now_ms(client.clock()));
  // The record is sent as the signer returned it, next to its signature; building it anew for the
  // request could give text the signature does not match.
  NV_TRY(core::records::SignedRoleRecord signed_record,
         core::net::from_store(
             core::store::sign_role_record(*store, opening_role_record(room, std::string(person), now))));
  json::Value record;
  record.set("record", signed_record.record);
  record.set("sig", signed_record.sig);
  json::Value body;
  body.set("room", room);
  // The group info is raw bytes, which a JSON string cannot carry as they are.
  body.set("groupInfo", base64_encode(group_info));
  body.set("record", std::move(record));
  // Without an answer the function returns here and never reaches the drop below. Only an answer
  // that says no removes the local room.
  NV_TRY(core::net::Answer answer, client.request("open", std::move(body)));
  if (std::optional<std::string> refused = core::net::refusal_text(answer)) {
    // If the drop itself fails, its error is returned in place of the relay's refusal.
    NV_TRY_VOID(core::net::from_store(core::store::drop_unopened_room(*store, room)));
    return unexpected(NetError::refused(std::move(*refused)));
  }
  return room;
}

// Naming is an ordinary room message put in the outbox with its own new id. Nothing is sent here;
// the caller flushes afterwards, and a later sync can still deliver it if that flush fails.
expected<void, NetError> queue_room_name(core::net::RelayClient& client, std::string_view room,
                                         std::string_view name) {
  NV_TRY(core::store::Store * store, core::net::store_of(client, "naming a room"));
  const core::records::MessageContent content{core::records::MessageContent::Room{
      core::records::new_message_id(), std::string(name), std::nullopt, std::nullopt}};
  NV_TRY(std::int64_t now, core::net::now_ms(client.clock()));
  NV_TRY(auto queued, core::net::from_store(core::outbox::enqueue_message(*store, room, content, now)));
  (void)queued;
  return {};
}

// Sends "deleteRoom"; a refusal settles a gone room first and is the error.
expected<void, NetError> delete_on_relay(core::net::RelayClient& client, std::string_view room) {
  // Asked before the request, so a private chat is turned down without sending "deleteRoom". The
  // error still reads like a relay refusal: "the server refused: a private chat has no owner or
  // admins".
  NV_TRY(bool private_chat, core::net::room_roles_for_change(client, room));
  if (private_chat) return unexpected(NetError::refused("a private chat has no owner or admins"));
  json::Value body;
  body.set("room", room);
  NV_TRY(core::net::Answer answer, client.request("deleteRoom", std::move(body)));
  if (std::optional<std::string> refused = core::net::refusal_text(answer)) {
    // Runs before the refusal is moved into the error, since it reads that text. If settling
    // fails, its own error is returned instead.
    NV_TRY_VOID(core::net::settle_gone_room(client, room, *refused));
    return unexpected(NetError::refused(std::move(*refused)));
  }
  NV_TRY(core::store::Store * store, core::net::store_of(client, "deleting a room"));
  NV_TRY(std::int64_t now, core::net::now_ms(client.clock()));
  // Marked only after the relay agreed, so an unanswered or refused request does not mark the room
  // as deleted here.
  return core::net::from_store(core::store::mark_room_deleted(*store, room, now));
}

// Every identity of `person` in the room, after the checks only this
// device can make: a room it no longer syncs, and the other person of a
// private chat.
expected<std::vector<std::string>, NetError> removal_list(core::net::RelayClient& client,
                                                          std::string_view room, std::string_view person) {
  NV_TRY(core::store::Store * store, core::net::store_of(client, "removing a member"));
  NV_TRY(bool deleted, core::net::from_store(core::store::is_room_deleted(*store, room)));
  NV_TRY(bool left, core::net::from_store(core::store::has_left_room(*store, room)));
  if (deleted || left) return unexpected(NetError::refused(std::string(kNoLongerSynced)));
  NV_TRY(auto roles, core::net::from_store(core::store::room_roles(*store, room)));
  // Roles may be missing from the store; then this check is skipped and the member list decides
  // alone. In a private chat only the other person is turned down, so one's own identities still
  // pass.
  if (roles && roles->is_private()) {
    NV_TRY(core::store::OwnIdentity own, core::net::require_own_identity(*store));
    NV_TRY(std::string_view me, core::net::split_identity(own.identity));
    if (roles->private_chat_peer(me) == person) {
      return unexpected(NetError::refused("nobody removes the other person in a private chat"));
    }
  }
  NV_TRY(std::vector<std::string> members, core::net::from_store(core::store::room_members(*store, room)));
  // The list is empty when the person has no identity in the room; that is not an error at this
  // point.
  return identities_of_person(std::move(members), person);
}

// Connects and checks that this device's role lets it change the room's name
// and description (`not_allowed` when it does not); gives the store.
expected<core::store::Store*, std::string> store_to_change_room(CoreLock& lock, std::string_view room,
                                                                std::string_view not_allowed) {
  // The rights come from the roles held in the local store. A room whose roles are not held, a
  // private chat and a room already left all end in the same `not_allowed` text. The pointer given
  // back leads into the locked state, and both callers read through it before they lend the client
  // out.
  NV_TRY_VOID(connect_this_device(lock));
  NV_TRY(core::store::Store * store, store_of_state(*lock));
  NV_TRY(rows::RoomRights rights, rows::room_roles_row(*store, room));
  if (!rights.can_rename) return unexpected(std::string(not_allowed));
  return store;
}

// Tells the room its name and description; `failed` leads the error's text.
CommandResult tell_room_change_body(AppHandle& app, CoreLock& lock, std::string_view room,
                                    std::optional<std::string> description, std::string name,
                                    std::string_view failed) {
  // The caller passes the field it is not changing with its present value, since the two travel
  // together. The job moves both strings out of this function's parameters, so it can run only
  // once.
  auto told = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return checks::tell_room_change(client, room, std::move(description), std::move(name));
  });
  if (!told) return command_failure(told.error());
  // The job's error is already text here, unlike the NetError of the other commands, so it is
  // joined without to_string.
  if (!*told) return fail_after_relay(*lock, std::string(failed) + told->error());
  return done(app, lock);
}

// A command that asks the relay one thing of the room its arguments name;
// `failed` leads the error's text.
CommandResult room_request_body(AppHandle& app, const CommandArgs& args, std::string_view failed,
                                expected<void, NetError> (*ask)(core::net::RelayClient&, std::string_view)) {
  // A blank room is answered before the lock is taken, so it neither waits for another command nor
  // connects.
  const std::string room(trim_white_space(args.string("room")));
  if (room.empty()) return command_failure(kRoomEmpty);
  CoreLock lock = lock_when_idle_within(app.state);
  if (auto connected = connect_this_device(lock); !connected) return command_failure(connected.error());
  auto asked = over_lent_client(lock, [&](core::net::RelayClient& client) { return ask(client, room); });
  if (!asked) return command_failure(asked.error());
  if (!*asked) return fail_after_relay(*lock, std::string(failed) + asked->error().to_string());
  return done(app, lock);
}

}  // namespace

// The values are matched by position: room, n, prev, form, by and time, so a change in the order
// of RoleRecord's fields has to be followed here. `person` is copied, not moved, because it fills
// both owner and signer.
core::records::RoleRecord opening_role_record(std::string room, std::string person, std::int64_t at) {
  return core::records::RoleRecord{
      std::move(room), 0, "", core::records::RoleRecord::Ordinary{person, {}, {}}, person, at};
}

// Trimming comes first, so white space at the ends counts neither towards the length limit nor as
// a control character.
expected<std::optional<std::string>, std::string> description_argument(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  std::string description;
  description.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // Only a carriage return directly before a line feed is dropped. In "one\r\r\ntwo" the first
    // is followed by another carriage return and stays, the second goes, and the "\r" left over
    // makes the check below refuse the text.
    if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
    description += trimmed[i];
  }
  // Nothing left means the description is to be cleared, which is a valid outcome and skips the
  // rule check.
  if (description.empty()) return std::optional<std::string>();
  if (auto checked = core::records::check_room_description(description); !checked) {
    return unexpected(checked.error().message());
  }
  return std::optional<std::string>(std::move(description));
}

// Compares the whole person part and not a prefix, so an account whose id merely begins with
// `person` is left out. Sorting makes the result independent of the order in which the members
// were read.
std::vector<std::string> identities_of_person(std::vector<std::string> members, std::string_view person) {
  std::erase_if(members, [&](const std::string& identity) { return proto::person_of(identity) != person; });
  std::sort(members.begin(), members.end());
  return members;
}

CommandResult create_room_body(AppHandle& app, const CommandArgs& args) {
  const std::string name(trim_white_space(args.string("name")));
  if (name.empty()) return command_failure(kRoomNameEmpty);
  CoreLock lock = lock_when_idle_within(app.state);
  if (auto connected = connect_this_device(lock); !connected) return command_failure(connected.error());
  // Keeps apart a room that was made but whose name is still waiting from a room that was not made
  // at all; only the second fails the command.
  struct Made {
    std::string room;
    std::optional<NetError> unsent;  // why the name waits for the next sync
  };
  auto made = over_lent_client(lock, [&](core::net::RelayClient& client) -> expected<Made, NetError> {
    // The order matters: the name message belongs to a room, so the room has to be opened before
    // its name can be queued, and queued before the flush can send it.
    NV_TRY(std::string room, open_new_room(client, name));
    NV_TRY_VOID(queue_room_name(client, room, name));
    Made out{std::move(room), std::nullopt};
    // The relay knows the room now: failing here would have the person make
    // a second one, while the queued name goes out with the next sync anyway.
    if (auto flushed = core::net::flush_and_confirm_room(client, out.room); !flushed)
      out.unsent = flushed.error();
    // Nothing from this call is checked, so it cannot turn the finished room into a failure.
    core::net::send_room_display_name(client, out.room);
    return out;
  });
  if (!made) return command_failure(made.error());
  if (!*made) {
    return fail_after_relay(*lock, "the room could not be created: " + made->error().to_string());
  }
  // Has to run before done, because the text is built from the state while the lock is held.
  if ((*made)->unsent) {
    const NetError& unsent = *(*made)->unsent;
    hook::report_error(
        relay_failure_text(*lock, unsent,
                           fmt::format("the room {} was made; its name goes out with the next sync: {}", name,
                                       unsent.to_string()),
                           Wording::kReadable));
  }
  // The new room's id is the command's result; the other five commands answer null on success.
  return done(app, lock, json::Value(std::move((*made)->room)));
}

CommandResult rename_room_body(AppHandle& app, const CommandArgs& args) {
  const std::string room(trim_white_space(args.string("room")));
  const std::string name(trim_white_space(args.string("name")));
  if (room.empty()) return command_failure(kRoomEmpty);
  if (name.empty()) return command_failure(kRenameNameEmpty);
  // Checked before the lock, so the rule's text reaches the person without a "could not be
  // renamed" lead.
  if (auto checked = core::records::check_room_name(name); !checked)
    return command_failure(checked.error().message());

  CoreLock lock = lock_when_idle_within(app.state);
  auto store = store_to_change_room(lock, room, kOnlyRolesRename);
  if (!store) return command_failure(store.error());
  // Read so that the new name can go out with the description as it stands. A failed read stops
  // the rename; a room that has none passes an empty optional on.
  auto description = core::store::room_description(**store, room);
  if (!description) {
    return fail_after_relay(*lock,
                            "the room's description could not be read: " + description.error().message());
  }
  return tell_room_change_body(app, lock, room, std::move(*description), name,
                               "the room could not be renamed: ");
}

CommandResult set_room_description_body(AppHandle& app, const CommandArgs& args) {
  const std::string room(trim_white_space(args.string("room")));
  if (room.empty()) return command_failure(kRoomEmpty);
  // Checked before the lock. An empty optional is accepted here and clears the description.
  auto description = description_argument(args.string("description"));
  if (!description) return command_failure(description.error());

  CoreLock lock = lock_when_idle_within(app.state);
  auto store = store_to_change_room(lock, room, kOnlyRolesDescribe);
  if (!store) return command_failure(store.error());
  auto name = core::store::room_name(**store, room);
  if (!name) return fail_after_relay(*lock, "the room's name could not be read: " + name.error().message());
  // A description cannot go out without a name beside it, so a room whose name has not been stored
  // yet stops here.
  if (!*name) return command_failure(kNoNameYet);
  return tell_room_change_body(app, lock, room, std::move(*description), std::move(**name),
                               "the room's description could not be saved: ");
}

// The private chat check and the local mark are both in delete_on_relay; the shared body knows
// nothing of them.
CommandResult delete_room_body(AppHandle& app, const CommandArgs& args) {
  return room_request_body(app, args, "the room could not be deleted: ", delete_on_relay);
}

CommandResult leave_room_body(AppHandle& app, const CommandArgs& args) {
  return room_request_body(app, args, "you could not leave the room: ", core::net::leave_room_on_relay);
}

// Unlike the other commands, this one takes the lock before it looks at its arguments:
// check_member_action needs the state to find the member by name, and it also answers for an empty
// room or member.
CommandResult remove_member_body(AppHandle& app, const CommandArgs& args) {
  const std::string member(trim_white_space(args.string("member")));
  CoreLock lock = lock_when_idle_within(app.state);
  auto found = check_member_action(lock, args.string("room"), member);
  if (!found) return command_failure(found.error());
  // Both names refer into `found`, and the job below captures them by reference, so `found` has to
  // live until the job is over.
  const auto& [room, person] = *found;
  auto removed = over_lent_client(lock, [&](core::net::RelayClient& client) -> expected<void, NetError> {
    // All the person's identities go to the relay in one call, so the person's devices and agents
    // are removed together.
    NV_TRY(std::vector<std::string> identities, removal_list(client, room, person));
    return core::net::remove_member_on_relay(client, room, identities);
  });
  if (!removed) return command_failure(removed.error());
  if (!*removed) {
    return fail_after_relay(*lock,
                            fmt::format("{} could not be removed: {}", member, removed->error().to_string()));
  }
  return done(app, lock);
}

}  // namespace nolvane::app::commands
