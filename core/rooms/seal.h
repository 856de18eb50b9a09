// Sealing what this device says in a room as MLS messages of the room's
// group, and settling this device's own key changes (one pending commit per
// room, merged when the relay has taken it, cleared when it never will).
//
// Every call runs on the store's connection inside the caller's immediate
// transaction; the ratchet step of a seal and the pending commit of a key
// change are undone with the caller's rollback. MLS failures are StoreError
// Db "{context}: {MLS text}" with the contexts "encrypt", "key package",
// "key change", "welcome", "apply key change" and "discard key change".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/records/message.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::rooms {

// A key change ready for the relay.
struct SealedChange {
  Bytes commit;                    // MLSMessage, a PublicMessage carrying the Commit
  std::optional<Bytes> welcome;    // MLSMessage (Welcome), exactly when devices are added
  std::vector<std::string> added;  // each added key package's identity, as credential_text reads it

  bool operator==(const SealedChange&) const = default;
};

// Application bytes as a PrivateMessage of the room's current epoch, signed
// with the own signer. Still seals while a key change of ours is pending.
[[nodiscard]] expected<Bytes, store::StoreError> seal_room_message(store::Store& store, std::string_view room,
                                                                   BytesView data);

// Seals `content` and first applies it as every receiver will: a post is
// stored for real as this device's own message; every other kind but typing
// is tried inside the savepoint "seal_check" and rolled back. Refused "invalid
// message: {}" / "malformed message: {}" for a content that breaks a field
// rule; a refusal of the check comes back unchanged.
[[nodiscard]] expected<Bytes, store::StoreError> seal_message_checked(store::Store& store,
                                                                      std::string_view room,
                                                                      const records::MessageContent& content,
                                                                      std::int64_t at);
// The check of seal_message_checked without the sealing, for a row sealed
// later: a post is stored, any other kind tried and rolled back.
[[nodiscard]] expected<void, store::StoreError> check_own_message(store::Store& store, std::string_view room,
                                                                  const records::MessageContent& content,
                                                                  std::int64_t at);

// Stages a Commit that removes `remove` (identities, in order) and then adds
// `key_packages` (MLSMessage bytes, in order) as the group's pending commit.
// "not a key package"; "{identity} is not in room {room}".
[[nodiscard]] expected<SealedChange, store::StoreError> seal_room_change(
    store::Store& store, std::string_view room, const std::vector<Bytes>& key_packages,
    const std::vector<std::string>& remove);

// Merges the pending commit (the relay placed it) and records the member
// generations. "no key change of this device is pending in {room}".
[[nodiscard]] expected<void, store::StoreError> apply_own_key_change(store::Store& store,
                                                                     std::string_view room);

// Drops the pending commit; the group stays in its epoch. Nothing happens
// when none is pending.
[[nodiscard]] expected<void, store::StoreError> discard_own_key_change(store::Store& store,
                                                                       std::string_view room);

}  // namespace nolvane::core::rooms
