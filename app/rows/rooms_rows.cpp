/*
 * Builds the room list by reading each known room's facts from the store, one query after another,
 * and sorting the finished rows. room_summaries looks up this device's identity first, because
 * private chats need its person part to tell who the other side is. It then runs summary_of per
 * room and hands the rows to sort_room_summaries. Errors travel as text: a failed store read about
 * one room goes through room_read_failed, while person_display_name brings its own text.
 */
#include "app/rows/rooms_rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/errors/readable.h"
#include "app/own_identity.h"
#include "core/store/identity.h"
#include "core/store/message_queries.h"
#include "core/store/role_chain.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/store.h"

namespace nolvane::app::rows {
namespace {

namespace store = core::store;

// Stops at the first failing read, so the caller gets a complete row or an error. `own_person` is
// the person part of this device's identity; without it no private chat has a known peer.
expected<RoomSummary, std::string> summary_of(const store::Store& s, const std::string& room,
                                              const std::optional<std::string>& own_person) {
  RoomSummary row;
  row.id = room;
  auto last = store::room_last_sent_at(s, room);
  if (!last) return unexpected(room_read_failed("the messages of {} could not be read", room, last.error()));
  row.last = *last;
  auto roles = store::room_roles(s, room);
  if (!roles) return unexpected(room_read_failed("the roles of {} could not be read", room, roles.error()));
  // A room without stored roles counts as ordinary and is shown by its stored name.
  row.is_private = *roles && (*roles)->is_private();
  if (!row.is_private) {
    auto name = store::room_name(s, room);
    if (!name) return unexpected(room_read_failed("the name of {} could not be read", room, name.error()));
    row.name = shown_room_name(room, *name);
  } else {
    // The roles can be dereferenced unchecked here, because is_private is true only when roles
    // were found.
    std::optional<std::string> peer = own_person ? (*roles)->private_chat_peer(*own_person) : std::nullopt;
    if (peer) {
      auto shown = person_display_name(s, std::string_view(room), *peer);
      if (!shown) return unexpected(std::move(shown.error()));
      row.name = std::move(shown->name);
      row.nickname = std::move(shown->nickname);
    } else {
      row.name = "unknown person";
    }
  }
  auto confirmed = store::room_confirmed(s, room);
  if (!confirmed)
    return unexpected(room_read_failed("whether {} is confirmed could not be read", room, confirmed.error()));
  row.confirmed = *confirmed;
  if (!row.confirmed) {
    // Two layers of optional come back: the outer is empty when the room has no room_trust row,
    // the inner when added_by is NULL.
    auto added_by = s.connection().query_optional<std::optional<std::string>>(
        "SELECT added_by FROM room_trust WHERE room = ?1", {room},
        [](const store::Row& r) { return r.opt_text(0); });
    if (!added_by)
      return unexpected(room_read_failed("who added you to {} could not be read", room, added_by.error()));
    // The adder is left out when it is this person. With no own identity, own_person is empty and
    // differs from any stored adder, so the adder is shown.
    if (*added_by && **added_by && own_person != **added_by) {
      auto shown = person_display_name(s, std::string_view(room), ***added_by);
      if (!shown) return unexpected(std::move(shown.error()));
      row.added_by = std::move(shown->name);
    }
  }
  auto deleted = store::is_room_deleted(s, room);
  if (!deleted)
    return unexpected(room_read_failed("whether {} was deleted could not be read", room, deleted.error()));
  row.deleted = *deleted;
  auto left = store::has_left_room(s, room);
  if (!left) return unexpected(room_read_failed("whether {} was left could not be read", room, left.error()));
  row.left = *left;
  auto failures = store::room_role_failures(s, room);
  if (!failures)
    return unexpected(room_read_failed("the role check of {} could not be read", room, failures.error()));
  if (*failures) row.roles_failed_at = (*failures)->at;
  if (!row.is_private) {
    auto description = store::room_description(s, room);
    if (!description)
      return unexpected(
          room_read_failed("the description of {} could not be read", room, description.error()));
    row.description = std::move(*description);
  }
  return row;
}

}  // namespace

// `what` is not a compile-time constant, hence fmt::runtime; a `what` that asks for more than the
// one argument makes fmt throw.
std::string room_read_failed(std::string_view what, std::string_view room, const store::StoreError& error) {
  return fmt::format(fmt::runtime(what), room) + ": " + error.message();
}

std::string shown_room_name(std::string_view room, const std::optional<std::string>& stored) {
  if (stored) return *stored;
  // substr clamps, so an id under 8 bytes appears whole; "quietroom42" gives "Unnamed room
  // (quietroo)".
  return fmt::format("Unnamed room ({})", room.substr(0, 8));
}

void sort_room_summaries(std::vector<RoomSummary>& rows) {
  // A missing `last` sorts as older than any time; std::string compares
  // bytes as unsigned characters.
  std::stable_sort(rows.begin(), rows.end(), [](const RoomSummary& a, const RoomSummary& b) {
    if (a.is_private != b.is_private) return !a.is_private;
    if (a.last != b.last) {
      // Exactly one side is missing here, since two missing values compare equal and go on to the
      // name. The side with a time comes first.
      if (!a.last || !b.last) return a.last.has_value();
      return *a.last > *b.last;
    }
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
}

expected<std::vector<RoomSummary>, std::string> room_summaries(const core::store::Store& s) {
  NV_TRY(const std::optional<std::string> own, stored_own_identity(s));
  std::optional<std::string> own_person;
  // Roles and people are keyed by person, not by device, so the account end is what summary_of
  // compares with.
  if (own) own_person = std::string(identity_account_end(*own));
  auto rooms = store::room_ids(s);
  if (!rooms) return unexpected("the rooms could not be read: " + rooms.error().message());
  std::vector<RoomSummary> rows;
  rows.reserve(rooms->size());
  for (const std::string& room : *rooms) {
    auto row = summary_of(s, room, own_person);
    if (!row) return unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  sort_room_summaries(rows);
  return rows;
}

}  // namespace nolvane::app::rows
