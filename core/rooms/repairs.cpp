/*
 * Replaces a room's MLS group with a newly made one when a key change at some place has to be
 * undone. The secret exported from the room's group under that place is saved first, and the new
 * group is bound to it as a pre-shared key, so a joiner can tell that its maker held the secret
 * too. The device that repairs goes from start_repair to finish_repair or drop_pending_repair,
 * with its state held in pending_repairs in between. Another device goes through
 * join_waiting_repair, using a row of waiting_repairs. Both paths end by pointing room_groups at
 * the new group, moving room_sync past the repair and recording it in repairs.
 */
#include "core/rooms/repairs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/json.h"
#include "core/rooms/groups.h"
#include "core/rooms/offered_key_package.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/repairs.h"
#include "core/store/rooms.h"
#include "crypto/random.h"
#include "mls/extensions.h"
#include "mls/group_store.h"
#include "mls/join.h"
#include "mls/key_packages.h"
#include "mls/messages.h"
#include "proto/identity.h"

namespace nolvane::core::rooms {
namespace {

// Who the repair of place `at` leaves out: the members saved with that
// place's repair secret, not in the repaired group. Every device that makes
// or joins the repair holds that secret, so all record the same list even
// when one of them merged the refused change and the other did not.
expected<std::vector<std::string>, StoreError> repair_left_out(const Store& store, std::string_view room,
                                                               std::int64_t at,
                                                               const std::vector<std::string>& kept) {
  NV_TRY(store::RepairSecretInfo saved, store::repair_secret_info(store, room, at));
  std::vector<std::string> left_out;
  for (auto& identity : saved.members) {
    // Both searches are needed: the first skips those still in the room, the second lists a
    // repeated identity once. Saved members a, b, b, c with a kept give b, c, in the saved order.
    if (std::find(kept.begin(), kept.end(), identity) == kept.end() &&
        std::find(left_out.begin(), left_out.end(), identity) == left_out.end()) {
      left_out.push_back(std::move(identity));
    }
  }
  return left_out;
}

using store::Connection;
using store::Row;
using store::Transaction;

// 16 random bytes make a clash with another group's id negligible, so no lookup for an existing id
// is made before use.
constexpr std::size_t kRepairGroupIdSize = 16;
constexpr const char* kAgentRefusal = "an agent key does not change who is in a room";

// Gives an empty optional when no secret is saved for that place, which callers must tell apart
// from a store error. An older place can come up empty too, since save_repair_secret prunes.
expected<std::optional<crypto::SecretBytes>, StoreError> query_repair_secret(Connection& conn,
                                                                             std::string_view room,
                                                                             std::int64_t at) {
  return conn.query_optional<crypto::SecretBytes>(
      "SELECT secret FROM repair_secrets WHERE room = ?1 AND seq = ?2", {room, at},
      [](const Row& r) -> expected<crypto::SecretBytes, StoreError> {
        NV_TRY(Bytes secret, r.bytes(0));
        return crypto::SecretBytes(std::move(secret));
      });
}

// The repair's PSK for the MLS steps that name it. The value is handed over
// directly, never filed in the MLS storage, so no copy outlives the pruned
// repair secrets. `used` tells whether the step asked for it.
mls::PskLookup repair_psk(const Bytes& id, const crypto::SecretBytes& secret, bool* used) {
  // The id and the secret are captured by reference, so both must outlive the returned lookup.
  // Callers keep them as locals until the MLS step has returned.
  return [&id, &secret, used](const mls::PreSharedKeyId& asked) -> std::optional<crypto::SecretBytes> {
    // Any other key, even an external one with a different id, is answered with nothing and leaves
    // `used` untouched. So `used` becomes true only for this room and place.
    if (asked.psktype != mls::PskType::kExternal || asked.psk_id != id) return std::nullopt;
    if (used) *used = true;
    return secret.copy();
  };
}

// A repair's Welcome opened with whichever of our stored key packages it
// names, the repair's PSK being the only one it may use.
struct RepairWelcome {
  mls::StoredWelcome stored;
  bool bound = false;  // the Welcome's secrets include the repair's PSK
};
mls::MlsResult<RepairWelcome> stage_repair_welcome(mls::Storage& storage, const mls::Welcome& welcome,
                                                   const Bytes& psk_id, const crypto::SecretBytes& secret) {
  // A Welcome names a key package for each newcomer, so refs that are not in our storage are
  // normal and skipped. The first one found decides: if staging with it fails, the later refs are
  // not tried.
  for (const Bytes& ref : mls::welcome_key_package_refs(welcome)) {
    auto bundle = mls::load_key_package(storage, ref);
    if (!bundle) return std::unexpected(bundle.error());
    if (!*bundle) continue;
    RepairWelcome out;
    // The lookup writes to out.bound while the Welcome is being staged, so `out` has to exist
    // before this call. A Welcome that never asks for the repair's key still stages, with bound
    // left false for the caller to judge.
    auto staged = mls::stage_welcome(welcome, **bundle, std::nullopt, repair_psk(psk_id, secret, &out.bound));
    if (!staged) return std::unexpected(staged.error());
    out.stored = mls::StoredWelcome{std::move(*staged), ref, mls::has_last_resort((*bundle)->key_package)};
    return out;
  }
  return std::unexpected(mls::mls_error(mls::MlsErrorKind::kKeyUnavailable, "join from Welcome",
                                        "no key package of ours is in the Welcome"));
}

// Stored form of the name lists in repair_secrets, repairs and pending_repairs. An empty list
// becomes an empty JSON array, not null.
std::string write_text_list(const std::vector<std::string>& items) {
  json::Array list;
  for (const auto& item : items) list.emplace_back(item);
  return json::write(json::Value(std::move(list)));
}

// A JSON array of texts, or what is wrong with it.
expected<std::vector<std::string>, std::string> read_text_list(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return unexpected(value.error());
  const json::Array* items = value->if_array();
  if (items == nullptr) return unexpected(std::string("not a list"));
  std::vector<std::string> out;
  for (const auto& item : *items) {
    // One item of another type fails the whole list, so a damaged record is reported instead of
    // giving a shorter list of people.
    const std::string* s = item.if_string();
    if (s == nullptr) return unexpected(std::string("an item is not a text"));
    out.push_back(*s);
  }
  return out;
}

// Gives one entry per member leaf, in leaf order. A leaf without a basic credential yields an
// empty text instead of being dropped, so the length still equals the number of members.
std::vector<std::string> tree_identities(const mls::RatchetTree& tree) {
  std::vector<std::string> out;
  for (const auto leaf : tree.members()) {
    const mls::LeafNode* node = tree.leaf(leaf);
    const auto* basic = node ? std::get_if<mls::BasicCredential>(&node->credential.body) : nullptr;
    out.push_back(basic ? bytes_to_text(basic->identity) : std::string());
  }
  return out;
}

bool refused_sender(std::string_view sender) {
  // A sender that does not read as an identity is not refused here: only the
  // agent form is.
  return proto::is_agent_identity(sender);
}

}  // namespace

// Maker and joiner each build this id from the room and the refused place, and the bytes must
// match exactly. Room "r1" at place 42 gives "nolvane repair:r1:42". Devices that disagree on the
// format could not join each other's repairs.
std::string repair_psk_id(std::string_view room, std::int64_t at) {
  return fmt::format("nolvane repair:{}:{}", room, at);
}

// Call this while the room's group is still in the state before the key change at `seq`. An MLS
// exporter secret belongs to one epoch, so after that change is merged the same call would give a
// value that members left at the earlier epoch cannot derive.
expected<void, StoreError> save_repair_secret(Store& store, std::string_view room, std::int64_t seq,
                                              std::string_view sender) {
  NV_TRY(Bytes group_id, query_room_group_id(store, room));
  NV_TRY(mls::GroupState group, open_room_group_by_id(store, group_id));
  // The place is part of the export context, so one epoch gives different secrets for different
  // places. All devices must build this text alike.
  const std::string context = fmt::format("{}:{}", room, seq);
  // The exporter refuses a group this device was removed from.
  auto secret = mls::export_secret(group, kRepairSecretLabel, to_bytes(context), kRepairSecretSize);
  if (!secret) return unexpected(mls_failure("repair secret", secret.error()));
  const std::string members = write_text_list(group_identities(group));
  Connection& conn = store.connection();
  NV_TRY_VOID(
      conn.execute("INSERT OR REPLACE INTO repair_secrets (room, seq, secret, members, sender) VALUES (?1, "
                   "?2, ?3, ?4, ?5)",
                   {room, seq, secret->view(), members, sender}));
  // Keeps the three highest places of the room: with 4, 7, 9 and 12 saved, 4 goes. The count is by
  // place, not by time of saving, so a secret saved for a place below three others is removed
  // again at once. A repair of a pruned place can be neither started nor joined here.
  NV_TRY_VOID(
      conn.execute("DELETE FROM repair_secrets WHERE room = ?1 AND seq NOT IN "
                   "(SELECT seq FROM repair_secrets WHERE room = ?1 ORDER BY seq DESC LIMIT 3)",
                   {room}));
  return {};
}

expected<RepairGroupInfo, StoreError> read_repair_group_info(BytesView entry) {
  constexpr std::string_view kStep = "the repair's GroupInfo";
  auto message = mls::decode<mls::MlsMessage>(entry, "MLSMessage");
  if (!message) return unexpected(mls_failure(kStep, message.error()));
  const auto* info = std::get_if<mls::GroupInfo>(&message->message);
  if (info == nullptr) return unexpected(StoreError::invalid("the repair entry is not a GroupInfo"));
  // MLS lets the ratchet tree travel apart from the GroupInfo. Here the entry is the only source,
  // and without the tree the members could not be listed.
  if (mls::find_extension(info->extensions, mls::ExtensionType::kRatchetTree) == nullptr) {
    return unexpected(StoreError::invalid("the repair's GroupInfo carries no member tree"));
  }
  auto group = mls::read_public_group(*info);
  if (!group) return unexpected(mls_failure(kStep, group.error()));
  RepairGroupInfo out;
  out.group_id = group->context.group_id;
  out.epoch = group->context.epoch;
  out.members = tree_identities(group->tree);
  // The tag is kept in its encoded form, the same form join_waiting_repair uses when it compares
  // tags byte for byte.
  out.confirmation_tag = mls::encode(group->confirmation_tag);
  return out;
}

// No row gives an empty optional, not an error, and each caller decides what that means. A null
// `added` column reads as an empty list, while text that does not parse is reported as corrupt.
expected<std::optional<PendingRepair>, StoreError> query_pending_repair(const Store& store,
                                                                        std::string_view room) {
  struct RawRow {
    Bytes group_id;
    std::int64_t at = 0;
    std::optional<Bytes> welcome;
    std::optional<std::string> added;
  };
  NV_TRY(auto raw, store.connection().query_optional<RawRow>(
                       "SELECT group_id, at, welcome, added FROM pending_repairs WHERE room = ?1", {room},
                       [](const Row& r) -> expected<RawRow, StoreError> {
                         RawRow row;
                         NV_TRY(row.group_id, r.bytes(0));
                         NV_TRY(row.at, r.integer(1));
                         NV_TRY(row.welcome, r.opt_bytes(2));
                         NV_TRY(row.added, r.opt_text(3));
                         return row;
                       }));
  if (!raw) return std::optional<PendingRepair>{};
  PendingRepair out{std::move(raw->group_id), raw->at, std::move(raw->welcome), {}};
  if (raw->added) {
    auto added = read_text_list(*raw->added);
    if (!added) {
      return unexpected(StoreError::corrupt(
          fmt::format("the repair's newcomers in {} are damaged: {}", room, added.error())));
    }
    out.added = std::move(*added);
  }
  return std::optional<PendingRepair>(std::move(out));
}

// `at` is the place of the refused key change and `seq` the place of the repair itself. Opens no
// transaction, so the row stands or falls with the caller's other writes.
expected<void, StoreError> insert_repair(Store& store, std::string_view room, std::int64_t seq,
                                         std::int64_t at, const std::vector<std::string>& left_out,
                                         std::string_view sender) {
  const std::string list = write_text_list(left_out);
  NV_TRY(std::int64_t now, store::now_ms(store));
  NV_TRY_VOID(
      store.connection().execute("INSERT OR REPLACE INTO repairs (room, seq, at, left_out, by_identity, "
                                 "at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                 {room, seq, at, list, sender, now}));
  return {};
}

// Opens no transaction of its own although it makes many dependent writes, so it must run inside
// the caller's, as in finish_repair. Otherwise an error halfway could leave the room without its
// old group and not yet pointing at the new one.
expected<void, StoreError> complete_own_repair(Store& store, std::string_view room, std::int64_t seq,
                                               std::int64_t at, std::string_view sender) {
  if (refused_sender(sender))
    return unexpected(StoreError::refused("an agent key does not change who is in a room"));
  NV_TRY(auto pending, query_pending_repair(store, room));
  if (!pending) return unexpected(StoreError::invalid(fmt::format("no repair of {} is started", room)));
  // The secret and the PSK id both depend on the place, so a repair started for one place cannot
  // be finished as the answer to another.
  if (pending->at != at) {
    return unexpected(StoreError::invalid(
        fmt::format("the started repair of {} is at place {}, not {}", room, pending->at, at)));
  }
  NV_TRY(mls::GroupState repaired, open_room_group_by_id(store, pending->group_id));
  // Read before room_groups is overwritten below; afterwards the old group's id could no longer be
  // found and its state would stay behind.
  NV_TRY(Bytes old_id, query_room_group_id(store, room));
  NV_TRY(auto left_out, repair_left_out(store, room, at, group_identities(repaired)));

  Connection& conn = store.connection();
  NV_TRY(auto next_seq, conn.query_optional<std::int64_t>("SELECT next_seq FROM room_sync WHERE room = ?1",
                                                          {room}, [](const Row& r) { return r.integer(0); }));
  // Places already processed keep their outcome. With next_seq 7, `at` 5 and `seq` 9, places 7 and
  // 8 are marked; with no room_sync row it would be 5 to 8. If next_seq has already reached `seq`,
  // nothing is marked.
  const std::int64_t first = next_seq ? std::max(*next_seq, at) : at;
  const std::string reason = fmt::format("passed over: the room was repaired at {}", seq);
  for (std::int64_t place = first; place < seq; ++place) {
    NV_TRY(std::int64_t now, store::now_ms(store));
    NV_TRY_VOID(
        conn.execute("INSERT OR REPLACE INTO unreadable (room, seq, reason, at) VALUES (?1, ?2, ?3, ?4)",
                     {room, place, reason, now}));
  }

  if (auto dropped = mls::delete_group(store.mls().storage(), old_id); !dropped) {
    return unexpected(mls_failure("drop the old state of the room", dropped.error()));
  }
  NV_TRY_VOID(
      conn.execute("INSERT INTO room_groups (room, group_id) VALUES (?1, ?2) ON CONFLICT(room) DO UPDATE SET "
                   "group_id = excluded.group_id",
                   {room, pending->group_id}));
  // The repair entry itself counts as handled: a repair at 9 makes 10 the next place to read.
  // Clearing must_rejoin goes with it, as the room now has a group this device belongs to.
  NV_TRY_VOID(
      conn.execute("INSERT INTO room_sync (room, next_seq, must_rejoin) VALUES (?1, ?2, 0) "
                   "ON CONFLICT(room) DO UPDATE SET next_seq = excluded.next_seq, must_rejoin = 0",
                   {room, seq + 1}));
  NV_TRY_VOID(conn.execute("INSERT OR IGNORE INTO own_entries (room, seq) VALUES (?1, ?2)", {room, seq}));
  NV_TRY_VOID(insert_repair(store, room, seq, at, left_out, sender));
  if (pending->welcome) {
    if (pending->added.empty()) {
      return unexpected(StoreError::corrupt(fmt::format(
          "the repair of {} has a Welcome but no newcomer recorded; it cannot be kept for delivery", room)));
    }
    // One MLS Welcome serves all newcomers, each part sealed to its own key package, so the same
    // bytes are filed once per identity. They are filed under seq + 1, the place after the repair.
    for (const auto& newcomer : pending->added) {
      NV_TRY_VOID(conn.execute("INSERT INTO welcomes (room, seq, to_identity, bytes) VALUES (?1, ?2, ?3, ?4)",
                               {room, seq + 1, newcomer, *pending->welcome}));
    }
  }
  NV_TRY_VOID(conn.execute("DELETE FROM pending_repairs WHERE room = ?1", {room}));
  // Here the whole trust row goes, whereas join_waiting_repair keeps the row and resets only
  // `confirmed`.
  NV_TRY_VOID(conn.execute("DELETE FROM room_trust WHERE room = ?1", {room}));
  return {};
}

// Reads by column number, so a query using it must select seq, at, group_id, epoch,
// confirmation_tag and by_identity in this order.
expected<WaitingRepair, StoreError> read_waiting_repair_row(const Row& row) {
  WaitingRepair out;
  NV_TRY(out.seq, row.integer(0));
  NV_TRY(out.at, row.integer(1));
  NV_TRY(out.group_id, row.bytes(2));
  NV_TRY(out.epoch, row.integer(3));
  NV_TRY(out.confirmation_tag, row.bytes(4));
  NV_TRY(out.by_identity, row.text(5));
  return out;
}

// Builds the new group beside the room's current one and leaves room_groups alone, so the room
// stays on its old group until finish_repair is given the repair's place. Only one repair per room
// can be open; a second start is refused until the first is finished or dropped.
expected<StartedRepair, StoreError> start_repair(Store& store, std::string_view room, std::int64_t at,
                                                 const std::vector<Bytes>& key_packages) {
  Connection& conn = store.connection();
  mls::Storage& storage = store.mls().storage();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(auto started, conn.query_optional<std::int64_t>("SELECT 1 FROM pending_repairs WHERE room = ?1",
                                                         {room}, [](const Row& r) { return r.integer(0); }));
  if (started)
    return unexpected(
        StoreError::invalid(fmt::format("a repair of {} is already started and not finished", room)));
  NV_TRY(auto secret, query_repair_secret(conn, room, at));
  if (!secret) {
    return unexpected(StoreError::invalid(fmt::format(
        "no repair secret for {} at place {}: this device was not in the room just before that key change",
        room, at)));
  }
  NV_TRY(OwnSigner own, rooms::own_signer(store));

  Bytes group_id(kRepairGroupIdSize);
  if (!crypto::fill_random(group_id)) {
    const std::string cause = std::error_code(errno, std::system_category()).message();
    return unexpected(StoreError::system(fmt::format("the system's random source failed: {}", cause)));
  }
  NV_TRY(std::int64_t now, store::now_ms(store));
  auto created = mls::create_stored_group(storage, group_id, own.signer, own.credential, now);
  if (!created) return unexpected(mls_failure("start a repair", created.error()));
  const Bytes psk_id = to_bytes(repair_psk_id(room, at));

  std::vector<std::string> newcomers;
  std::vector<mls::KeyPackage> adds;
  // Identities and key packages are gathered in the same order. One package that cannot be
  // accepted stops the whole repair, so nobody is silently left without an invitation.
  for (const Bytes& bytes : key_packages) {
    NV_TRY(OfferedPackage offered, key_package_identity(bytes, now));
    newcomers.push_back(std::move(offered.identity));
    adds.push_back(std::move(offered.key_package));
  }

  // A repair answers a possible compromise: like a removal it carries a fresh
  // path, not only the new group's first secrets and the repair PSK.
  mls::CommitRequest request{{}, std::move(adds), {psk_id}};
  // MLS allows a commit that only adds members to omit the path. Without this flag a repair could
  // therefore go out with no new path secrets.
  request.force_path = true;
  // No `used` flag is needed on this side, because the request itself names the PSK. The joiner
  // has to check, since it did not build the commit.
  auto commit = mls::create_commit(*created, own.signer, request, repair_psk(psk_id, *secret, nullptr), now);
  if (!commit) return unexpected(mls_failure("the repair's key change", commit.error()));
  // An empty key_packages list ends here: the forced path makes a valid commit, but without adds
  // there is no Welcome, and complete_own_repair would have nobody to deliver to.
  if (!commit->welcome) {
    return unexpected(
        StoreError::invalid(fmt::format("the repair of {} added nobody, so it has no Welcome", room)));
  }
  // The group is created at epoch 0 and this merge takes it to epoch 1. The GroupInfo below must
  // come from the merged state, because its epoch and confirmation tag have to equal what a joiner
  // gets from the Welcome.
  auto merged = mls::merge_pending_commit(commit->state);
  if (!merged) return unexpected(mls_failure("apply the repair's key change", merged.error()));
  if (auto saved = mls::save_group(storage, *merged); !saved) {
    return unexpected(mls_failure("apply the repair's key change", saved.error()));
  }
  StartedRepair out{group_id, mls::group_info_message(*merged, own.signer), std::move(*commit->welcome)};
  json::Array added;
  for (auto& identity : newcomers) added.emplace_back(std::move(identity));
  const std::string added_text = json::write(json::Value(std::move(added)));
  // The Welcome and its newcomers wait in this row because the place of the repair is not known
  // yet. complete_own_repair reads them back once it is.
  NV_TRY_VOID(conn.execute(
      "INSERT INTO pending_repairs (room, group_id, at, welcome, added) VALUES (?1, ?2, ?3, ?4, ?5)",
      {room, out.group_id, at, out.welcome, added_text}));
  NV_TRY_VOID(transaction_commit(tx));
  return out;
}

// Gives up a repair that was started but not finished. The room's current group is not touched,
// and afterwards start_repair can be called again with a new group id.
expected<void, StoreError> drop_pending_repair(Store& store, std::string_view room) {
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(auto group_id, conn.query_optional<Bytes>("SELECT group_id FROM pending_repairs WHERE room = ?1",
                                                   {room}, [](const Row& r) { return r.bytes(0); }));
  if (!group_id) return unexpected(StoreError::invalid(fmt::format("no repair of {} is started", room)));
  auto group = mls::load_group(store.mls().storage(), *group_id);
  if (!group) return unexpected(mls_failure("load the repair's group", group.error()));
  // A group already gone is what dropping wants anyway.
  if (*group) {
    if (auto dropped = mls::delete_group(store.mls().storage(), *group_id); !dropped) {
      return unexpected(mls_failure("drop the repair's group", dropped.error()));
    }
  }
  NV_TRY_VOID(conn.execute("DELETE FROM pending_repairs WHERE room = ?1", {room}));
  return transaction_commit(tx);
}

// Needs a row in waiting_repairs for the room, which says which group the Welcome must lead to.
// The checks after joining compare the joined state with that row, and a failed one returns before
// the commit at the end.
expected<void, StoreError> join_waiting_repair(Store& store, std::string_view room, BytesView welcome,
                                               const SeenPairCheck& check_seen_pair) {
  Connection& conn = store.connection();
  mls::Storage& storage = store.mls().storage();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(auto waiting,
         conn.query_optional<WaitingRepair>(
             "SELECT seq, at, group_id, epoch, confirmation_tag, by_identity FROM waiting_repairs "
             "WHERE room = ?1",
             {room}, read_waiting_repair_row));
  if (!waiting)
    return unexpected(
        StoreError::invalid(fmt::format("room {} is not waiting for a repair's Welcome", room)));
  if (proto::is_agent_identity(waiting->by_identity)) return unexpected(StoreError::refused(kAgentRefusal));
  NV_TRY(auto secret, query_repair_secret(conn, room, waiting->at));
  if (!secret) {
    return unexpected(StoreError::invalid(
        fmt::format("no repair secret for {} at place {}: this device cannot join the repaired room", room,
                    waiting->at)));
  }
  const Bytes psk_id = to_bytes(repair_psk_id(room, waiting->at));

  auto message = mls::decode<mls::MlsMessage>(welcome, "MLSMessage");
  if (!message) return unexpected(mls_failure("welcome", message.error()));
  const auto* w = std::get_if<mls::Welcome>(&message->message);
  if (w == nullptr) return unexpected(StoreError::invalid("not a Welcome"));
  auto staged = stage_repair_welcome(storage, *w, psk_id, *secret);
  if (!staged) return unexpected(mls_failure("the repair's welcome", staged.error()));
  // A group made without the secret proves nothing about who made it: its
  // maker need not have been in the room at that place.
  if (!staged->bound) {
    return unexpected(StoreError::invalid(fmt::format(
        "the Welcome is not bound to the repair secret of room {} at place {}", room, waiting->at)));
  }
  auto joined = mls::join_stored_welcome(storage, std::move(staged->stored));
  if (!joined) return unexpected(mls_failure("join the repaired room", joined.error()));
  const mls::GroupState& group = *joined;

  // The stored epoch is signed and the group's is not. Without the sign test, -1 would turn into
  // 18446744073709551615 in the cast and be compared as a real epoch.
  const bool same_epoch = waiting->epoch >= 0 && static_cast<std::uint64_t>(waiting->epoch) == group.epoch();
  // Group id and epoch alone do not settle it, as two different commits from the same epoch share
  // both. The confirmation tag depends on the transcript and the epoch's secrets, so it tells them
  // apart.
  if (group.group_id() != waiting->group_id || !same_epoch ||
      mls::encode(group.confirmation_tag) != waiting->confirmation_tag) {
    return unexpected(StoreError::invalid(
        fmt::format("the Welcome is not the repaired group of room {} that its entry names", room)));
  }

  std::vector<std::string> unvouched;
  for (const auto leaf : group.members()) {
    const mls::LeafNode* node = group.tree.leaf(leaf);
    const std::string identity = bytes_to_text(group.identity_of(leaf));
    // A leaf with no node counts as unvouched without asking the check. The loop goes on after a
    // failure so that the error names all such members, and a single one is enough to refuse the
    // join.
    if (node == nullptr || !check_seen_pair(identity, node->signature_key, false))
      unvouched.push_back(identity);
  }
  if (!unvouched.empty()) {
    return unexpected(StoreError::invalid(
        fmt::format("the repaired room has members not vouched for by their account key: {}",
                    fmt::join(unvouched, ", "))));
  }

  // Joining refuses a group id already stored, so the old group is not the new one.
  NV_TRY(Bytes old_id, query_room_group_id(store, room));
  // Worked out from the members of the joined group and the list saved under waiting->at, so it
  // matches what the repairing device records for the same place.
  NV_TRY(auto left_out, repair_left_out(store, room, waiting->at, group_identities(group)));
  if (auto dropped = mls::delete_group(storage, old_id); !dropped) {
    return unexpected(mls_failure("drop the old state of the room", dropped.error()));
  }
  NV_TRY_VOID(
      conn.execute("INSERT INTO room_groups (room, group_id) VALUES (?1, ?2) ON CONFLICT(room) DO UPDATE SET "
                   "group_id = excluded.group_id",
                   {room, group.group_id()}));
  // Unlike complete_own_repair, this path marks no skipped places as unreadable; it only moves
  // reading to the place after the repair.
  NV_TRY_VOID(
      conn.execute("INSERT INTO room_sync (room, next_seq, must_rejoin) VALUES (?1, ?2, 0) "
                   "ON CONFLICT(room) DO UPDATE SET next_seq = excluded.next_seq, must_rejoin = 0",
                   {room, waiting->seq + 1}));
  NV_TRY_VOID(insert_repair(store, room, waiting->seq, waiting->at, left_out, waiting->by_identity));
  // The room must be confirmed again; who added it stays as recorded.
  NV_TRY_VOID(
      conn.execute("INSERT INTO room_trust (room, confirmed, added_by) VALUES (?1, 0, ?2) ON CONFLICT(room) "
                   "DO UPDATE SET confirmed = 0",
                   {room, std::string(proto::person_of(waiting->by_identity))}));
  // Must follow the reset above, which would set `confirmed` back to 0 if it ran later.
  NV_TRY_VOID(store::confirm_own_room(store, room));
  NV_TRY_VOID(conn.execute("DELETE FROM waiting_repairs WHERE room = ?1", {room}));
  return transaction_commit(tx);
}

// Puts all of complete_own_repair's writes in one transaction. A caller that already holds a
// transaction should call complete_own_repair directly.
expected<void, StoreError> finish_repair(Store& store, std::string_view room, std::int64_t seq,
                                         std::int64_t from_seq, std::string_view by_identity) {
  NV_TRY(Transaction tx, Transaction::begin(store.connection()));
  NV_TRY_VOID(complete_own_repair(store, room, seq, from_seq, by_identity));
  return transaction_commit(tx);
}

}  // namespace nolvane::core::rooms
