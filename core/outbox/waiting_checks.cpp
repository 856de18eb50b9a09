#include "core/outbox/waiting_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "core/records/message.h"
#include "core/rooms/groups.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/roles.h"
#include "proto/identity.h"

namespace nolvane::core::outbox {
namespace {

using store::Row;

// The waiting message's content, which this program wrote itself: a
// content that does not read, or that claims a newer program, means the
// outbox row is damaged.
expected<records::MessageContent, StoreError> read_waiting_content(std::string_view local_id,
                                                                   std::string_view content) {
  auto parsed = records::parse_message_content(content);
  if (!parsed) {
    return unexpected(StoreError::db(
        fmt::format("the waiting message {} is damaged: {}", local_id, parsed.error().message())));
  }
  if (std::holds_alternative<records::ParsedContent::Newer>(parsed->value)) {
    return unexpected(StoreError::db(fmt::format("the waiting message {} needs a newer nolvane", local_id)));
  }
  return std::get<records::MessageContent>(std::move(parsed->value));
}

using NameRow = std::pair<std::string, std::optional<std::string>>;

expected<std::optional<NameRow>, StoreError> stored_room_name(const Store& store, std::string_view room) {
  return store.connection().query_optional<NameRow>(
      "SELECT name, description FROM room_names WHERE room = ?1", {room},
      [](const Row& r) -> expected<NameRow, StoreError> {
        NV_TRY(std::string name, r.text(0));
        NV_TRY(std::optional<std::string> description, r.opt_text(1));
        return NameRow{std::move(name), std::move(description)};
      });
}

// Whether this identity's person holds the owner's or an admin's role,
// counting only holders with a device still in the room's group.
expected<bool, StoreError> own_person_holds_role(const Store& store, std::string_view room) {
  NV_TRY(std::optional<std::string> identity, own_identity_text(store));
  if (!identity) return false;
  const std::string person(proto::person_of(*identity));
  NV_TRY(mls::GroupState group, rooms::open_room_group_of(store, room));
  const rooms::Members members = rooms::members_of(group);
  NV_TRY(auto holders, current_role_holders(store, room, [&](std::string_view holder) {
           return members.person_has_member(holder);
         }));
  if (!holders) return false;
  if (holders->owner == person) return true;
  return std::find(holders->admins.begin(), holders->admins.end(), person) != holders->admins.end();
}

}  // namespace

expected<std::vector<std::string>, StoreError> outbox_content_with_files(
    const Store& store, std::string_view local_id, const std::optional<std::string>& content) {
  std::vector<std::string> refs;
  if (!content) {
    NV_TRY(auto files, message_files(store, local_id));
    for (auto& file : files) refs.push_back(std::move(file.file_ref));
    return refs;
  }
  NV_TRY(records::MessageContent parsed, read_waiting_content(local_id, *content));
  if (const auto* post = std::get_if<records::MessageContent::Post>(&parsed.value)) {
    for (const records::FileIn& file : post->files) refs.push_back(file.ref);
  }
  return refs;
}

expected<bool, StoreError> recheck_waiting_room_change(const Store& store, std::string_view room,
                                                       std::string_view local_id,
                                                       const std::optional<std::string>& content) {
  if (!content) return false;
  NV_TRY(records::MessageContent parsed, read_waiting_content(local_id, *content));
  const auto* change = std::get_if<records::MessageContent::Room>(&parsed.value);
  if (change == nullptr) return false;
  NV_TRY(std::optional<NameRow> stored, stored_room_name(store, room));
  if (!stored || stored->first != change->name || stored->second != change->description) return true;
  // Restating the room's current name only counts as a change when it comes
  // from someone whose roles let it carry the room's roles along.
  return own_person_holds_role(store, room);
}

}  // namespace nolvane::core::outbox
