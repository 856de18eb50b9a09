// A room as the relay keeps it, and the membership helpers shared by the
// room, membership and directory requests.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "relay/relay.h"

namespace nolvane::relay {

enum class RoomList : int { kRemovals = 1, kStranded = 2, kRejoins = 3 };

// Why a person has no members in a room any more (room_people.gone).
enum class PersonGone : int { kNo = 0, kLeft = 1, kRemoved = 2 };

struct RoomRow {
  std::string room;
  bool is_private = false;
  std::string pair_a, pair_b;  // the two people of a private chat
  Bytes group_id;
  std::uint64_t epoch = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t first_kept = 0;
  std::int64_t last_at = 0;  // the time of the room's newest entry, kept past its drop
  bool deleted = false;
  std::string open_record;
  std::string open_identity;
};

inline constexpr std::string_view kRoomDeleted = "this room was deleted by its owner";
inline constexpr std::string_view kRemovedFromRoom = "removed from this room";
inline constexpr std::string_view kNotMember = "not a member of this room";

std::optional<RoomRow> load_room(Db& db, std::string_view room);
bool is_member(Db& db, std::string_view room, std::string_view identity);
bool in_list(Db& db, std::string_view room, RoomList list, std::string_view identity);
bool person_has_members(Db& db, std::string_view room, std::string_view person);
std::vector<std::string> list_of(Db& db, std::string_view room, RoomList list);

// The room for a content operation by `identity`: the gone texts for a
// deleted room, a removed identity and anyone else who is not a member. Its
// row leaves open_record and open_identity empty.
std::expected<RoomRow, Refusal> require_member(Relay& relay, std::string_view room,
                                               std::string_view identity);

// Inside the caller's transaction.
void add_member(Relay& relay, std::string_view room, std::string_view identity);
// Also drops the identity's pending Welcomes of the room.
void remove_member_into_removals(Relay& relay, std::string_view room, std::string_view identity);
void add_to_list(Relay& relay, std::string_view room, RoomList list, std::string_view identity);
void mark_person_gone(Relay& relay, std::string_view room, std::string_view person, PersonGone why);
// Nothing when the person never had a member in the room.
std::optional<PersonGone> person_state(Db& db, std::string_view room, std::string_view person);

std::string removals_notice(std::string_view room);

}  // namespace nolvane::relay
