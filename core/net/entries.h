// Room entries as the relay serves them in `read` answers, the signed role
// records that travel in entries and in `rolesChain`, the element readers of
// a read answer's lists, and two small answers (`keyResets`, `invites`).
// Every failure is NetError::Unexpected with a fixed sentence; a list fails
// whole at its first bad element. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/error.h"
#include "core/records/role_record.h"

namespace nolvane::core::net {

// Reads a role record's text to refuse unreadable ones, giving the record
// reader's own text on failure. The parsed record is not kept here.
using RoleRecordCheck = std::function<expected<void, std::string>(std::string_view record_text)>;

// One entry of a room: a message entry (sealed bytes, never empty) or a role
// entry (a signed role record, empty bytes).
struct RoomEntry {
  std::uint64_t seq = 0;
  std::int64_t at = 0;
  std::string from;
  bool from_agent = false;  // `from` reads as an agent identity
  Bytes bytes;
  bool change = false;                  // the change mark "room": an MLS Commit of the room's group
  std::optional<std::uint64_t> repair;  // the place named by a repair mark
  std::optional<records::SignedRoleRecord> record;

  bool is_role_entry() const { return record.has_value(); }

  // `room` is used only in texts.
  [[nodiscard]] static expected<RoomEntry, NetError> parse(const json::Value& entry, std::string_view room,
                                                           const RoleRecordCheck& check_record);
  bool operator==(const RoomEntry&) const = default;
};

// {"record": text, "sig": text}.
[[nodiscard]] expected<records::SignedRoleRecord, NetError> parse_signed_role_record(
    const json::Value& value);

// The elements of a read answer's `entries` list, in order.
[[nodiscard]] expected<std::vector<RoomEntry>, NetError> read_entries(const json::Array& list,
                                                                      std::string_view room,
                                                                      const RoleRecordCheck& check_record);
// The elements of a read answer's `rolesChain`, each record text readable.
[[nodiscard]] expected<std::vector<records::SignedRoleRecord>, NetError> read_roles_chain(
    const json::Array& list, std::string_view room, const RoleRecordCheck& check_record);

// Lists of texts whose elements are examined for their JSON type only.
enum class TextList { Rejoins, Removals, Stranded, AgentsReady, HolderAdmins, RemovedDevices };
[[nodiscard]] expected<std::vector<std::string>, NetError> read_text_list(const json::Array& list,
                                                                          TextList which);

struct KeyResets {
  std::vector<std::string> people;
  std::int64_t at = 0;  // never negative
  bool operator==(const KeyResets&) const = default;
};
[[nodiscard]] expected<KeyResets, NetError> parse_key_resets_answer(const json::Value& ok);

struct InviteView {
  std::string id;
  std::int64_t created = 0;
  std::optional<std::int64_t> expires;
  std::optional<std::int64_t> used_at;
  bool taken_back = false;
  // Who signed up with it: their person id and the relay's nickname.
  std::optional<std::string> used_by;
  std::optional<std::string> used_by_nickname;
  bool operator==(const InviteView&) const = default;
};
// One element of the `invites` list; `usedBy` and `usedByNickname` are
// taken when both are texts.
[[nodiscard]] expected<InviteView, NetError> parse_invites_answer(const json::Value& invite);
// `takenBack`: absent or null false, else true or false.
[[nodiscard]] expected<bool, NetError> read_taken_back(const json::Value& invite);

}  // namespace nolvane::core::net
