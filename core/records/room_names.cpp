/*
 * Decides whether a room content may name a room, and stores the roles stated with it. Agents and
 * private chats are refused first; then stated roles are recorded while the room is still open to
 * them, and only after that is the name judged. So a name that is not taken can still end as
 * RolesStated when the sender is the adder.
 */
#include "core/records/room_names.h"

#include <algorithm>

#include "proto/identity.h"

namespace nolvane::core::records {

namespace {

using proto::person_of;

unexpected<RecordError> refuse(const char* text) { return unexpected(RecordError::refused(text)); }

}  // namespace

expected<RoomNameOutcome, RecordError> apply_room_content(
    RoomNameStore& store, std::string_view room, const MessageContent::Room& content, std::string_view author,
    bool author_is_agent, const std::function<bool(std::string_view person)>& person_has_member,
    std::int64_t at, bool room_change_mark) {
  if (author_is_agent)
    return refuse("agents do not name rooms; a room's name comes only from a person's device");
  NV_TRY(bool private_chat, store.is_private_chat(room));
  if (private_chat) return refuse("a private chat has no name");

  // Drops the device part, so a person's devices all count as the same sender.
  const std::string_view sender = person_of(author);
  NV_TRY(auto stored, store.room_name_and_description(room));
  const bool same = stored && stored->first == content.name && stored->second == content.description;
  NV_TRY(std::optional<std::string> adder, store.room_added_by(room));
  NV_TRY(std::optional<std::string> own_identity, store.own_identity_text());
  const bool sender_is_adder = adder && *adder == sender;
  const bool sender_is_own = own_identity && person_of(*own_identity) == sender;

  // Reads content.roles without a check, so call it only where they are present.
  auto record_roles = [&]() -> expected<void, RecordError> {
    NV_TRY_VOID(store.put_role_confirm(room, sender, *content.roles, at));
    return store.settle_role_chain(room);
  };

  bool stated_by_adder = false;
  if (content.roles) {
    NV_TRY(bool open_to_statement, store.room_roles_trusted(room));
    if (open_to_statement) {
      stated_by_adder = sender_is_adder;
      NV_TRY_VOID(record_roles());
    }
  }
  const RoomNameOutcome stated{RoomNameOutcome::Kind::RolesStated, {}};

  // An unchanged name and description is no rename, so anyone may repeat it. A first name goes
  // without a mark only when the adder is this device's own person.
  const bool take_at_once = (!stored && sender_is_adder && sender_is_own) || same;
  if (!take_at_once) {
    if (!room_change_mark) {
      if (stated_by_adder) return stated;
      return refuse("a rename must come marked as a room change; this one did not");
    }
    NV_TRY(std::optional<RoleHolders> holders, store.current_role_holders(room, person_has_member));
    if (!holders) {
      if (stated_by_adder) return stated;
      return refuse("this room's roles are not known yet");
    }
    const bool holder =
        (holders->owner && *holders->owner == sender) ||
        std::find(holders->admins.begin(), holders->admins.end(), sender) != holders->admins.end();
    if (!holder) {
      if (stated_by_adder) return stated;
      return refuse("only the room's owner and admins rename it");
    }
  }

  // Roles that come with an accepted name are recorded even when the room was no longer open to
  // statements; when it was open, this is the second time.
  if (content.roles) NV_TRY_VOID(record_roles());
  NV_TRY_VOID(store.put_room_name(room, content.name, content.description));
  return RoomNameOutcome{RoomNameOutcome::Kind::RoomNamed, content.name};
}

}  // namespace nolvane::core::records
