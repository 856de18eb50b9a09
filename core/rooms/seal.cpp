/*
 * Loads a room's MLS group from the store, derives the next group state from it, and writes that
 * state back before any bytes reach the caller. Sealing a message advances the ratchet, while a
 * key change leaves a pending commit in the stored group for a later call to merge or clear. The
 * stored group is what links these calls, since it is opened afresh each time. No transaction is
 * begun here, so undoing a saved state is left to the caller.
 */
#include "core/rooms/seal.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "core/rooms/apply.h"
#include "core/rooms/groups.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/roles.h"
#include "mls/codec.h"
#include "mls/group_store.h"
#include "mls/key_packages.h"
#include "mls/messages.h"
#include "proto/identity.h"

namespace nolvane::core::rooms {
namespace {

using store::StoreError;

// The bytes must decode as an MLSMessage, hold a key package rather than another message kind, and
// be valid at `now`, in that order. A well-formed GroupInfo, for instance, decodes but is turned
// away by the second test.
expected<mls::KeyPackage, StoreError> read_key_package(BytesView bytes, std::int64_t now) {
  auto message = mls::decode<mls::MlsMessage>(bytes, "MLSMessage");
  if (!message) return unexpected(mls_failure("key package", message.error()));
  auto* key_package = std::get_if<mls::KeyPackage>(&message->message);
  if (!key_package) return unexpected(StoreError::invalid("not a key package"));
  if (auto valid = mls::validate_key_package(*key_package, now); !valid) {
    return unexpected(mls_failure("key package", valid.error()));
  }
  return std::move(*key_package);
}

// Compares the full identity text, so a person's id alone does not match that person's "/desk"
// device.
expected<mls::LeafIndex, StoreError> leaf_of(const mls::GroupState& group, std::string_view identity,
                                             std::string_view room) {
  for (const auto leaf : group.members()) {
    if (bytes_to_text(group.identity_of(leaf)) == identity) return leaf;
  }
  return unexpected(StoreError::invalid(fmt::format("{} is not in room {}", identity, room)));
}

}  // namespace

expected<Bytes, StoreError> seal_room_message(store::Store& store, std::string_view room, BytesView data) {
  NV_TRY(OwnSigner own, rooms::own_signer(store));
  NV_TRY(Bytes group_id, query_room_group_id(store, room));
  NV_TRY(mls::GroupState group, open_room_group_by_id(store, group_id));
  auto sealed = mls::create_application_message(group, own.signer, data);
  if (!sealed) return unexpected(mls_failure("encrypt", sealed.error()));
  // The ratchet step is saved before the bytes leave, so no generation is
  // ever used twice.
  NV_TRY_VOID(save_room_group(store, sealed->state, "encrypt"));
  return std::move(sealed->message);
}

// The check runs after the seal, so its refusal arrives when the new ratchet step is already
// saved. The caller has to roll back on an error, or the step stays spent with no message sent for
// it.
expected<Bytes, StoreError> seal_message_checked(store::Store& store, std::string_view room,
                                                 const records::MessageContent& content, std::int64_t at) {
  NV_TRY(auto own, own_identity(store));
  if (!own) return unexpected(StoreError::invalid("this store has no identity yet"));
  // Encoding also applies the field rules, so a bad id is refused here, before the group is even
  // opened.
  auto json = content.to_json();
  if (!json) return unexpected(StoreError::refused(json.error().message()));
  NV_TRY(Bytes sealed, seal_room_message(store, room, to_bytes(*json)));
  NV_TRY_VOID(check_own_message(store, room, content, at));
  return sealed;
}

expected<void, StoreError> check_own_message(store::Store& store, std::string_view room,
                                             const records::MessageContent& content, std::int64_t at) {
  NV_TRY(auto own, own_identity(store));
  if (!own) return unexpected(StoreError::invalid("this store has no identity yet"));
  const bool author_is_agent = proto::is_agent_identity(own->identity);
  NV_TRY(Bytes group_id, query_room_group_id(store, room));
  NV_TRY(mls::GroupState group, open_room_group_by_id(store, group_id));
  const RoomMemberQuestions members = member_questions(group);

  if (std::holds_alternative<records::MessageContent::Post>(content.value)) {
    // The own post is stored now; the queueing caller marks it waiting.
    NV_TRY_VOID(apply_room_message(store, room, content, own->identity, author_is_agent, members, at, false));
  } else if (!std::holds_alternative<records::MessageContent::Typing>(content.value)) {
    // Tried as the receivers will apply it, then undone: it takes effect
    // when reading reaches its place.
    store::Connection& conn = store.connection();
    NV_TRY(store::Savepoint trial, store::Savepoint::begin(conn, "seal_check"));
    // The outcome is held in `tried` instead of returned at once, so the rollback runs for a
    // refusal and a success alike. If the rollback itself fails, that error is returned in place
    // of the refusal.
    auto tried = apply_room_message(store, room, content, own->identity, author_is_agent, members, at, true);
    NV_TRY_VOID(trial.rollback());
    if (!tried) return unexpected(std::move(tried).error());
  }
  return {};
}

expected<SealedChange, StoreError> seal_room_change(store::Store& store, std::string_view room,
                                                    const std::vector<Bytes>& key_packages,
                                                    const std::vector<std::string>& remove) {
  NV_TRY(OwnSigner own, rooms::own_signer(store));
  NV_TRY(Bytes group_id, query_room_group_id(store, room));
  NV_TRY(mls::GroupState group, open_room_group_by_id(store, group_id));
  NV_TRY(std::int64_t now, store::now_ms(store));

  mls::CommitRequest request;
  std::vector<std::string> added;
  for (const Bytes& bytes : key_packages) {
    NV_TRY(mls::KeyPackage key_package, read_key_package(bytes, now));
    // The identity has to be read before the next line moves the key package away.
    added.push_back(credential_text(key_package.leaf_node.credential));
    request.adds.push_back(std::move(key_package));
  }
  // Leaves are looked up in the group as it stands now, so an identity that is only being added by
  // this same call is not found.
  for (const std::string& identity : remove) {
    NV_TRY(mls::LeafIndex leaf, leaf_of(group, identity, room));
    request.removes.push_back(leaf);
  }

  mls::StoredPsks psks(store.mls().storage());
  auto commit = mls::create_commit(group, own.signer, request, psks.lookup(), now);
  // A storage failure met while looking up a PSK is reported ahead of the commit's own error, and
  // stops the change even if a commit was built.
  if (psks.failure()) return unexpected(mls_failure("key change", *psks.failure()));
  if (!commit) return unexpected(mls_failure("key change", commit.error()));
  NV_TRY_VOID(save_room_group(store, commit->state, "key change"));
  return SealedChange{std::move(commit->commit_message), std::move(commit->welcome), std::move(added)};
}

expected<void, StoreError> apply_own_key_change(store::Store& store, std::string_view room) {
  NV_TRY(Bytes group_id, query_room_group_id(store, room));
  NV_TRY(mls::GroupState group, open_room_group_by_id(store, group_id));
  if (!group.pending) {
    return unexpected(
        StoreError::invalid(fmt::format("no key change of this device is pending in {}", room)));
  }
  // The member generations are worked out from the lists on both sides of the merge, so the old
  // one is taken first. With a newcomer b, the pair is {a} and {a, b}.
  const std::vector<std::string> before = group_identities(group);
  auto next = mls::merge_pending_commit(group);
  if (!next) return unexpected(mls_failure("apply key change", next.error()));
  NV_TRY_VOID(save_room_group(store, *next, "apply key change"));
  return update_member_gens(store, room, before, group_identities(*next));
}

expected<void, StoreError> discard_own_key_change(store::Store& store, std::string_view room) {
  NV_TRY(Bytes group_id, query_room_group_id(store, room));
  NV_TRY(mls::GroupState group, open_room_group_by_id(store, group_id));
  // Without a pending commit the stored group is not rewritten, so a repeated discard succeeds and
  // changes nothing.
  if (!group.pending) return {};
  return save_room_group(store, mls::clear_pending_commit(group), "discard key change");
}

}  // namespace nolvane::core::rooms
