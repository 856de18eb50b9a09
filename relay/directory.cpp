#include "relay/directory.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "proto/texts.h"
#include "relay/files.h"
#include "relay/requests.h"
#include "relay/room_state.h"

namespace nolvane::relay {
namespace {

// Columns: person, nickname, account_key, reset_at, deleted_at. The last two
// stay NULL until a key reset or the account's deletion.
expected<PersonRow, sqlite::Error> read_person(const sqlite::Row& r) {
  PersonRow row;
  NV_TRY(row.person, r.text(0));
  NV_TRY(row.nickname, r.text(1));
  NV_TRY(row.account_key, r.bytes(2));
  NV_TRY(row.reset_at, r.opt_integer(3));
  NV_TRY(std::optional<std::int64_t> deleted_at, r.opt_integer(4));
  row.deleted = deleted_at.has_value();
  return row;
}

std::optional<PersonRow> live_person(Db& db, std::string_view sql, std::string_view key) {
  auto row = must(db.query_optional<PersonRow>(sql, {key}, read_person));
  if (row && row->deleted) return std::nullopt;
  return row;
}

expected<PublishedIdentity, sqlite::Error> read_published(const sqlite::Row& r) {
  PublishedIdentity id;
  NV_TRY(id.identity, r.text(0));
  NV_TRY(id.person, r.text(1));
  NV_TRY(id.signature_key, r.bytes(2));
  NV_TRY(id.vouch, r.bytes(3));
  return id;
}

Outcome require_device(const Sender& sender, std::string_view t) {
  if (sender.agent) return std::unexpected(refuse("an agent identity may not use " + std::string(t)));
  return std::string();
}

json::Value device_json(const PublishedIdentity& id) {
  return json::Object{{"identity", id.identity},
                      {"signatureKey", hex_encode(id.signature_key)},
                      {"vouch", hex_encode(id.vouch)}};
}

Outcome lookup(Relay& relay, const Json& request) {
  NV_TRY(std::string identity, member_text(request, "identity"));
  auto found = find_identity(relay.db(), identity);
  if (!found) return std::unexpected(refuse("no such device"));
  auto person = find_person(relay.db(), found->person);
  if (!person) return std::unexpected(refuse("no such device"));
  return json::write(json::Object{{"signatureKey", hex_encode(found->signature_key)},
                                  {"vouch", hex_encode(found->vouch)},
                                  {"accountKey", hex_encode(person->account_key)},
                                  {"nickname", person->nickname}});
}

Outcome answer_person_devices(Relay& relay, const Json& request) {
  bool by_person = has_member(request, "person");
  bool by_nickname = has_member(request, "nickname");
  if (by_person == by_nickname)
    return std::unexpected(refuse("malformed request: give exactly one of person and nickname"));
  std::optional<PersonRow> person;
  json::Value out;
  if (by_person) {
    NV_TRY(std::string id, member_text(request, "person"));
    person = find_person(relay.db(), id);
  } else {
    NV_TRY(std::string nickname, member_text(request, "nickname"));
    person = find_person_by_nickname(relay.db(), nickname);
  }
  if (!person) return std::unexpected(refuse("no such person"));
  json::Array devices;
  for (const auto& id :
       must(relay.db().query_all<PublishedIdentity>("SELECT identity, person, signature_key, vouch FROM "
                                                    "identities WHERE person = ?1 ORDER BY identity",
                                                    {person->person}, read_published))) {
    devices.push_back(device_json(id));
  }
  out.set("person", person->person);
  out.set("nickname", person->nickname);
  out.set("accountKey", hex_encode(person->account_key));
  out.set("devices", std::move(devices));
  return json::write(out);
}

Outcome publish_device(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_device(sender, "publishDevice"));
  NV_TRY(std::string identity, member_text(request, "identity"));
  NV_TRY(Bytes key, member_hex(request, "signatureKey"));
  NV_TRY(Bytes vouch, member_hex(request, "vouch"));
  auto done = publish_identity(relay, sender.person, identity, key, vouch);
  if (!done) return std::unexpected(refuse(done.error()));
  return std::string();
}

Outcome unpublish(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_device(sender, "unpublish"));
  NV_TRY(std::string identity, member_text(request, "identity"));
  auto form = read_identity(identity);
  if (!form || !form->is_agent()) return std::unexpected(refuse("only agent identities are unpublished"));
  if (form->person != sender.person)
    return std::unexpected(refuse("that identity belongs to another person"));
  if (find_identity(relay.db(), identity)) retire_identities(relay, {identity}, "the agent was unpublished");
  return std::string();
}

Outcome remove_device(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_device(sender, "removeDevice"));
  NV_TRY(std::string identity, member_text(request, "identity"));
  auto form = read_identity(identity);
  if (!form) return std::unexpected(refuse("no such device"));
  if (form->person != sender.person)
    return std::unexpected(refuse("that identity belongs to another person"));
  if (identity == sender.identity) return std::unexpected(refuse("this is the device you are using"));
  if (!find_identity(relay.db(), identity)) return std::unexpected(refuse("no such device"));
  std::vector<std::string> removed{identity};
  if (!form->is_agent()) {
    // The device's agents go with it.
    for (auto& other :
         texts(relay.db(), "SELECT identity FROM identities WHERE person = ?1", {form->person})) {
      auto other_form = read_identity(other);
      if (other_form && other_form->is_agent() && other_form->device == form->device)
        removed.push_back(other);
    }
  }
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  if (std::find(removed.begin(), removed.end(), sender.identity) != removed.end()) {
    return std::unexpected(refuse("this is the device you are using"));
  }
  retire_identities(relay, removed, "this device was removed");
  json::Array list;
  for (const auto& r : removed) list.emplace_back(r);
  return json::write(json::Object{{"removed", std::move(list)}});
}

Outcome key_resets(Relay& relay, const Json& request) {
  const auto* listed = request.find("people");
  const json::Array* people = listed ? listed->if_array() : nullptr;
  if (!people) return std::unexpected(refuse("malformed request: people is not a list"));
  if (people->size() > static_cast<std::size_t>(relay.settings().max_key_reset_people)) {
    return std::unexpected(refuse("too many people"));
  }
  NV_TRY(std::uint64_t since, member_u64(request, "since"));
  json::Array out;
  std::set<std::string> seen;
  for (const auto& p : *people) {
    if (!p.if_string())
      return std::unexpected(refuse("malformed request: people holds something that is not text"));
    std::string id(*p.if_string());
    if (!seen.insert(id).second) continue;
    auto row = find_person(relay.db(), id);
    if (row && row->reset_at && static_cast<std::uint64_t>(*row->reset_at) >= since) out.emplace_back(id);
  }
  std::int64_t now = relay.now();
  return json::write(json::Object{{"people", std::move(out)}, {"at", now}, {"time", now}});
}

}  // namespace

std::optional<PublishedIdentity> find_identity(Db& db, std::string_view identity) {
  return must(db.query_optional<PublishedIdentity>(
      "SELECT identity, person, signature_key, vouch FROM identities WHERE identity = ?1", {identity},
      read_published));
}

std::optional<PersonRow> find_person(Db& db, std::string_view person) {
  return live_person(
      db, "SELECT person, nickname, account_key, reset_at, deleted_at FROM persons WHERE person = ?1",
      person);
}

std::optional<PersonRow> find_person_by_nickname(Db& db, std::string_view nickname) {
  return live_person(
      db, "SELECT person, nickname, account_key, reset_at, deleted_at FROM persons WHERE nickname = ?1",
      nickname);
}

bool vouch_verifies(BytesView account_key, const IdentityForm& form, std::string_view identity,
                    BytesView signature_key, BytesView vouch) {
  const Bytes message = form.is_agent() ? proto::agent_vouch_text(identity, signature_key)
                                        : proto::device_vouch_text(signature_key);
  return crypto::ed25519_verify(account_key, message, vouch);
}

std::expected<void, std::string> publish_identity(Relay& relay, std::string_view person,
                                                  std::string_view identity, BytesView signature_key,
                                                  BytesView vouch) {
  auto form = read_identity(identity);
  if (!form) return std::unexpected(std::string("not an identity: ") + std::string(identity));
  if (form->person != person) return std::unexpected(std::string("that identity belongs to another person"));
  auto row = find_person(relay.db(), person);
  if (!row) return std::unexpected(std::string("no such person"));
  if (signature_key.size() != crypto::kEd25519PublicKeySize ||
      !vouch_verifies(row->account_key, *form, identity, signature_key, vouch)) {
    return std::unexpected(std::string("the vouch does not check out"));
  }
  auto previous = find_identity(relay.db(), identity);
  auto tx = begin_write(relay.db());
  run(relay.db(),
      "INSERT INTO identities (identity, person, signature_key, vouch, published) VALUES (?1, ?2, ?3, ?4, "
      "?5) "
      "ON CONFLICT(identity) DO UPDATE SET signature_key = excluded.signature_key, vouch = excluded.vouch, "
      "published = excluded.published",
      {identity, person, signature_key, vouch, relay.now()});
  if (form->is_agent()) {
    run(relay.db(), "INSERT OR IGNORE INTO person_agents (person, agent) VALUES (?1, ?2)",
        {person, form->agent});
  }
  commit(tx);
  // Connections proven with the replaced key speak for it no more.
  if (previous && previous->signature_key != Bytes(signature_key.begin(), signature_key.end())) {
    relay.hub().close_identity(std::string(identity), "this identity was published with a new key");
  }
  return {};
}

void retire_identities(Relay& relay, const std::vector<std::string>& identities, const std::string& reason) {
  std::set<std::string> rooms;
  {
    auto tx = begin_write(relay.db());
    for (const auto& identity : identities) {
      run(relay.db(), "DELETE FROM identities WHERE identity = ?1", {identity});
      run(relay.db(), "DELETE FROM key_packages WHERE identity = ?1", {identity});
      run(relay.db(), "DELETE FROM welcomes WHERE to_identity = ?1", {identity});
      end_transfer_tokens(relay, identity, std::nullopt);
      std::vector<std::string> in_rooms =
          texts(relay.db(), "SELECT room FROM members WHERE identity = ?1", {identity});
      for (const auto& room : in_rooms) {
        remove_member_into_removals(relay, room, identity);
        rooms.insert(room);
      }
    }
    commit(tx);
  }
  for (const auto& room : rooms) relay.notify_members(room, removals_notice(room));
  for (const auto& identity : identities) relay.hub().close_identity(identity, reason);
}

Outcome handle_directory_request(Relay& relay, const Sender& sender, std::string_view t,
                                 const Json& request) {
  if (t == "lookup") return lookup(relay, request);
  if (t == "personDevices") return answer_person_devices(relay, request);
  if (t == "publishDevice") return publish_device(relay, sender, request);
  if (t == "unpublish") return unpublish(relay, sender, request);
  if (t == "removeDevice") return remove_device(relay, sender, request);
  if (t == "keyResets") return key_resets(relay, request);
  return std::unexpected(refuse("unknown request " + std::string(t)));
}

bool is_directory_request(std::string_view t) {
  return t == "lookup" || t == "personDevices" || t == "publishDevice" || t == "unpublish" ||
         t == "removeDevice" || t == "keyResets";
}

}  // namespace nolvane::relay
