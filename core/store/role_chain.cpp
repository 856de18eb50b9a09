// Which prefix of a room's stored role chain this device accepts, whether
// the room's roles still wait for the adder's statement, and the failures.
#include "core/store/role_chain.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "core/records/fingerprint.h"
#include "core/store/db.h"
#include "core/store/people.h"
#include "core/store/roles.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"

namespace nolvane::core::store {

// Checks a room's stored role records in order, keeps the longest prefix that passes and turns its
// last record into the room's current roles. A trusted room is measured against its own last
// accepted head; a device added by someone else is measured against the head its adder stated,
// until a chain reaching that head has been settled once. Checking only reads and reports a bad
// record as data, while settling deletes records, notes failures and advances the accepted head.
// The waiting state is worked out from several tables on each call, so writes to those tables can
// change later answers.
RoomRoles roles_from_record(const records::RoleRecord& record) {
  RoomRoles roles;
  if (const auto* chat = std::get_if<records::RoleRecord::Private>(&record.form)) {
    roles.admins = {chat->people[0], chat->people[1]};
    return roles;
  }
  const auto& ordinary = std::get<records::RoleRecord::Ordinary>(record.form);
  roles.owner = ordinary.owner;
  roles.admins = ordinary.admins;
  roles.no_agents = ordinary.settings.no_agents;
  roles.agent_ceiling = ordinary.settings.agent_ceiling;
  roles.suspicious_off = ordinary.settings.suspicious_off;
  roles.agent_files = ordinary.settings.agent_files;
  return roles;
}

namespace {

// Shared by both head tables: the SQL must put n first and hash second, as only these two columns
// are read.
expected<std::optional<RoleChainHead>, StoreError> read_head(Connection& conn, std::string_view sql,
                                                             std::string_view room) {
  return conn.query_optional<RoleChainHead>(sql, {room},
                                            [](const Row& r) -> expected<RoleChainHead, StoreError> {
                                              RoleChainHead head;
                                              NV_TRY(head.n, r.integer(0));
                                              NV_TRY(head.hash, r.text(1));
                                              return head;
                                            });
}

}  // namespace

// The checks run from the strongest reason not to wait to the weakest. A trusted mark or stored
// roles end the wait, and a room without a room_trust row never had one. After that only a first
// record that parses as a private chat avoids waiting; with no records, or a first one that cannot
// be parsed, the answer stays true.
expected<bool, StoreError> roles_await_confirmation(const Store& store, std::string_view room) {
  auto exists = [&](std::string_view sql) {
    return store.connection().query_optional<std::int64_t>(sql, {room},
                                                           [](const Row& r) { return r.integer(0); });
  };
  NV_TRY(auto trusted, exists("SELECT 1 FROM role_trusted WHERE room = ?1"));
  if (trusted) return false;
  NV_TRY(auto roles, room_roles(store, room));
  if (roles) return false;
  NV_TRY(auto added, exists("SELECT 1 FROM room_trust WHERE room = ?1"));
  if (!added) return false;
  NV_TRY(auto records, role_records(store, room));
  if (records.empty()) return true;
  auto first = records::RoleRecord::parse(records.front().record);
  return !(first && first->is_private());
}

// The source of the head follows the waiting state, so a statement kept in role_confirm has no
// effect here once the room is trusted. An empty result means no head is known yet, and
// check_role_chain then treats each record as new.
expected<std::optional<RoleChainHead>, StoreError> role_chain_state(const Store& store,
                                                                    std::string_view room) {
  NV_TRY(bool waiting, roles_await_confirmation(store, room));
  if (waiting)
    return read_head(store.connection(), "SELECT n, hash, at FROM role_confirm WHERE room = ?1", room);
  return read_head(store.connection(), "SELECT n, hash, member_gen FROM role_good WHERE room = ?1", room);
}

expected<std::optional<RoleGood>, StoreError> role_good(const Store& store, std::string_view room) {
  return store.connection().query_optional<RoleGood>(
      "SELECT n, hash, member_gen FROM role_good WHERE room = ?1", {room},
      [](const Row& r) -> expected<RoleGood, StoreError> {
        RoleGood good;
        NV_TRY(good.n, r.integer(0));
        NV_TRY(good.hash, r.text(1));
        NV_TRY(good.member_gen, r.integer(2));
        return good;
      });
}

expected<std::optional<RoleConfirm>, StoreError> role_confirm(const Store& store, std::string_view room) {
  return store.connection().query_optional<RoleConfirm>(
      "SELECT n, hash, at FROM role_confirm WHERE room = ?1", {room},
      [](const Row& r) -> expected<RoleConfirm, StoreError> {
        RoleConfirm confirm;
        NV_TRY(confirm.n, r.integer(0));
        NV_TRY(confirm.hash, r.text(1));
        NV_TRY(confirm.at, r.integer(2));
        return confirm;
      });
}

// The WHERE clause on the upsert makes a replay harmless: with n = 5 stored, writing 5 or 4
// succeeds but changes nothing, even if hash or member_gen differ. Callers cannot tell from the
// result whether the row moved.
expected<void, StoreError> put_role_good(Store& store, std::string_view room, std::int64_t n,
                                         std::string_view hash, std::int64_t member_gen) {
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO role_good (room, n, hash, member_gen) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(room) DO UPDATE "
      "SET "
      "n = excluded.n, hash = excluded.hash, member_gen = excluded.member_gen WHERE excluded.n > role_good.n",
      {room, n, hash, member_gen}));
  return {};
}

// Matches the hash as well as n, so a generation is only reused for exactly the record it was
// stored with.
expected<std::optional<std::int64_t>, StoreError> role_good_gen_for(const Store& store, std::string_view room,
                                                                    std::int64_t n, std::string_view hash) {
  return store.connection().query_optional<std::int64_t>(
      "SELECT member_gen FROM role_good WHERE room = ?1 AND n = ?2 AND hash = ?3", {room, n, hash},
      [](const Row& r) { return r.integer(0); });
}

expected<void, StoreError> put_role_confirm(Store& store, std::string_view room, std::string_view sender,
                                            std::int64_t n, std::string_view hash, std::int64_t at,
                                            const std::optional<records::EffectiveIn>& effective,
                                            const std::map<std::string, std::string>& keys) {
  // The outer optional says whether the row exists and the inner one whether added_by is null.
  // Either case, or another sender, ends the call as a success with nothing stored.
  NV_TRY(auto added_by, store.connection().query_optional<std::optional<std::string>>(
                            "SELECT added_by FROM room_trust WHERE room = ?1", {room},
                            [](const Row& r) { return r.opt_text(0); }));
  if (!added_by || !*added_by || **added_by != sender) return {};
  // Without an effective part, owner and admins stay null, and the upsert below then writes those
  // nulls over earlier values.
  std::optional<std::string> owner, admins;
  if (effective) {
    owner = effective->owner;
    json::Array list;
    for (const auto& a : effective->admins) list.emplace_back(a);
    admins = json::write(json::Value(std::move(list)));
  }
  json::Object stated;
  for (const auto& [person, fingerprint] : keys)
    stated.push_back(json::Member{person, json::Value(fingerprint)});
  // The comparison is >= here, unlike the strict one in put_role_good: a second statement for the
  // same n replaces the first, so its keys and time can be updated, while one for a smaller n
  // leaves the row as it is.
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO role_confirm (room, n, hash, at, owner, admins, keys) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(room) DO UPDATE SET n = excluded.n, hash = excluded.hash, at = excluded.at, owner = "
      "excluded.owner, "
      "admins = excluded.admins, keys = excluded.keys WHERE excluded.n >= role_confirm.n",
      {room, n, hash, at, owner, admins, json::write(json::Value(std::move(stated)))}));
  if (!effective) return {};
  NV_TRY(bool waiting, roles_await_confirmation(store, room));
  if (!waiting) return {};
  // Only keys this device already knows are compared; a person without a known key is passed over
  // here, though stated_keys_differ later counts that as a difference. Several mismatches still
  // leave one note, because note_role_failed keeps the first.
  for (const auto& [person, fingerprint] : keys) {
    NV_TRY(auto key, person_account_key(store, person));
    if (key && records::key_fingerprint(*key) != fingerprint) {
      NV_TRY_VOID(note_role_failed(store, room, n, at));
    }
  }
  return {};
}

// No row and a null keys column both give an empty map. Text that is not a JSON object of strings
// is reported as corrupt rather than read in part.
expected<std::map<std::string, std::string>, StoreError> stated_fingerprints_of(const Store& store,
                                                                                std::string_view room) {
  NV_TRY(auto text, store.connection().query_optional<std::optional<std::string>>(
                        "SELECT keys FROM role_confirm WHERE room = ?1", {room},
                        [](const Row& r) { return r.opt_text(0); }));
  std::map<std::string, std::string> out;
  if (!text || !*text) return out;
  auto fail = [&](std::string_view why) {
    return unexpected(StoreError::corrupt(
        fmt::format("the stated account-key fingerprints of room {} could not be read: {}", room, why)));
  };
  auto value = json::parse(**text);
  if (!value) return fail(value.error());
  const auto* object = value->if_object();
  if (!object) return fail("not an object");
  for (const auto& member : *object) {
    const auto* fingerprint = member.value.if_string();
    if (!fingerprint) return fail("a fingerprint is not a text");
    out[member.key] = *fingerprint;
  }
  return out;
}

// An unknown key counts as different, so settling cannot trust the room until each stated person's
// key is known and matches. An empty statement gives false.
expected<bool, StoreError> stated_keys_differ(const Store& store, std::string_view room) {
  NV_TRY(auto stated, stated_fingerprints_of(store, room));
  for (const auto& [person, fingerprint] : stated) {
    NV_TRY(auto key, person_account_key(store, person));
    if (!key || records::key_fingerprint(*key) != fingerprint) return true;
  }
  return false;
}

// DO NOTHING keeps the earliest noted failure: after a note for n = 5, one for n = 7 changes
// nothing until clear_role_failed removes the row. The reason text is not stored.
expected<void, StoreError> note_role_failed(Store& store, std::string_view room, std::int64_t n,
                                            std::int64_t at) {
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO role_failed (room, n, at) VALUES (?1, ?2, ?3) ON CONFLICT(room) DO NOTHING",
      {room, n, at}));
  return {};
}

expected<void, StoreError> clear_role_failed(Store& store, std::string_view room) {
  NV_TRY_VOID(store.connection().execute("DELETE FROM role_failed WHERE room = ?1", {room}));
  return {};
}

// Kept in a table of its own, so clear_role_failed does not remove it and a successful settling
// leaves it standing.
expected<void, StoreError> note_role_holders_failed(Store& store, std::string_view room, std::int64_t at) {
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO role_holders_failed (room, at) VALUES (?1, ?2) ON CONFLICT(room) DO NOTHING", {room, at}));
  return {};
}

expected<std::optional<RoleChainFailure>, StoreError> room_role_failures(const Store& store,
                                                                         std::string_view room) {
  NV_TRY(auto chain, store.connection().query_optional<RoleChainFailure>(
                         "SELECT n, at FROM role_failed WHERE room = ?1", {room},
                         [](const Row& r) -> expected<RoleChainFailure, StoreError> {
                           RoleChainFailure f;
                           NV_TRY(f.n, r.integer(0));
                           NV_TRY(f.at, r.integer(1));
                           return f;
                         }));
  NV_TRY(auto holders,
         store.connection().query_optional<std::int64_t>("SELECT at FROM role_holders_failed WHERE room = ?1",
                                                         {room}, [](const Row& r) { return r.integer(0); }));
  // Both notes merge into one failure that keeps the chain's n and takes the earlier time: a chain
  // note at 500 and a holders note at 300 give 300. A holders note alone is reported with n = 0,
  // as it belongs to no single record.
  if (chain) {
    if (holders) chain->at = std::min(chain->at, *holders);
    return chain;
  }
  if (holders) {
    return std::optional<RoleChainFailure>(RoleChainFailure{
        "the server and this device count the room's role holders differently", 0, *holders});
  }
  return std::optional<RoleChainFailure>{};
}

expected<void, StoreError> refresh_member_gens(Store& store, std::string_view room,
                                               const records::RoleHolders& holders,
                                               const std::optional<std::string>& newest_record) {
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(std::int64_t now, now_ms(store));
  std::string text;
  if (newest_record) {
    text = *newest_record;
  } else {
    NV_TRY(auto records, role_records(store, room));
    // Without a given or stored record there is nothing to compare the holders with, so nothing is
    // noted.
    if (records.empty()) return transaction_commit(tx);
    text = records.back().record;
  }
  auto record = records::RoleRecord::parse(text);
  if (!record) {
    // Stored records were checked when they came; a newest record given now was not.
    const std::string why =
        fmt::format("room {}'s newest role record cannot be read: {}", room, record.error());
    return unexpected(newest_record ? StoreError::invalid(why) : StoreError::corrupt(why));
  }
  bool agree = false;
  // A private chat's record has no owner or admin roles in this sense, so the relay agrees only by
  // naming none.
  if (record->is_private()) {
    agree = !holders.owner && holders.admins.empty();
  } else {
    const auto& ordinary = std::get<records::RoleRecord::Ordinary>(record->form);
    // This is a one-way test: what the relay names must be in the record, but the record may hold
    // more. With admins a and b in the record, a relay naming only a agrees, while one naming a
    // and c does not. A missing owner also passes.
    agree = (!holders.owner || *holders.owner == ordinary.owner) &&
            std::all_of(holders.admins.begin(), holders.admins.end(), [&](const std::string& a) {
              return std::find(ordinary.admins.begin(), ordinary.admins.end(), a) != ordinary.admins.end();
            });
  }
  // A dispute is committed and the call still succeeds; callers learn of it through
  // room_role_failures. Returning here also leaves the member generations untouched.
  if (!agree) {
    NV_TRY_VOID(note_role_holders_failed(store, room, now));
    return transaction_commit(tx);
  }
  NV_TRY(bool waiting, roles_await_confirmation(store, room));
  if (waiting) {
    // Generation 0 matches the fallback that settle_role_chain stores when the chain ends exactly
    // at the adder's statement. Holders without a generation row are skipped, so this loop creates
    // no rows.
    std::vector<std::string> stated;
    if (holders.owner) stated.push_back(*holders.owner);
    stated.insert(stated.end(), holders.admins.begin(), holders.admins.end());
    for (const auto& person : stated) {
      NV_TRY(auto gen, member_gen(store, room, person));
      if (gen) NV_TRY_VOID(set_member_gen(store, room, person, 0));
    }
  }
  return transaction_commit(tx);
}

// Walks the chain from its start and stops at the first bad record. A bad record is not a
// StoreError: the result carries the good prefix together with the failure, and StoreError is left
// for trouble with the store itself.
expected<ChainCheck, StoreError> check_role_chain(const Store& store, std::string_view room,
                                                  std::int64_t now) {
  NV_TRY(auto records, role_records(store, room));
  NV_TRY(auto head, role_chain_state(store, room));
  NV_TRY(bool waiting, roles_await_confirmation(store, room));
  std::map<std::string, std::string> stated;
  if (waiting) {
    NV_TRY(stated, stated_fingerprints_of(store, room));
  }

  ChainCheck check;
  // Returns a copy of check as it stands, so the records accepted before the failure stay in good.
  auto stop = [&](std::string reason, std::int64_t n, std::int64_t at) {
    check.failure = RoleChainFailure{std::move(reason), n, at};
    return check;
  };
  for (const auto& record : records) {
    // Taken afresh on each pass because push_back may move the vector's elements and leave an
    // older pointer dangling.
    const records::HashedRoleRecord* prev = check.good.empty() ? nullptr : &check.good.back();
    auto parsed = records::RoleRecord::parse(record.record);
    // An unreadable record has no usable n or time, so the failure gets the expected place and the
    // current time: after a good n = 4 it is reported as 5, and as 0 when it comes first.
    if (!parsed) return stop(parsed.error(), prev ? static_cast<std::int64_t>(prev->parsed.n) + 1 : 0, now);
    const auto n = static_cast<std::int64_t>(parsed->n);
    const std::int64_t at = parsed->at;
    // Records up to the head were covered when that head was accepted or stated. With a head at n
    // = 3, records 0 to 3 take the else branch and record 4 needs its signer's key; without a head
    // all of them do.
    const bool is_new = !head || n > head->n;
    // A placeholder error, since expected needs a value here; both branches below replace it or
    // return.
    expected<records::HashedRoleRecord, std::string> linked = unexpected(std::string());
    if (is_new) {
      NV_TRY(auto key, person_account_key(store, parsed->by));
      if (!key) return stop("no account key is known for the role record's signer", n, at);
      // The map is filled only while waiting, and a signer the adder did not name passes this
      // test. A named signer must match the stated fingerprint before the key is used to verify.
      auto named = stated.find(parsed->by);
      if (named != stated.end() && records::key_fingerprint(*key) != named->second) {
        return stop("the role record is signed with a key the room's adder did not state", n, at);
      }
      linked = records::RoleRecord::verify_chain(prev, record, BytesView(*key), now);
    } else {
      // The hash is compared only at the head itself. Older records are tied to it through
      // verify_chain, which gets no key on this path.
      if (n == head->n && records::sha256_hex(std::string_view(record.record)) != head->hash) {
        return stop("the role chain does not reach the head a member sent", head->n, at);
      }
      linked = records::RoleRecord::verify_chain(prev, record, std::nullopt, now);
    }
    if (!linked) return stop(linked.error(), n, at);
    // The right to sign comes from the previous record, not from the one being checked, so a
    // record cannot grant its own signer the role. The first record has no predecessor and is
    // exempt, as are private chats.
    if (is_new && prev && !parsed->is_private()) {
      // A holder removed since (or removed and added again) no longer signs.
      NV_TRY(bool passes, still_holds_role(store, room, prev->parsed, parsed->by));
      if (!passes) return stop("the role record is not signed by a role holder who is still a member", n, at);
    }
    check.good.push_back(std::move(*linked));
  }
  return check;
}

// Gives the last good record even when a later one fails, and does not pass that failure on. An
// empty result means no record passed.
expected<std::optional<records::HashedRoleRecord>, StoreError> verify_room_roles(const Store& store,
                                                                                 std::string_view room) {
  NV_TRY(std::int64_t now, now_ms(store));
  NV_TRY(ChainCheck check, check_role_chain(store, room, now));
  if (check.good.empty()) return std::optional<records::HashedRoleRecord>{};
  return std::optional<records::HashedRoleRecord>(std::move(check.good.back()));
}

// Runs several writes without opening a transaction, so a caller that needs them to apply together
// must hold one. The waiting state is read once, before any write, because marking the room
// trusted would change the answer.
expected<void, StoreError> settle_role_chain(Store& store, std::string_view room, std::int64_t at_seq,
                                             std::int64_t now) {
  NV_TRY(auto records, role_records(store, room));
  if (records.empty()) return {};
  NV_TRY(bool waiting, roles_await_confirmation(store, room));
  NV_TRY(ChainCheck check, check_role_chain(store, room, now));
  // Captured by reference in succeed and filled only on the waiting path further down, so it must
  // be declared before the lambdas and loaded before succeed runs.
  std::optional<RoleConfirm> confirm;

  // Needs a non-empty good prefix. A record already stored as the head keeps its old generation,
  // so settling the same chain again does not shift it; the fallback serves only a head not stored
  // before.
  auto store_last = [&](std::int64_t fallback_gen) -> expected<void, StoreError> {
    const records::HashedRoleRecord& last = check.good.back();
    const auto n = static_cast<std::int64_t>(last.parsed.n);
    NV_TRY(auto gen, role_good_gen_for(store, room, n, last.hash));
    const std::int64_t chosen = gen.value_or(fallback_gen);
    NV_TRY_VOID(put_role_good(store, room, n, last.hash, chosen));
    return put_room_roles_if_newer(store, room, roles_from_record(last.parsed), at_seq, chosen);
  };
  // Call only when check.failure is set, as it is dereferenced. Deletion starts right after the
  // good prefix: with records 0 to 6 stored and 5 failing, 5 and 6 go and 4 stays, so a later copy
  // of 5 can be checked again.
  auto fail = [&]() -> expected<void, StoreError> {
    const std::int64_t from =
        check.good.empty() ? 0 : static_cast<std::int64_t>(check.good.back().parsed.n) + 1;
    NV_TRY_VOID(
        store.connection().execute("DELETE FROM role_records WHERE room = ?1 AND n >= ?2", {room, from}));
    NV_TRY_VOID(note_role_failed(store, room, check.failure->n, check.failure->at));
    // While waiting, a good prefix is not yet confirmed by the adder's head, so no roles are taken
    // from it. A trusted room falls back to its last good record.
    if (waiting || check.good.empty()) return {};
    NV_TRY(std::int64_t counter, room_member_gen_counter(store, room));
    return store_last(counter);
  };
  // The trusted row ends waiting for good as far as roles_await_confirmation is concerned; OR
  // IGNORE lets trusted rooms pass through here on each settling.
  auto succeed = [&]() -> expected<void, StoreError> {
    NV_TRY_VOID(clear_role_failed(store, room));
    NV_TRY_VOID(store.connection().execute("INSERT OR IGNORE INTO role_trusted (room) VALUES (?1)", {room}));
    if (check.good.empty()) return {};
    const auto last_n = static_cast<std::int64_t>(check.good.back().parsed.n);
    std::int64_t fallback = 0;
    // If the chain ends exactly at the stated head, the fallback generation is 0. If the statement
    // is for n = 3 and the chain runs to 5, or the room was already trusted, the room's current
    // counter is used.
    if (!(waiting && confirm && confirm->n == last_n)) {
      NV_TRY(fallback, room_member_gen_counter(store, room));
    }
    return store_last(fallback);
  };

  if (!waiting) return check.failure ? fail() : succeed();
  NV_TRY(confirm, role_confirm(store, room));
  // Without the adder's statement nothing is decided: records stay, and even a failure found above
  // is not noted.
  if (!confirm) return {};
  // Both number and hash must match, and the search covers the whole good prefix because the chain
  // may run past the stated head.
  const bool reaches =
      std::any_of(check.good.begin(), check.good.end(), [&](const records::HashedRoleRecord& r) {
        return static_cast<std::int64_t>(r.parsed.n) == confirm->n && r.hash == confirm->hash;
      });
  // Handled before the two outcomes below, so a chain that contains the stated head but breaks
  // after it is not trusted in this call.
  if (check.failure) return fail();
  const std::int64_t stated_at = std::max<std::int64_t>(confirm->at, 0);
  if (reaches) {
    NV_TRY(bool differ, stated_keys_differ(store, room));
    // The records stay and the room keeps waiting, so a later settling can succeed once the known
    // keys match the stated ones. Success then clears this note.
    if (differ) return note_role_failed(store, room, confirm->n, stated_at);
    return succeed();
  }
  // The chain had no bad record but does not contain the stated head, for example records 0 to 2
  // against a statement for n = 4. Records up to the stated place are dropped, the failure is
  // noted at that place, and the room goes on waiting.
  NV_TRY_VOID(
      store.connection().execute("DELETE FROM role_records WHERE room = ?1 AND n <= ?2", {room, confirm->n}));
  return note_role_failed(store, room, confirm->n, stated_at);
}

}  // namespace nolvane::core::store
