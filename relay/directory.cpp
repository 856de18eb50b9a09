#include "relay/directory.h"

#include <algorithm>
#include <boost/json.hpp>
#include <set>

#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "proto/texts.h"
#include "relay/requests.h"
#include "relay/room_state.h"

namespace nolvane::relay {
namespace json = boost::json;
namespace {

std::optional<PersonRow> read_person(Stmt& q) {
  if (!q.step()) return std::nullopt;
  PersonRow row;
  row.person = q.text(0);
  row.nickname = q.text(1);
  row.account_key = q.blob(2);
  if (!q.is_null(3)) row.reset_at = q.int64(3);
  row.deleted = !q.is_null(4);
  if (row.deleted) return std::nullopt;
  return row;
}

Outcome require_device(const Sender& sender, std::string_view t) {
  if (sender.agent) return std::unexpected(refuse("an agent identity may not use " + std::string(t)));
  return std::string();
}

json::object device_json(const PublishedIdentity& id) {
  return json::object{{"identity", id.identity},
                      {"signatureKey", hex_encode(id.signature_key)},
                      {"vouch", hex_encode(id.vouch)}};
}

Outcome lookup(Relay& relay, const Json& request) {
  NV_TRY(std::string identity, member_text(request, "identity"));
  auto found = find_identity(relay.db(), identity);
  if (!found) return std::unexpected(refuse("no such device"));
  auto person = find_person(relay.db(), found->person);
  if (!person) return std::unexpected(refuse("no such device"));
  return json::serialize(json::object{{"signatureKey", hex_encode(found->signature_key)},
                                      {"vouch", hex_encode(found->vouch)},
                                      {"accountKey", hex_encode(person->account_key)},
                                      {"nickname", person->nickname}});
}

Outcome person_devices(Relay& relay, const Json& request) {
  bool by_person = has_member(request, "person");
  bool by_nickname = has_member(request, "nickname");
  if (by_person == by_nickname) return std::unexpected(refuse("malformed request: give exactly one of person and nickname"));
  std::optional<PersonRow> person;
  json::object out;
  if (by_person) {
    NV_TRY(std::string id, member_text(request, "person"));
    person = find_person(relay.db(), id);
  } else {
    NV_TRY(std::string nickname, member_text(request, "nickname"));
    person = find_person_by_nickname(relay.db(), nickname);
  }
  if (!person) return std::unexpected(refuse("no such person"));
  json::array devices;
  Stmt q(relay.db(), "SELECT identity, person, signature_key, vouch FROM identities WHERE person = ?1 ORDER BY identity");
  q.bind(1, person->person);
  while (q.step()) devices.push_back(device_json(PublishedIdentity{q.text(0), q.text(1), q.blob(2), q.blob(3)}));
  out["person"] = person->person;
  out["nickname"] = person->nickname;
  out["accountKey"] = hex_encode(person->account_key);
  out["devices"] = std::move(devices);
  return json::serialize(out);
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
  if (form->person != sender.person) return std::unexpected(refuse("that identity belongs to another person"));
  if (find_identity(relay.db(), identity)) retire_identities(relay, {identity}, "the agent was unpublished");
  return std::string();
}

Outcome remove_device(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_device(sender, "removeDevice"));
  NV_TRY(std::string identity, member_text(request, "identity"));
  auto form = read_identity(identity);
  if (!form) return std::unexpected(refuse("no such device"));
  if (form->person != sender.person) return std::unexpected(refuse("that identity belongs to another person"));
  if (identity == sender.identity) return std::unexpected(refuse("this is the device you are using"));
  if (!find_identity(relay.db(), identity)) return std::unexpected(refuse("no such device"));
  std::vector<std::string> removed{identity};
  if (!form->is_agent()) {
    // The device's agents go with it.
    Stmt q(relay.db(), "SELECT identity FROM identities WHERE person = ?1");
    q.bind(1, form->person);
    while (q.step()) {
      std::string other = q.text(0);
      auto other_form = read_identity(other);
      if (other_form && other_form->is_agent() && other_form->device == form->device) removed.push_back(other);
    }
  }
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  if (std::find(removed.begin(), removed.end(), sender.identity) != removed.end()) {
    return std::unexpected(refuse("this is the device you are using"));
  }
  retire_identities(relay, removed, "this device was removed");
  json::array list;
  for (const auto& r : removed) list.emplace_back(r);
  return json::serialize(json::object{{"removed", std::move(list)}});
}

Outcome key_resets(Relay& relay, const Json& request) {
  const auto* people = request.if_contains("people");
  if (!people || !people->is_array()) return std::unexpected(refuse("malformed request: people is not a list"));
  if (people->get_array().size() > static_cast<std::size_t>(relay.settings().max_key_reset_people)) {
    return std::unexpected(refuse("too many people"));
  }
  NV_TRY(std::uint64_t since, member_u64(request, "since"));
  json::array out;
  std::set<std::string> seen;
  for (const auto& p : people->get_array()) {
    if (!p.is_string()) return std::unexpected(refuse("malformed request: people holds something that is not text"));
    std::string id(p.get_string());
    if (!seen.insert(id).second) continue;
    auto row = find_person(relay.db(), id);
    if (row && row->reset_at && static_cast<std::uint64_t>(*row->reset_at) >= since) out.emplace_back(id);
  }
  std::int64_t now = relay.now();
  return json::serialize(json::object{{"people", std::move(out)}, {"at", now}, {"time", now}});
}

}  // namespace

std::optional<PublishedIdentity> find_identity(Db& db, std::string_view identity) {
  Stmt q(db, "SELECT identity, person, signature_key, vouch FROM identities WHERE identity = ?1");
  q.bind(1, identity);
  if (!q.step()) return std::nullopt;
  return PublishedIdentity{q.text(0), q.text(1), q.blob(2), q.blob(3)};
}

std::optional<PersonRow> find_person(Db& db, std::string_view person) {
  Stmt q(db, "SELECT person, nickname, account_key, reset_at, deleted_at FROM persons WHERE person = ?1");
  q.bind(1, person);
  return read_person(q);
}

std::optional<PersonRow> find_person_by_nickname(Db& db, std::string_view nickname) {
  Stmt q(db, "SELECT person, nickname, account_key, reset_at, deleted_at FROM persons WHERE nickname = ?1");
  q.bind(1, nickname);
  return read_person(q);
}

bool vouch_verifies(BytesView account_key, const IdentityForm& form, std::string_view identity,
                    BytesView signature_key, BytesView vouch) {
  const Bytes message =
      form.is_agent() ? proto::agent_vouch_text(identity, signature_key) : proto::device_vouch_text(signature_key);
  return crypto::ed25519_verify(account_key, message, vouch);
}

std::expected<void, std::string> publish_identity(Relay& relay, std::string_view person, std::string_view identity,
                                                  BytesView signature_key, BytesView vouch) {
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
  Transaction tx(relay.db());
  Stmt q(relay.db(),
         "INSERT INTO identities (identity, person, signature_key, vouch, published) VALUES (?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(identity) DO UPDATE SET signature_key = excluded.signature_key, vouch = excluded.vouch, "
         "published = excluded.published");
  q.bind(1, identity).bind(2, person).bind(3, signature_key).bind(4, vouch).bind(5, relay.now()).run();
  tx.commit();
  // Connections proven with the replaced key speak for it no more.
  if (previous && previous->signature_key != Bytes(signature_key.begin(), signature_key.end())) {
    relay.hub().close_identity(std::string(identity), "this identity was published with a new key");
  }
  return {};
}

void retire_identities(Relay& relay, const std::vector<std::string>& identities, const std::string& reason) {
  std::set<std::string> rooms;
  {
    Transaction tx(relay.db());
    for (const auto& identity : identities) {
      Stmt(relay.db(), "DELETE FROM identities WHERE identity = ?1").bind(1, identity).run();
      Stmt(relay.db(), "DELETE FROM key_packages WHERE identity = ?1").bind(1, identity).run();
      Stmt(relay.db(), "DELETE FROM welcomes WHERE to_identity = ?1").bind(1, identity).run();
      std::vector<std::string> in_rooms;
      {
        Stmt q(relay.db(), "SELECT room FROM members WHERE identity = ?1");
        q.bind(1, identity);
        while (q.step()) in_rooms.push_back(q.text(0));
      }
      for (const auto& room : in_rooms) {
        remove_member_into_removals(relay, room, identity);
        rooms.insert(room);
      }
    }
    tx.commit();
  }
  for (const auto& room : rooms) relay.notify_members(room, removals_notice(room));
  for (const auto& identity : identities) relay.hub().close_identity(identity, reason);
}

Outcome handle_directory_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request) {
  if (t == "lookup") return lookup(relay, request);
  if (t == "personDevices") return person_devices(relay, request);
  if (t == "publishDevice") return publish_device(relay, sender, request);
  if (t == "unpublish") return unpublish(relay, sender, request);
  if (t == "removeDevice") return remove_device(relay, sender, request);
  if (t == "keyResets") return key_resets(relay, request);
  return std::unexpected(refuse("unknown request " + std::string(t)));
}

bool is_directory_request(std::string_view t) {
  return t == "lookup" || t == "personDevices" || t == "publishDevice" || t == "unpublish" || t == "removeDevice" ||
         t == "keyResets";
}

}  // namespace nolvane::relay
