// A room content (kind "room") arriving in a room: its name and description,
// and the roles a member states with it. A device just added learns the name
// this way and, while the room's roles are unknown, keeps the roles its
// adder states; later renames are taken only when marked as a room change
// and sent by the owner or an admin. The room-message applier maps the
// outcome to its own result type.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"
#include "core/records/message.h"
#include "core/records/record_error.h"
#include "core/records/role_record.h"

namespace nolvane::core::records {

// What the room-name step needs of the store, inside the caller's transaction.
// A failure of the store comes back as RecordError Store; the store keeps its
// own error and gives that to its caller.
class RoomNameStore {
 public:
  virtual ~RoomNameStore() = default;
  // True when the room's roles are stored and name no owner: a private chat.
  [[nodiscard]] virtual expected<bool, RecordError> is_private_chat(std::string_view room) = 0;
  [[nodiscard]] virtual expected<std::optional<std::pair<std::string, std::optional<std::string>>>,
                                 RecordError>
  room_name_and_description(std::string_view room) = 0;
  // Who added this device to the room.
  [[nodiscard]] virtual expected<std::optional<std::string>, RecordError> room_added_by(
      std::string_view room) = 0;
  [[nodiscard]] virtual expected<std::optional<std::string>, RecordError> own_identity_text() = 0;
  // Whether the room's roles are still unknown and open to the adder's statement.
  [[nodiscard]] virtual expected<bool, RecordError> room_roles_trusted(std::string_view room) = 0;
  [[nodiscard]] virtual expected<void, RecordError> put_role_confirm(std::string_view room,
                                                                     std::string_view person,
                                                                     const StatedRoles& roles,
                                                                     std::int64_t at) = 0;
  // Settles the role chain at the room's next place and the current time.
  [[nodiscard]] virtual expected<void, RecordError> settle_role_chain(std::string_view room) = 0;
  [[nodiscard]] virtual expected<std::optional<RoleHolders>, RecordError> current_role_holders(
      std::string_view room, const std::function<bool(std::string_view person)>& person_has_member) = 0;
  [[nodiscard]] virtual expected<void, RecordError> put_room_name(
      std::string_view room, std::string_view name, const std::optional<std::string>& description) = 0;
};

struct RoomNameOutcome {
  enum class Kind {
    RoomNamed,    // the name (and description) were taken
    RolesStated,  // the name was not taken, but the adder's stated roles were kept
  };
  Kind kind;
  std::string name;  // RoomNamed only
  bool operator==(const RoomNameOutcome&) const = default;
};

// Refusals are RecordError Refused with their fixed texts; store failures
// come back as they are. A refusal after roles were recorded relies on the
// caller rolling the whole entry back.
[[nodiscard]] expected<RoomNameOutcome, RecordError> apply_room_content(
    RoomNameStore& store, std::string_view room, const MessageContent::Room& content, std::string_view author,
    bool author_is_agent, const std::function<bool(std::string_view person)>& person_has_member,
    std::int64_t at, bool room_change_mark);

}  // namespace nolvane::core::records
