// Rooms as MLS groups: which group belongs to a room, creating and loading
// it, its members and epoch, and the identity's own signer.
//
// Every operation runs on the store's one connection inside the caller's
// transaction; the MLS state it writes is rolled back with the caller's.
// Loaded groups are plain values: nothing is cached between calls. MLS
// failures come back as StoreError Db (shown "store: ...") whose text is a
// context ("create room", "group info", "load room", ...), ": " and the MLS
// layer's own text.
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
#include "mls/group.h"

namespace nolvane::core::rooms {

using store::Store;
using store::StoreError;

// The identity's signing material, built on demand and never stored as such.
struct OwnSigner {
  std::string identity;
  mls::Signer signer;          // Ed25519 (0x0807), as the MLS storage holds it
  mls::Credential credential;  // basic, the identity text's bytes
  Bytes signature_key;         // the own_identity row's public key, the leaf's key
};

// store::own_signer in the form the MLS layer takes, its signer sharing the
// OpenSSL key the store keeps. "this store has no identity yet"; "the
// signature key is missing from the store".
[[nodiscard]] expected<OwnSigner, StoreError> own_signer(const Store& store);

// Asked once per member of a group being joined: whether the identity's
// account key vouches for `signature_key` as far as the caller knows. The
// caller notes pairs it has no answer for when `mark` is set.
using SeenPairCheck = std::function<bool(std::string_view identity, BytesView signature_key, bool mark)>;

// Makes the local side of a new private chat (transaction); gives the new
// group's information for the relay.
[[nodiscard]] expected<Bytes, StoreError> create_private_chat(Store& store, std::string_view room,
                                                              std::string_view own_person,
                                                              std::string_view other_person);

// Creates the group of a room made on this device (group id = the room id's
// bytes, epoch 0, this device alone) and gives its GroupInfo (with the
// ratchet tree) as an MLSMessage. "create room: {}" when the group cannot be
// made, for example because one with that id is stored.
[[nodiscard]] expected<Bytes, StoreError> create_room_group(Store& store, std::string_view room);

// The room's room_groups row, else the room id's bytes.
[[nodiscard]] expected<Bytes, StoreError> query_room_group_id(const Store& store, std::string_view room);
// "load room: {}"; a group that is not stored gives "the room's MLS group
// {hex id} is not in this store".
[[nodiscard]] expected<mls::GroupState, StoreError> open_room_group_by_id(const Store& store,
                                                                          BytesView group_id);
// As open_room_group_by_id by the room, but nothing when no group is stored.
[[nodiscard]] expected<std::optional<mls::GroupState>, StoreError> open_room_group(const Store& store,
                                                                                   std::string_view room);
// As open_room_group_by_id by the room (a missing group is an error).
[[nodiscard]] expected<mls::GroupState, StoreError> open_room_group_of(const Store& store,
                                                                       std::string_view room);

// Saves a changed group; "{context}: {}" on failure.
[[nodiscard]] expected<void, StoreError> save_room_group(Store& store, const mls::GroupState& group,
                                                         std::string_view context);

// Credential identities of the occupied leaves in leaf order (invalid UTF-8
// replaced by U+FFFD), repeats kept.
std::vector<std::string> group_identities(const mls::GroupState& group);
// The same sorted by bytes; empty when the room has no stored group.
[[nodiscard]] expected<std::vector<std::string>, StoreError> room_member_identities(const Store& store,
                                                                                    std::string_view room);

// The identities the group's pending commit adds, in proposal order; empty
// when no commit of ours is pending. Removed members are never listed.
std::vector<std::string> pending_commit_newcomers(const mls::GroupState& group);
[[nodiscard]] expected<std::vector<std::string>, StoreError> room_pending_newcomers(const Store& store,
                                                                                    std::string_view room);

[[nodiscard]] expected<std::uint64_t, StoreError> room_group_epoch(const Store& store, std::string_view room);

// The membership questions over one loaded group, as a value that outlives
// the group (the appliers of room messages take it).
struct Members {
  std::vector<std::string> identities;  // leaf order, as group_identities

  // Some member's person part (the text before the first "/") is `person`.
  bool person_has_member(std::string_view person) const;
  // The first member that is an agent identity of exactly this person and
  // agent id, on any device.
  std::optional<std::string> agent_member_of(std::string_view person, std::string_view agent) const;
  // Some member's identity is exactly `identity`.
  bool is_member(std::string_view identity) const;
};
Members members_of(const mls::GroupState& group);

// The same questions in the form apply_room_message takes; they keep their
// own copy of the members.
RoomMemberQuestions member_questions(const mls::GroupState& group);

bool person_has_member(const mls::GroupState& group, std::string_view person);
std::optional<std::string> agent_member_of(const mls::GroupState& group, std::string_view person,
                                           std::string_view agent);
bool is_member(const mls::GroupState& group, std::string_view identity);

// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string bytes_to_text(BytesView bytes);
// The identity of a basic credential as bytes_to_text reads it; empty for any other.
std::string credential_text(const mls::Credential& credential);
// A failed MLS step as rooms give it: StoreError::from_mls(context, error).
StoreError mls_failure(std::string_view context, const mls::MlsError& error);
// The MLS layer's own tables; "MLS tables: {}".
[[nodiscard]] expected<void, StoreError> migrate_mls_storage(Store& store);
Bytes sha256_bytes(BytesView bytes);

}  // namespace nolvane::core::rooms
