/*
 * Connects a room to its MLS group in the local store: finds the group id, creates, loads and
 * saves the group, and reads who is in it. A lookup goes from the room to a group id and from
 * there to a load, which reports a missing group as an error or as an empty optional, depending on
 * the caller's choice. A changed state reaches storage again through save_room_group. The
 * membership questions work on identity texts copied out of the group, so they show it as it was
 * when the copy was made.
 */
#include "core/rooms/groups.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/encoding.h"
#include "base/unicode.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/new_room.h"
#include "core/store/roles.h"
#include "crypto/hash.h"
#include "mls/group_store.h"
#include "proto/identity.h"

namespace nolvane::core::rooms {

StoreError mls_failure(std::string_view context, const mls::MlsError& error) {
  return StoreError::from_mls(context, error);
}

// A credential of another kind gives a null get_if and so empty text, not an error. A caller can't
// tell that from a basic credential whose identity is empty.
std::string credential_text(const mls::Credential& credential) {
  if (const auto* basic = std::get_if<mls::BasicCredential>(&credential.body))
    return bytes_to_text(basic->identity);
  return {};
}

// The own_identity row names a public key, and that key then finds the signer in the MLS storage.
// The load has two layers: an empty outer value is a failed read, an empty inner one is a key that
// is not there.
expected<OwnSigner, StoreError> own_signer(const Store& store) {
  NV_TRY(auto own, store::own_identity(store));
  if (!own) return unexpected(StoreError::invalid("this store has no identity yet"));
  // The store keeps the signer it loaded, so each message sealed signs with
  // a key built once rather than from the seed again.
  auto signer = store.mls().load_signer(own->signature_key);
  if (!signer) return unexpected(StoreError::mls(signer.error().kind, signer.error().text));
  if (!*signer) return unexpected(StoreError::corrupt("the signature key is missing from the store"));
  OwnSigner out;
  // Built before the next line moves the identity text away.
  out.credential = mls::basic_credential(own->identity);
  out.identity = std::move(own->identity);
  // This must stay a copy made before the next line, which moves the key into the signer; in the
  // other order the field would take a moved-from value.
  out.signature_key = own->signature_key;
  out.signer = mls::Signer{std::move(**signer), std::move(own->signature_key)};
  return out;
}

expected<Bytes, StoreError> create_private_chat(Store& store, std::string_view room,
                                                std::string_view own_person, std::string_view other_person) {
  if (own_person == other_person)
    return unexpected(StoreError::invalid("a private chat needs two different people"));
  store::RoomRoles roles;
  roles.admins = {std::string(own_person), std::string(other_person)};
  // Sorting makes the list independent of which side creates the chat: own "b" with other "a" and
  // own "a" with other "b" both store {a, b}.
  std::sort(roles.admins.begin(), roles.admins.end());

  store::Connection& conn = store.connection();
  // The group, the room's rows and the private_starts row belong together. A step that fails
  // returns before the commit below, so none of them is committed alone.
  NV_TRY(store::Transaction tx, store::Transaction::begin(conn));
  NV_TRY(Bytes info, create_room_group(store, room));
  NV_TRY(std::int64_t now, store::now_ms(store));
  NV_TRY_VOID(store::insert_new_room(store, room, room, roles));
  NV_TRY_VOID(conn.execute("INSERT INTO private_starts (room, person, at) VALUES (?1, ?2, ?3)",
                           {room, other_person, now}));
  NV_TRY_VOID(transaction_commit(tx));
  return info;
}

expected<Bytes, StoreError> create_room_group(Store& store, std::string_view room) {
  NV_TRY(auto signer, store::own_signer(store));
  // A new room has no room_groups row: its group id is its own id.
  const Bytes group_id = to_bytes(room);
  // Creating over a stored group would throw its epochs and keys away.
  auto existing = store.mls().load_group(group_id);
  if (!existing) return unexpected(mls_failure("create room", existing.error()));
  // The text is spelled out in the form mls_failure gives, context first, because there is no
  // MlsError to wrap here: the load itself succeeded.
  if (*existing)
    return unexpected(StoreError::invalid("create room: create group: the group is already stored"));
  NV_TRY(std::int64_t now, store::now_ms(store));
  auto info = store.mls().create_group(group_id, signer.first, signer.second, now);
  if (!info) return unexpected(mls_failure("create room", info.error()));
  return std::move(*info);
}

// Succeeds even for an unknown room, since the fallback just converts the text: "r1" becomes the
// bytes 72 31. Whether a group exists under the id is learned by loading it.
expected<Bytes, StoreError> query_room_group_id(const Store& store, std::string_view room) {
  NV_TRY(auto row,
         store.connection().query_optional<Bytes>("SELECT group_id FROM room_groups WHERE room = ?1", {room},
                                                  [](const store::Row& r) { return r.bytes(0); }));
  if (row) return std::move(*row);
  return to_bytes(room);
}

expected<mls::GroupState, StoreError> open_room_group_by_id(const Store& store, BytesView group_id) {
  auto group = mls::load_group(store.mls().storage(), group_id);
  if (!group) return unexpected(mls_failure("load room", group.error()));
  // The read worked but found nothing. Callers that can live without a group use open_room_group,
  // which passes this case on as an empty optional.
  if (!*group) {
    return unexpected(StoreError::corrupt(
        fmt::format("the room's MLS group {} is not in this store", hex_encode(group_id))));
  }
  return std::move(**group);
}

expected<std::optional<mls::GroupState>, StoreError> open_room_group(const Store& store,
                                                                     std::string_view room) {
  NV_TRY(Bytes group_id, query_room_group_id(store, room));
  auto group = mls::load_group(store.mls().storage(), group_id);
  if (!group) return unexpected(mls_failure("load room", group.error()));
  return std::move(*group);
}

expected<mls::GroupState, StoreError> open_room_group_of(const Store& store, std::string_view room) {
  NV_TRY(Bytes group_id, query_room_group_id(store, room));
  return open_room_group_by_id(store, group_id);
}

expected<void, StoreError> save_room_group(Store& store, const mls::GroupState& group,
                                           std::string_view context) {
  if (auto saved = mls::save_group(store.mls().storage(), group); !saved) {
    return unexpected(mls_failure(context, saved.error()));
  }
  return {};
}

// The conversion to text loses detail: identities that differ just in invalid bytes, such as ff
// and fe, come out equal.
std::vector<std::string> group_identities(const mls::GroupState& group) {
  std::vector<std::string> out;
  for (const auto leaf : group.members()) out.push_back(bytes_to_text(group.identity_of(leaf)));
  return out;
}

expected<std::vector<std::string>, StoreError> room_member_identities(const Store& store,
                                                                      std::string_view room) {
  NV_TRY(auto group, open_room_group(store, room));
  if (!group) return std::vector<std::string>{};
  std::vector<std::string> out = group_identities(*group);
  // After sorting, a position no longer matches a leaf, so the result can't be used to index into
  // the group.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> pending_commit_newcomers(const mls::GroupState& group) {
  std::vector<std::string> out;
  if (!group.pending) return out;
  for (const auto& proposal : group.pending->proposals) {
    // Other proposals are skipped, so the list can be empty while a commit is pending.
    if (const auto* add = std::get_if<mls::Add>(&proposal.body)) {
      out.push_back(credential_text(add->key_package.leaf_node.credential));
    }
  }
  return out;
}

// Unlike room_member_identities, a room without a stored group is an error here, so an empty list
// means the group is there and has no newcomers pending.
expected<std::vector<std::string>, StoreError> room_pending_newcomers(const Store& store,
                                                                      std::string_view room) {
  NV_TRY(Bytes group_id, query_room_group_id(store, room));
  NV_TRY(auto group, open_room_group_by_id(store, group_id));
  return pending_commit_newcomers(group);
}

expected<std::uint64_t, StoreError> room_group_epoch(const Store& store, std::string_view room) {
  NV_TRY(Bytes group_id, query_room_group_id(store, room));
  NV_TRY(auto group, open_room_group_by_id(store, group_id));
  return group.epoch();
}

// Compares the whole person part, so a shortened person id does not match a longer one.
bool Members::person_has_member(std::string_view person) const {
  return std::any_of(identities.begin(), identities.end(),
                     [&](const std::string& identity) { return proto::person_of(identity) == person; });
}

std::optional<std::string> Members::agent_member_of(std::string_view person, std::string_view agent) const {
  for (const auto& identity : identities) {
    if (proto::is_agent_identity_of(identity, person, agent)) return identity;
  }
  return std::nullopt;
}

bool Members::is_member(std::string_view identity) const {
  return std::find(identities.begin(), identities.end(), identity) != identities.end();
}

Members members_of(const mls::GroupState& group) { return Members{group_identities(group)}; }

// The three functions share one constant list, so copying the questions does not copy the
// identities. Later changes to the group do not show in them; ask for new questions after a commit
// is merged.
RoomMemberQuestions member_questions(const mls::GroupState& group) {
  auto members = std::make_shared<const Members>(members_of(group));
  return RoomMemberQuestions{
      [members](std::string_view person) { return members->person_has_member(person); },
      [members](std::string_view person, std::string_view agent) {
        return members->agent_member_of(person, agent);
      },
      [members](std::string_view identity) { return members->is_member(identity); },
  };
}

// This and the two functions below build the full identity list on each call. To ask several
// questions of one group, call members_of once and keep the result.
bool person_has_member(const mls::GroupState& group, std::string_view person) {
  return members_of(group).person_has_member(person);
}

std::optional<std::string> agent_member_of(const mls::GroupState& group, std::string_view person,
                                           std::string_view agent) {
  return members_of(group).agent_member_of(person, agent);
}

bool is_member(const mls::GroupState& group, std::string_view identity) {
  return members_of(group).is_member(identity);
}

std::string bytes_to_text(BytesView bytes) { return utf8_lossy(bytes); }

expected<void, StoreError> migrate_mls_storage(Store& store) {
  if (auto done = store.mls().migrate_storage(); !done) {
    return unexpected(done.error().with_detail(fmt::format("MLS tables: {}", done.error().detail())));
  }
  return {};
}

Bytes sha256_bytes(BytesView bytes) { return crypto::sha256(bytes); }

}  // namespace nolvane::core::rooms
