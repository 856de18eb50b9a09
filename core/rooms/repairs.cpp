#include "core/rooms/repairs.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/identity.h"
#include "base/json.h"
#include "core/rooms/groups.h"
#include "core/store/db.h"
#include "core/store/store_impl.h"
#include "mls/extensions.h"
#include "mls/group_store.h"
#include "mls/join.h"
#include "mls/messages.h"

namespace nolvane::core::rooms {
namespace {

using store::Connection;
using store::Row;

StoreError step_error(std::string_view step, const mls::MlsError& cause) {
  return StoreError::from_mls(step, cause);
}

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
    const std::string* s = item.if_string();
    if (s == nullptr) return unexpected(std::string("an item is not a text"));
    out.push_back(*s);
  }
  return out;
}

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
  return is_agent_identity(sender);
}

}  // namespace

std::string repair_psk_id(std::string_view room, std::int64_t at) {
  return fmt::format("nolvane repair:{}:{}", room, at);
}

expected<void, StoreError> save_repair_secret(Store& store, std::string_view room, std::int64_t seq,
                                              std::string_view sender) {
  NV_TRY(Bytes group_id, query_room_group_id(store, room));
  NV_TRY(mls::GroupState group, open_room_group_by_id(store, group_id));
  const std::string context = fmt::format("{}:{}", room, seq);
  // The exporter refuses a group this device was removed from.
  auto secret = mls::export_secret(group, kRepairSecretLabel, to_bytes(context), kRepairSecretSize);
  if (!secret) return unexpected(step_error("repair secret", secret.error()));
  const std::string members = write_text_list(group_identities(group));
  Connection& conn = store.connection();
  NV_TRY_VOID(
      conn.execute("INSERT OR REPLACE INTO repair_secrets (room, seq, secret, members, sender) VALUES (?1, "
                   "?2, ?3, ?4, ?5)",
                   {room, seq, secret->view(), members, sender}));
  NV_TRY_VOID(
      conn.execute("DELETE FROM repair_secrets WHERE room = ?1 AND seq NOT IN "
                   "(SELECT seq FROM repair_secrets WHERE room = ?1 ORDER BY seq DESC LIMIT 3)",
                   {room}));
  return {};
}

expected<RepairGroupInfo, StoreError> read_repair_group_info(BytesView entry) {
  constexpr std::string_view kStep = "the repair's GroupInfo";
  auto message = mls::decode<mls::MlsMessage>(entry, "MLSMessage");
  if (!message) return unexpected(step_error(kStep, message.error()));
  const auto* info = std::get_if<mls::GroupInfo>(&message->message);
  if (info == nullptr) return unexpected(StoreError::invalid("the repair entry is not a GroupInfo"));
  if (mls::find_extension(info->extensions, mls::ExtensionType::kRatchetTree) == nullptr) {
    return unexpected(StoreError::invalid("the repair's GroupInfo carries no member tree"));
  }
  auto group = mls::read_public_group(*info);
  if (!group) return unexpected(step_error(kStep, group.error()));
  RepairGroupInfo out;
  out.group_id = group->context.group_id;
  out.epoch = group->context.epoch;
  out.members = tree_identities(group->tree);
  out.confirmation_tag = mls::encode(group->confirmation_tag);
  return out;
}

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
      return unexpected(
          StoreError::corrupt(fmt::format("the repair's newcomers in {} are damaged: {}", room, added.error())));
    }
    out.added = std::move(*added);
  }
  return std::optional<PendingRepair>(std::move(out));
}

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

expected<void, StoreError> complete_own_repair(Store& store, std::string_view room, std::int64_t seq,
                                               std::int64_t at, std::string_view sender) {
  if (refused_sender(sender))
    return unexpected(StoreError::refused("an agent key does not change who is in a room"));
  NV_TRY(auto pending, query_pending_repair(store, room));
  if (!pending) return unexpected(StoreError::invalid(fmt::format("no repair of {} is started", room)));
  if (pending->at != at) {
    return unexpected(StoreError::invalid(
        fmt::format("the started repair of {} is at place {}, not {}", room, pending->at, at)));
  }
  NV_TRY(mls::GroupState repaired, open_room_group_by_id(store, pending->group_id));
  NV_TRY(Bytes old_id, query_room_group_id(store, room));
  NV_TRY(mls::GroupState old, open_room_group_by_id(store, old_id));

  const std::vector<std::string> kept = group_identities(repaired);
  std::vector<std::string> left_out;
  for (auto& identity : group_identities(old)) {
    if (std::find(kept.begin(), kept.end(), identity) == kept.end()) left_out.push_back(std::move(identity));
  }

  Connection& conn = store.connection();
  NV_TRY(auto next_seq, conn.query_optional<std::int64_t>("SELECT next_seq FROM room_sync WHERE room = ?1",
                                                          {room}, [](const Row& r) { return r.integer(0); }));
  const std::int64_t first = next_seq ? std::max(*next_seq, at) : at;
  const std::string reason = fmt::format("passed over: the room was repaired at {}", seq);
  for (std::int64_t place = first; place < seq; ++place) {
    NV_TRY(std::int64_t now, store::now_ms(store));
    NV_TRY_VOID(
        conn.execute("INSERT OR REPLACE INTO unreadable (room, seq, reason, at) VALUES (?1, ?2, ?3, ?4)",
                     {room, place, reason, now}));
  }

  if (auto dropped = mls::delete_group(store.mls().storage(), old_id); !dropped) {
    return unexpected(step_error("drop the old state of the room", dropped.error()));
  }
  NV_TRY_VOID(
      conn.execute("INSERT INTO room_groups (room, group_id) VALUES (?1, ?2) ON CONFLICT(room) DO UPDATE SET "
                   "group_id = excluded.group_id",
                   {room, pending->group_id}));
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
    for (const auto& newcomer : pending->added) {
      NV_TRY_VOID(conn.execute("INSERT INTO welcomes (room, seq, to_identity, bytes) VALUES (?1, ?2, ?3, ?4)",
                               {room, seq + 1, newcomer, *pending->welcome}));
    }
  }
  NV_TRY_VOID(conn.execute("DELETE FROM pending_repairs WHERE room = ?1", {room}));
  NV_TRY_VOID(conn.execute("DELETE FROM room_trust WHERE room = ?1", {room}));
  return {};
}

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

}  // namespace nolvane::core::rooms
