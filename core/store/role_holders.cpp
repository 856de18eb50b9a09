// Who holds a room's roles as this device counts them, held against what the
// relay states and what the adder stated: the reading of a room's roles from
// the relay, the hand-over of an owner's roles, and what added devices are told.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/json.h"
#include "core/records/fingerprint.h"
#include "core/store/db.h"
#include "core/store/people.h"
#include "core/store/role_chain.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"

namespace nolvane::core::store {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Equal owners and the same admins counted with repeats, in any order.
bool same_holders(const records::RoleHolders& a, const records::RoleHolders& b) {
  if (a.owner != b.owner) return false;
  auto left = a.admins, right = b.admins;
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  return left == right;
}

}  // namespace

expected<std::optional<std::string>, StoreError> member_gen_of_holder(
    const Store& store, std::string_view room, const std::vector<std::string>& persons) {
  // Key: (no row, generation, person id); the lowest wins, ties keep the earlier.
  std::optional<std::string> best;
  bool best_missing = true;
  std::int64_t best_gen = 0;
  for (const auto& person : persons) {
    NV_TRY(auto gen, member_gen(store, room, person));
    const bool missing = !gen;
    const std::int64_t g = gen.value_or(0);
    const bool earlier = !best || std::tie(missing, g, person) < std::tie(best_missing, best_gen, *best);
    if (earlier) {
      best = person;
      best_missing = missing;
      best_gen = g;
    }
  }
  return best;
}

expected<std::optional<std::string>, StoreError> role_holder_member_gens(
    const Store& store, std::string_view room, std::string_view me,
    const std::vector<std::string>& candidates) {
  // Member persons rather than every identity of the group: roles never
  // pass to someone whose removal is already known.
  NV_TRY(auto persons, room_member_persons(store, room));
  std::vector<std::string> others;
  for (auto& person : persons) {
    if (person != me) others.push_back(std::move(person));
  }
  std::vector<std::string> preferred;
  for (const auto& person : others) {
    if (contains(candidates, person)) preferred.push_back(person);
  }
  NV_TRY(auto chosen, member_gen_of_holder(store, room, preferred));
  if (chosen) return chosen;
  return member_gen_of_holder(store, room, others);
}

// Identities in room_removals are left out here as in room_role_holders:
// the relay has already dropped them from the room, so its stated holders
// never count them, and a role handed to one would leave the room with an
// owner whose every setRoles the relay turns down.
expected<std::optional<std::string>, StoreError> room_role_holders_checked(const Store& store,
                                                                           std::string_view room,
                                                                           std::string_view me) {
  NV_TRY(auto roles, room_roles(store, room));
  if (roles && roles->is_private()) return std::optional<std::string>{};
  std::vector<std::string> admins;
  if (roles) {
    NV_TRY(auto holders, room_role_holders(store, room));
    if (holders) admins = std::move(holders->admins);
  }
  return role_holder_member_gens(store, room, me, admins);
}

expected<bool, StoreError> still_holds_role(const Store& store, std::string_view room,
                                            const records::RoleRecord& head, std::string_view by) {
  NV_TRY(auto persons, room_member_persons(store, room));
  if (persons.empty()) {
    // Only a room without a stored group has nothing to check against; a
    // group whose members were all removed has no holder left.
    NV_TRY(auto members, room_members(store, room));
    if (members.empty()) return true;
  }
  NV_TRY(auto good_gen,
         store.connection().query_optional<std::int64_t>("SELECT member_gen FROM role_good WHERE room = ?1",
                                                         {room}, [](const Row& r) { return r.integer(0); }));
  // Before its first good roles a device that joined knows nobody as newer
  // than them: every generation it holds was given at its join, and counting
  // those as newer would refuse every record after the room's first.
  std::vector<std::string> newer;
  for (const auto& person : persons) {
    if (!good_gen) break;
    NV_TRY(auto gen, member_gen(store, room, person));
    if (gen && *gen > *good_gen) newer.push_back(person);
  }
  const records::RoleHolders holders = head.holders_among(persons, newer);
  return holders.owner == by || contains(holders.admins, by);
}

expected<void, StoreError> add_role_records(Store& store, std::string_view room,
                                            const std::vector<records::SignedRoleRecord>& records,
                                            std::int64_t next_seq) {
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(std::int64_t now, now_ms(store));
  for (const auto& record : records) NV_TRY_VOID(add_role_record(store, room, record));
  NV_TRY_VOID(settle_role_chain(store, room, next_seq, now));
  return transaction_commit(tx);
}

expected<void, StoreError> recheck_role_chain(Store& store, std::string_view room) {
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(std::int64_t now, now_ms(store));
  NV_TRY(bool waiting, roles_await_confirmation(store, room));
  if (waiting) {
    NV_TRY(auto records, role_records(store, room));
    if (!records.empty()) {
      // An ordinary room always has holders, so a relay that states none is wrong.
      auto newest = records::RoleRecord::parse(records.back().record);
      if (newest && !newest->is_private()) NV_TRY_VOID(note_role_holders_failed(store, room, now));
    }
  }
  return transaction_commit(tx);
}

expected<void, StoreError> check_role_holders(Store& store, std::string_view room,
                                              const records::RoleHolders& holders) {
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(std::int64_t now, now_ms(store));
  NV_TRY(bool waiting, roles_await_confirmation(store, room));
  if (waiting) return transaction_commit(tx);
  NV_TRY(auto counted, room_role_holders(store, room));
  if (!counted) return transaction_commit(tx);
  if (same_holders(*counted, holders)) {
    NV_TRY_VOID(conn.execute("DELETE FROM role_holders_failed WHERE room = ?1", {room}));
  } else {
    NV_TRY_VOID(note_role_holders_failed(store, room, now));
  }
  return transaction_commit(tx);
}

expected<void, StoreError> set_ready_agents(Store& store, std::string_view room,
                                            const std::vector<std::string>& agents, std::int64_t at) {
  json::Array list;
  for (const auto& agent : agents) list.emplace_back(agent);
  NV_TRY_VOID(
      store.connection().execute("INSERT INTO agents_ready (room, agents, at) VALUES (?1, ?2, ?3) "
                                 "ON CONFLICT(room) DO UPDATE SET agents = excluded.agents, at = excluded.at",
                                 {room, json::write(json::Value(std::move(list))), at}));
  return {};
}

expected<std::vector<std::pair<std::string, std::string>>, StoreError> stated_fingerprints(
    const Store& store, std::string_view person) {
  struct Stated {
    std::string room;
    std::string keys;
  };
  NV_TRY(auto rows,
         store.connection().query_all<Stated>("SELECT room, keys FROM role_confirm WHERE keys IS NOT NULL "
                                              "ORDER BY room",
                                              {}, [](const Row& r) -> expected<Stated, StoreError> {
                                                Stated s;
                                                NV_TRY(s.room, r.text(0));
                                                NV_TRY(s.keys, r.text(1));
                                                return s;
                                              }));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rows) {
    NV_TRY(bool waiting, roles_await_confirmation(store, row.room));
    if (!waiting) continue;
    auto value = json::parse(row.keys);
    if (!value || !value->if_object()) continue;
    const json::Value* fingerprint = value->find(person);
    if (fingerprint == nullptr || !fingerprint->if_string()) continue;
    out.emplace_back(row.room, *fingerprint->if_string());
  }
  return out;
}

expected<void, StoreError> mark_roles_failed(Store& store, std::string_view room) {
  struct Statement {
    std::int64_t n = 0;
    std::int64_t at = 0;
  };
  NV_TRY(auto stated, store.connection().query_optional<Statement>(
                          "SELECT n, at FROM role_confirm WHERE room = ?1", {room},
                          [](const Row& r) -> expected<Statement, StoreError> {
                            Statement s;
                            NV_TRY(s.n, r.integer(0));
                            NV_TRY(s.at, r.integer(1));
                            return s;
                          }));
  NV_TRY(std::int64_t now, now_ms(store));
  if (stated) return note_role_failed(store, room, stated->n, stated->at);
  return note_role_failed(store, room, 0, now);
}

expected<std::optional<VerifiedRoleHolders>, StoreError> verified_role_holders(const Store& store,
                                                                               std::string_view room) {
  NV_TRY(auto head, verify_room_roles(store, room));
  if (!head) return std::optional<VerifiedRoleHolders>{};
  NV_TRY(auto holders, room_role_holders(store, room));
  if (!holders) return unexpected(StoreError::refused("this room's roles are not known yet"));
  VerifiedRoleHolders out{std::move(*head), std::move(*holders), {}};
  std::vector<std::string> people;
  if (out.holders.owner) people.push_back(*out.holders.owner);
  people.insert(people.end(), out.holders.admins.begin(), out.holders.admins.end());
  for (const auto& person : people) {
    NV_TRY(auto key, person_account_key(store, person));
    // The short form: a room message naming a longer one fails its checks.
    if (key) out.keys.emplace(person, records::key_fingerprint(*key));
  }
  return std::optional<VerifiedRoleHolders>(std::move(out));
}

}  // namespace nolvane::core::store
