// Opening another device's room entry: its MLS message is processed with
// the room's group, its sender checked against the one the relay names, and
// then either its content applied (apply.h) or its key change checked
// against the room's members, vouches and roles and merged.
//
// The contract with the entry application: StoreError Refused means the
// entry cannot be taken (roll the savepoint back, which also undoes the MLS
// state, record the reason and read on); any other StoreError is a failure
// of the store or its MLS storage and stops the room. Runs on the store's
// connection inside the caller's transaction; writes no unreadable record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/rooms/apply.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::rooms {

// A device that a key change adds, as its KeyPackage shows it.
struct Newcomer {
  std::string identity;  // credential content, invalid UTF-8 replaced
  Bytes signature_key;
  bool last_resort = false;  // the KeyPackage carries the last-resort extension
};

// True when the newcomer's person's account key vouches for it.
using VouchQuestion = std::function<bool(const Newcomer& newcomer)>;

// One fetched entry of another device.
struct EntryToOpen {
  std::string_view room;
  // "{room}:{place}": the id of a placeholder row only.
  std::string_view received_id;
  // The message id the content must carry, when the caller knows it.
  std::optional<std::string_view> expected_id;
  std::string_view sender;  // the entry's `from`, as the relay states it
  BytesView bytes;          // an MLSMessage
  bool sender_is_agent = false;
  std::int64_t at = 0;  // the relay's time of the entry, milliseconds since 1970
  bool room_change_mark = false;
};

[[nodiscard]] expected<Received, store::StoreError> open_room_message(store::Store& store,
                                                                      const EntryToOpen& entry,
                                                                      const VouchQuestion& is_vouched);

// A look at entry bytes without opening them: for a PublicMessage or a
// PrivateMessage, `group_message` is set and `epoch` is its epoch field;
// for anything else (other wire formats, bytes that do not decode) neither
// means anything. Never fails.
struct EntryClass {
  bool group_message = false;
  std::uint64_t epoch = 0;
  bool operator==(const EntryClass&) const = default;
};
EntryClass classify_mls_entry(BytesView bytes);

// Whether a key change's sender may add these identities: true when the
// sender is the owner or an admin (or in a private chat, whose two people
// may add devices of either). `persons` are the people still in the room.
// Refused "this room's roles are not known yet", "a private chat holds only
// its two people", "an agent key needs a person who is already a member of
// this room", "an agent key does not change who is in a room", "only the
// room's owner or an admin may add a new person".
[[nodiscard]] expected<bool, store::StoreError> check_key_change_roles(
    store::Store& store, std::string_view room, std::string_view sender_person,
    const std::vector<std::string>& added, const std::vector<std::string>& persons);

// Whether a message with this id is stored.
[[nodiscard]] expected<bool, store::StoreError> query_message_exists(const store::Store& store,
                                                                     std::string_view message_id);

}  // namespace nolvane::core::rooms
