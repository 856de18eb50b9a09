// A room's current roles, its received role records and the member
// generations that tell whether a role holder was removed and added again.
#include "core/store/roles.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/rooms.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"
#include "proto/identity.h"

namespace nolvane::core::store {
namespace {

// Takes the list whole or not at all: a single entry that is not a string fails the call, so no
// caller works with a shortened list of admins. The error is a bare text because the room is not
// known here; roles_of_row wraps it in a corrupt-store error that names the room. An empty JSON
// array is valid and gives an empty list.
expected<std::vector<std::string>, std::string> string_list(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return unexpected(value.error());
  const auto* array = value->if_array();
  if (!array) return unexpected(std::string("not a list"));
  std::vector<std::string> out;
  for (const auto& item : *array) {
    const auto* s = item.if_string();
    if (!s) return unexpected(std::string("an entry is not a text"));
    out.emplace_back(*s);
  }
  return out;
}

// One row as stored, before its JSON and ranges are checked. The optional fields are nullable
// columns, and whether private_people is set decides how roles_of_row reads the rest.
struct RolesRow {
  std::string owner;
  std::string admins;
  std::optional<std::string> private_people;
  std::int64_t at_seq = 0;
  std::optional<std::string> no_agents;
  std::optional<std::int64_t> agent_ceiling;
  std::optional<std::int64_t> suspicious_off;
  std::optional<std::string> agent_files;
};

}  // namespace

// An empty owner marks a private chat, whose two people are kept in admins. With admins {a, b},
// asking for a gives b, while asking for c gives none because c is not part of the chat.
std::optional<std::string> RoomRoles::private_chat_peer(std::string_view person) const {
  if (!owner.empty()) return std::nullopt;
  if (std::find(admins.begin(), admins.end(), person) == admins.end()) return std::nullopt;
  for (const auto& p : admins) {
    if (p != person) return p;
  }
  // Reached when each entry equals the person asked about, so there is no other one to name.
  return std::nullopt;
}

// The order of the checks is the rule: a private chat or the owner passes first, then an admin,
// and only then does the no_agents list count. An admin who is also on that list is therefore
// still allowed. A person found in neither list is allowed too.
bool RoomRoles::allows_agents_of(std::string_view person) const {
  if (owner.empty() || person == owner) return true;
  if (std::find(admins.begin(), admins.end(), person) != admins.end()) return true;
  return std::find(no_agents.begin(), no_agents.end(), person) == no_agents.end();
}

namespace {

// Columns `first`.. of a row that lists owner, admins, private, at_seq,
// no_agents, agent_ceiling, suspicious_off and agent_files in that order.
expected<RolesRow, StoreError> read_roles_row(const Row& r, int first) {
  // The offset lets both readers share one column order: room_roles starts at 0, while rooms_roles
  // starts at 1 because it selects the room first. With first = 1, at_seq comes from column 4. A
  // column added to one SELECT must be added to the other and here, in the same position.
  RolesRow o;
  NV_TRY(o.owner, r.text(first));
  NV_TRY(o.admins, r.text(first + 1));
  NV_TRY(o.private_people, r.opt_text(first + 2));
  NV_TRY(o.at_seq, r.integer(first + 3));
  NV_TRY(o.no_agents, r.opt_text(first + 4));
  NV_TRY(o.agent_ceiling, r.opt_integer(first + 5));
  NV_TRY(o.suspicious_off, r.opt_integer(first + 6));
  NV_TRY(o.agent_files, r.opt_text(first + 7));
  return o;
}

// Declared ahead because both readers below call it before its definition. The row must not be
// null, as it is dereferenced without a test.
expected<RoomRoles, StoreError> roles_of_row(std::string_view room, const RolesRow* row);

}  // namespace

expected<std::optional<RoomRoles>, StoreError> room_roles(const Store& store, std::string_view room) {
  NV_TRY(auto row, store.connection().query_optional<RolesRow>(
                       "SELECT owner, admins, private, at_seq, no_agents, agent_ceiling, suspicious_off, "
                       "agent_files FROM room_roles WHERE room = ?1",
                       {room}, [](const Row& r) { return read_roles_row(r, 0); }));
  // No row means the roles are not known, which is a plain empty result; a row that cannot be
  // decoded is an error instead.
  if (!row) return std::optional<RoomRoles>{};
  NV_TRY(RoomRoles roles, roles_of_row(room, &*row));
  return std::optional<RoomRoles>(std::move(roles));
}

expected<std::map<std::string, RoomRoles, std::less<>>, StoreError> rooms_roles(
    const Store& store, const std::vector<std::string>& rooms) {
  std::map<std::string, RoomRoles, std::less<>> out;
  // The rooms are bound as one JSON array, so the statement has a single parameter however many
  // are asked for. A room listed twice still matches its row once, and a room without a row is
  // simply absent from the map. The order by rowid fixes which damaged row is reported when there
  // are several.
  NV_TRY_VOID(store.connection().for_each_row(
      "SELECT room, owner, admins, private, at_seq, no_agents, agent_ceiling, suspicious_off, agent_files "
      "FROM room_roles WHERE room IN (SELECT value FROM json_each(?1)) ORDER BY rowid",
      {json_text_list(rooms)}, [&](const Row& r) -> expected<bool, StoreError> {
        NV_TRY(std::string room, r.text(0));
        NV_TRY(RolesRow row, read_roles_row(r, 1));
        NV_TRY(RoomRoles roles, roles_of_row(room, &row));
        // The room is moved only now, since roles_of_row above still reads it for its error texts.
        out.insert_or_assign(std::move(room), std::move(roles));
        return true;
      }));
  return out;
}

namespace {

expected<RoomRoles, StoreError> roles_of_row(std::string_view room, const RolesRow* row) {
  RoomRoles roles;
  roles.at_seq = row->at_seq;
  // A set private column wins over the owner and admins columns, which put_room_roles fills with
  // an empty text and an empty list for such a chat.
  if (row->private_people) {
    auto people = string_list(*row->private_people);
    if (!people) {
      return unexpected(StoreError::corrupt(
          fmt::format("the people of private chat {} are not stored as JSON: {}", room, people.error())));
    }
    if (people->size() != 2 || (*people)[0].empty() || (*people)[1].empty()) {
      return unexpected(
          StoreError::corrupt(fmt::format("private chat {} does not store exactly two people", room)));
    }
    roles.admins = std::move(*people);
    // Returning here leaves the owner empty, which private_chat_peer and allows_agents_of rely on
    // to recognise a private chat. The agent settings keep their defaults.
    return roles;
  }
  roles.owner = row->owner;
  auto admins = string_list(row->admins);
  if (!admins) {
    return unexpected(StoreError::corrupt(
        fmt::format("the admins of room {} are not stored as JSON: {}", room, admins.error())));
  }
  roles.admins = std::move(*admins);
  if (row->no_agents) {
    auto no_agents = string_list(*row->no_agents);
    if (!no_agents) {
      return unexpected(StoreError::corrupt(
          fmt::format("the no-agents list of room {} is not stored as JSON: {}", room, no_agents.error())));
    }
    roles.no_agents = std::move(*no_agents);
  }
  if (row->agent_ceiling) {
    const std::int64_t c = *row->agent_ceiling;
    // Checked on the 64-bit value before the cast below: 65537 would narrow to 1 and pass as a
    // valid ceiling. A null column skips this block and leaves the default.
    if (c < 1 || c > 600) {
      return unexpected(StoreError::corrupt(fmt::format(
          "room {} stores an agent ceiling of {}, not null and not a whole number from 1 to 600", room, c)));
    }
    roles.agent_ceiling = static_cast<std::uint16_t>(c);
  }
  // Null reads as 0, so the flag is off unless a number other than 0 is stored.
  roles.suspicious_off = row->suspicious_off.value_or(0) != 0;
  if (row->agent_files) {
    const std::string& w = *row->agent_files;
    if (w == "review") {
      roles.agent_files = records::AgentFiles::Review;
    } else if (w == "never") {
      roles.agent_files = records::AgentFiles::Never;
    } else if (w == "own") {
      roles.agent_files = records::AgentFiles::Own;
    } else {
      // An unknown word fails the read rather than falling back to a default, so a damaged rule is
      // not mistaken for a chosen one.
      return unexpected(StoreError::corrupt(
          fmt::format("room {} stores an agents-files rule of {}, not review, never or own", room, w)));
    }
  }
  return roles;
}

}  // namespace

expected<void, StoreError> put_room_roles(Store& store, std::string_view room, const RoomRoles& roles,
                                          std::int64_t at_seq, std::optional<std::int64_t> member_gen) {
  // This generation is the line current_role_holders measures people against. If 3 is stored with
  // the roles, a holder who is later removed and added again gets at least 4 and no longer counts
  // as holding a role.
  std::int64_t gen = 0;
  if (member_gen) {
    gen = *member_gen;
  } else {
    NV_TRY(gen, room_member_gen_counter(store, room));
  }
  // The update sets each column besides the key, so a row rewritten from a private chat to an
  // ordinary room, or back, keeps nothing of its former kind.
  constexpr const char* kUpsert =
      "INSERT INTO room_roles (room, owner, admins, private, at_seq, no_agents, agent_ceiling, "
      "suspicious_off, "
      "agent_files, member_gen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
      "ON CONFLICT(room) DO UPDATE SET owner = excluded.owner, admins = excluded.admins, private = "
      "excluded.private, "
      "at_seq = excluded.at_seq, no_agents = excluded.no_agents, agent_ceiling = excluded.agent_ceiling, "
      "suspicious_off = excluded.suspicious_off, agent_files = excluded.agent_files, member_gen = "
      "excluded.member_gen";
  if (roles.is_private()) {
    // Refused before the write because roles_of_row treats any other number of people as a corrupt
    // row.
    if (roles.admins.size() != 2) {
      return unexpected(StoreError::invalid(
          fmt::format("private chat {} needs exactly two people, not {}", room, roles.admins.size())));
    }
    // The two people go into the private column, not admins; that column being set is what marks
    // the row as a private chat when it is read.
    NV_TRY_VOID(
        store.connection().execute(kUpsert, {room, "", "[]", json_text_list(roles.admins), at_seq,
                                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, gen}));
    return {};
  }
  std::optional<std::int64_t> ceiling;
  if (roles.agent_ceiling) ceiling = *roles.agent_ceiling;
  // The no-agents list is written even when empty, while a missing ceiling becomes null. On
  // reading, an empty list and a null one both give no entries.
  NV_TRY_VOID(store.connection().execute(
      kUpsert,
      {room, roles.owner, json_text_list(roles.admins), std::nullopt, at_seq, json_text_list(roles.no_agents),
       ceiling, roles.suspicious_off, records::agent_files_word(roles.agent_files), gen}));
  // The roles are what tells a room of one's own from one a stranger made.
  return confirm_own_room(store, room);
}

expected<void, StoreError> put_room_roles_if_newer(Store& store, std::string_view room,
                                                   const RoomRoles& roles, std::int64_t at_seq,
                                                   std::optional<std::int64_t> member_gen) {
  NV_TRY(auto stored,
         store.connection().query_optional<std::int64_t>("SELECT at_seq FROM room_roles WHERE room = ?1",
                                                         {room}, [](const Row& r) { return r.integer(0); }));
  // An equal place counts as already stored: with 7 in the row, 7 is passed over and 8 is written.
  // Skipping is reported as success, so the caller cannot tell it from a write. The read and the
  // write are separate statements and hold together only inside the caller's transaction.
  if (stored && *stored >= at_seq) return {};
  return put_room_roles(store, room, roles, at_seq, member_gen);
}

expected<std::vector<records::SignedRoleRecord>, StoreError> role_records(const Store& store,
                                                                          std::string_view room) {
  // The order by number matters to callers: recheck_role_chain takes the last entry as the newest
  // record.
  return store.connection().query_all<records::SignedRoleRecord>(
      "SELECT record, sig FROM role_records WHERE room = ?1 ORDER BY n", {room},
      [](const Row& r) -> expected<records::SignedRoleRecord, StoreError> {
        records::SignedRoleRecord s;
        NV_TRY(s.record, r.text(0));
        NV_TRY(s.sig, r.text(1));
        return s;
      });
}

expected<void, StoreError> add_role_record(Store& store, std::string_view room,
                                           const records::SignedRoleRecord& signed_record) {
  // The number and the room are taken from the record's own text, so it must parse before it can
  // be stored. The signature is not examined at this point.
  auto parsed = records::RoleRecord::parse_with_hash(signed_record.record);
  if (!parsed) {
    return unexpected(StoreError::invalid(
        fmt::format("room {} received a role record that cannot be read: {}", room, parsed.error())));
  }
  // Without this test a record of another room would occupy its number here, and the insert below
  // would then ignore this room's own record with that number.
  if (parsed->parsed.room != room) {
    return unexpected(StoreError::invalid(
        fmt::format("room {} received a role record for room {}", room, parsed->parsed.room)));
  }
  // The first record stored under a number stays; a later one with the same number is dropped
  // without an error, even if its text differs. The text is kept as received, next to its
  // signature.
  NV_TRY_VOID(store.connection().execute(
      "INSERT OR IGNORE INTO role_records (room, n, record, sig) VALUES (?1, ?2, ?3, ?4)",
      {room, static_cast<std::int64_t>(parsed->parsed.n), signed_record.record, signed_record.sig}));
  return {};
}

expected<std::optional<std::int64_t>, StoreError> member_gen(const Store& store, std::string_view room,
                                                             std::string_view person) {
  // No row and generation 0 are different answers: update_member_gens gives a new generation only
  // to a person without a row, and member_gen_of_holder ranks such a person last.
  return store.connection().query_optional<std::int64_t>(
      "SELECT gen FROM member_gen WHERE room = ?1 AND person = ?2", {room, person},
      [](const Row& r) { return r.integer(0); });
}

expected<void, StoreError> set_member_gen(Store& store, std::string_view room, std::string_view person,
                                          std::int64_t gen) {
  // Overwrites an existing generation, unlike add_member_gen_zero, which leaves it alone.
  NV_TRY_VOID(
      store.connection().execute("INSERT INTO member_gen (room, person, gen) VALUES (?1, ?2, ?3) ON "
                                 "CONFLICT(room, person) DO UPDATE SET gen = "
                                 "excluded.gen",
                                 {room, person, gen}));
  return {};
}

expected<void, StoreError> add_member_gen_zero(Store& store, std::string_view room, std::string_view person) {
  // Ignoring an existing row matters: resetting a raised generation to 0 would make a person who
  // was removed and added again look like a holder from before the roles were stored.
  NV_TRY_VOID(store.connection().execute(
      "INSERT OR IGNORE INTO member_gen (room, person, gen) VALUES (?1, ?2, 0)", {room, person}));
  return {};
}

expected<std::int64_t, StoreError> room_member_gen_counter(const Store& store, std::string_view room) {
  NV_TRY(auto gen,
         store.connection().query_optional<std::int64_t>("SELECT gen FROM room_member_gen WHERE room = ?1",
                                                         {room}, [](const Row& r) { return r.integer(0); }));
  return gen.value_or(0);
}

// With the counter at 2, before {a, b} and after {a, c, d}: c and d both get 3, the counter
// becomes 3 and b loses its row. If b returns in a later change it gets 4, which is above roles
// stored at 3.
expected<void, StoreError> update_member_gens(Store& store, std::string_view room,
                                              const std::vector<std::string>& before,
                                              const std::vector<std::string>& after) {
  // Compares people, not identities, so a further identity of somebody already present is no
  // newcomer, and a person leaves only when none of their identities remains.
  auto persons = [](const std::vector<std::string>& identities) {
    std::vector<std::string> out;
    for (const auto& identity : identities) out.push_back(std::string(proto::person_of(identity)));
    return out;
  };
  const auto was = persons(before);
  const auto now = persons(after);
  auto among = [](const std::vector<std::string>& list, const std::string& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  // All newcomers of one change share one raised counter, so a holder who
  // was removed and added again is newer than the stored roles.
  std::optional<std::int64_t> raised;
  for (const auto& person : now) {
    if (among(was, person)) continue;
    NV_TRY(auto existing, member_gen(store, room, person));
    // Keeps a generation that was set beforehand. It also covers a person listed through two
    // identities, whose row was written on the first pass.
    if (existing) continue;
    // Raised on the first real newcomer only, so a change that merely removes people leaves the
    // counter as it was.
    if (!raised) {
      NV_TRY(std::int64_t counter, room_member_gen_counter(store, room));
      raised = counter + 1;
      NV_TRY_VOID(
          store.connection().execute("INSERT INTO room_member_gen (room, gen) VALUES (?1, ?2) ON "
                                     "CONFLICT(room) DO UPDATE SET gen = excluded.gen",
                                     {room, *raised}));
    }
    NV_TRY_VOID(set_member_gen(store, room, person, *raised));
  }
  for (const auto& person : was) {
    if (among(now, person)) continue;
    // Dropping the row is what makes a return count as new; if it stayed, the person would come
    // back with the old generation and regain the stored role.
    NV_TRY_VOID(
        store.connection().execute("DELETE FROM member_gen WHERE room = ?1 AND person = ?2", {room, person}));
  }
  return {};
}

expected<std::optional<records::RoleHolders>, StoreError> current_role_holders(
    const Store& store, std::string_view room, const std::function<bool(std::string_view person)>& accept) {
  NV_TRY(auto roles, room_roles(store, room));
  if (!roles) return std::optional<records::RoleHolders>{};
  records::RoleHolders holders;
  // A private chat gives a result with neither owner nor admins, which differs from the empty
  // result for unknown roles.
  if (roles->is_private()) return std::optional<records::RoleHolders>(std::move(holders));
  // Read separately because RoomRoles does not carry the generation. The row is known to exist, as
  // room_roles has just found it.
  NV_TRY(auto stored_gen, store.connection().query_one<std::optional<std::int64_t>>(
                              "SELECT member_gen FROM room_roles WHERE room = ?1", {room},
                              [](const Row& r) { return r.opt_integer(0); }));
  const std::int64_t roles_gen = stored_gen.value_or(0);
  auto holds = [&](const std::string& person) -> expected<bool, StoreError> {
    if (!accept(person)) return false;
    NV_TRY(auto gen, member_gen(store, room, person));
    // With roles stored at 3, people at 0 or 3 still hold their role and one at 4 does not. A
    // person without a row counts as holding, since nothing shows that they joined later.
    return !gen || *gen <= roles_gen;
  };
  NV_TRY(bool owner_holds, holds(roles->owner));
  // An owner who no longer holds the role leaves the owner unset; no admin is moved up in their
  // place.
  if (owner_holds) holders.owner = roles->owner;
  for (const auto& admin : roles->admins) {
    NV_TRY(bool admin_holds, holds(admin));
    if (admin_holds) holders.admins.push_back(admin);
  }
  return std::optional<records::RoleHolders>(std::move(holders));
}

expected<std::vector<std::string>, StoreError> room_member_persons(const Store& store,
                                                                   std::string_view room) {
  NV_TRY(auto members, room_members(store, room));
  std::vector<std::string> persons;
  for (const auto& identity : members) {
    // Removal is tested per identity but the result is per person, so somebody with two identities
    // stays listed while one of them is still in the room.
    NV_TRY(bool removed, is_removed_from_room(store, room, identity));
    if (!removed) persons.push_back(std::string(proto::person_of(identity)));
  }
  // The sort must come first: unique drops only neighbouring repeats, and room_role_holders
  // searches the result with a binary search.
  std::sort(persons.begin(), persons.end());
  persons.erase(std::unique(persons.begin(), persons.end()), persons.end());
  return persons;
}

expected<std::optional<records::RoleHolders>, StoreError> room_role_holders(const Store& store,
                                                                            std::string_view room) {
  // Read once here, so that testing the owner and each admin does not load the membership again.
  NV_TRY(auto persons, room_member_persons(store, room));
  return current_role_holders(store, room, [&](std::string_view person) {
    return std::binary_search(persons.begin(), persons.end(), person);
  });
}

expected<records::SignedRoleRecord, StoreError> sign_role_record(const Store& store,
                                                                 const records::RoleRecord& record) {
  NV_TRY(auto own, own_identity(store));
  if (!own) return unexpected(StoreError::invalid("this store has no identity yet"));
  // Compares the person, not the full identity. It comes before the account key is loaded, so a
  // record in somebody else's name is refused without touching the secret.
  if (record.by != std::string(proto::person_of(own->identity))) {
    return unexpected(StoreError::refused("the role record's by is not this device's person"));
  }
  NV_TRY(crypto::SecretBytes stored, account_key_pair(store));
  auto pair = parse_account_key(stored);
  // A key that does not parse is reported as corrupt, since the stored data is at fault and not
  // the record passed in.
  if (!pair)
    return unexpected(
        StoreError::corrupt(fmt::format("the stored account key is damaged: {}", pair.error())));
  auto signed_record = records::RoleRecord::sign(*pair, record);
  // Signing can turn the record down by itself; its reason is passed on as a refusal.
  if (!signed_record) return unexpected(StoreError::refused(signed_record.error()));
  return std::move(*signed_record);
}

}  // namespace nolvane::core::store
