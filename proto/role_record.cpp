/*
 * Turns the text of a role record into a RoleRecordFields, or into the message of the first rule
 * it breaks. read_role_record parses the text, picks the ordinary or private form from the members
 * present, refuses members foreign to that form, and then reads room, n, prev, the form's own
 * members, by and at in that order. The order decides which message a record with several faults
 * gets, so moving a check changes what callers see. Nothing is kept between calls.
 */
#include "proto/role_record.h"

#include <algorithm>
#include <limits>

#include "base/encoding.h"
#include "base/expected.h"
#include "base/json.h"
#include "crypto/hash.h"
#include "proto/identity.h"

namespace nolvane::proto {
namespace {

// A member read below must also be named here, or only_members refuses the record before the read
// is reached.
constexpr std::string_view kOrdinaryMembers[] = {"room",   "n",        "prev", "owner",
                                                 "admins", "settings", "by",   "at"};
constexpr std::string_view kPrivateMembers[] = {"room", "n", "prev", "private", "by", "at"};
constexpr std::string_view kSettingsMembers[] = {"defaultAgents", "noAgents", "agentCeiling", "suspiciousOff",
                                                 "agentFiles"};
// Bounds n and at, which both arrive as unsigned 64-bit values: 9223372036854775807 passes and
// 9223372036854775808 is refused.
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

using Fail = std::unexpected<std::string>;

// A value that is not a string gives false, so after a true answer callers can dereference
// if_string() without another test.
bool is_account_id(const json::Value& v) {
  const std::string* s = v.if_string();
  return s && is_person_id(*s);
}

// Looks for foreign members only, so an empty object passes; absent members are caught by the find
// calls that follow.
template <std::size_t N>
bool only_members(const json::Object& o, const std::string_view (&allowed)[N]) {
  return std::all_of(o.begin(), o.end(), [&](const json::Member& m) {
    return std::find(std::begin(allowed), std::end(allowed), m.key) != std::end(allowed);
  });
}

bool contains(const std::vector<std::string>& list, std::string_view x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

std::expected<std::vector<std::string>, std::string> read_id_list(const json::Value& v,
                                                                  const std::string& name) {
  const json::Array* a = v.if_array();
  if (!a) return Fail(name + " is not a list");
  std::vector<std::string> out;
  for (const json::Value& e : *a) {
    if (!is_account_id(e)) return Fail(name + " is not a list of account ids");
    out.push_back(*e.if_string());
  }
  // Comparing neighbours is enough to prove the whole list strictly ascending. For b, b the answer
  // is a duplicate; for b, c, b it is not sorted, because c > b is met first. Empty and
  // one-element lists skip the loop.
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i - 1] == out[i]) return Fail(name + " holds a duplicate");
    if (out[i - 1] > out[i]) return Fail(name + " is not sorted");
  }
  return out;
}

// o and value must be the same object seen two ways: o lists the members for only_members, value
// offers find.
std::expected<RoleSettings, std::string> read_settings(const json::Object& o, const json::Value& value) {
  const std::string prefix = "the role record's settings";
  if (!only_members(o, kSettingsMembers)) return Fail(prefix + " has a field it may not hold");
  RoleSettings s;

  const json::Value* d = value.find("defaultAgents");
  if (!d) return Fail(prefix + " has no defaultAgents");
  if (!d->if_string()) return Fail(prefix + " defaultAgents is not a word");
  if (*d->if_string() == "allowed") {
    s.default_agents = DefaultAgents::Allowed;
  } else if (*d->if_string() == "no agents") {
    s.default_agents = DefaultAgents::NoAgents;
  } else {
    return Fail(prefix + " defaultAgents is neither allowed nor no agents");
  }

  const json::Value* na = value.find("noAgents");
  if (!na) return Fail(prefix + " has no noAgents");
  NV_TRY(s.no_agents, read_id_list(*na, prefix + " noAgents"));

  const json::Value* c = value.find("agentCeiling");
  if (!c) return Fail(prefix + " has no agentCeiling");
  // null is how a record says there is no ceiling, and it leaves the optional empty; leaving the
  // member out is an error.
  if (!c->is_null()) {
    auto u = c->if_unsigned();
    // The range test must come before the cast: 600 fits 16 bits, while an unchecked 65537 would
    // become 1.
    if (!u || *u < 1 || *u > 600) return Fail(prefix + " agentCeiling is not a whole number from 1 to 600");
    s.agent_ceiling = static_cast<std::uint16_t>(*u);
  }

  const json::Value* so = value.find("suspiciousOff");
  if (!so) return Fail(prefix + " has no suspiciousOff");
  if (!so->if_bool()) return Fail(prefix + " suspiciousOff is not true or false");
  s.suspicious_off = *so->if_bool();

  const json::Value* f = value.find("agentFiles");
  if (!f) return Fail(prefix + " has no agentFiles");
  if (!f->if_string()) return Fail(prefix + " agentFiles is not a word");
  const std::string& w = *f->if_string();
  if (w == "review") {
    s.agent_files = AgentFiles::Review;
  } else if (w == "never") {
    s.agent_files = AgentFiles::Never;
  } else if (w == "own") {
    s.agent_files = AgentFiles::Own;
  } else {
    return Fail(prefix + " agentFiles is not review, never or own");
  }
  return s;
}

}  // namespace

std::string_view default_agents_word(DefaultAgents value) {
  return value == DefaultAgents::Allowed ? "allowed" : "no agents";
}

std::string_view agent_files_word(AgentFiles value) {
  switch (value) {
    case AgentFiles::Review:
      return "review";
    case AgentFiles::Never:
      return "never";
    case AgentFiles::Own:
      return "own";
  }
  // Reached only by a value outside the three enumerators. With no default label above, a compiler
  // can warn when a new enumerator has no case.
  return "review";
}

std::expected<RoleRecordFields, std::string> read_role_record(std::string_view text) {
  // Refusing repeated keys here means no later find has to choose between two values.
  auto value = json::parse(text, json::DuplicateKeys::refuse);
  if (!value) {
    // Relies on the opening words of the parser's error; if they change, a repeated key is
    // reported as not a JSON object.
    if (value.error().starts_with("duplicate field")) return Fail("the role record has a field twice");
    return Fail("the role record is not a JSON object");
  }
  const json::Object* o = value->if_object();
  if (!o) return Fail("the role record is not a JSON object");

  // Presence alone picks the form, whatever the values are. An otherwise valid record with admins
  // but no owner counts as ordinary and fails for the missing owner; one with a null private
  // counts as private and fails at the list check.
  const bool is_private = value->find("private") != nullptr;
  const bool is_ordinary = value->find("owner") || value->find("admins") || value->find("settings");
  if (is_private && is_ordinary) return Fail("the role record names both an owner and a private list");
  if (!is_private && !is_ordinary) return Fail("the role record names neither an owner nor a private list");
  if (!(is_private ? only_members(*o, kPrivateMembers) : only_members(*o, kOrdinaryMembers))) {
    return Fail("the role record has a field it may not hold");
  }

  RoleRecordFields r;
  const json::Value* room = value->find("room");
  if (!room) return Fail("the role record has no room");
  if (!room->if_string()) return Fail("the role record's room is not text");
  if (!is_room_id(*room->if_string())) return Fail("the role record's room is not an id");
  r.room = *room->if_string();

  const json::Value* n = value->find("n");
  if (!n) return Fail("the role record has no n");
  if (!n->if_unsigned()) return Fail("the role record's n is not a whole number");
  if (*n->if_unsigned() > kInt64Max) return Fail("the role record's n is too large");
  r.n = *n->if_unsigned();

  const json::Value* prev = value->find("prev");
  if (!prev) return Fail("the role record has no prev");
  if (!prev->if_string()) return Fail("the role record's prev is not text");
  r.prev = *prev->if_string();
  // An empty prev is taken whatever n is; how the two relate is not checked here.
  if (!r.prev.empty() && !(r.prev.size() == 64 && is_lower_hex(r.prev))) {
    return Fail("the role record's prev is not a hash");
  }

  if (is_private) {
    const json::Array* people = value->find("private")->if_array();
    if (!people || people->size() != 2 || !is_account_id((*people)[0]) || !is_account_id((*people)[1])) {
      return Fail("the role record's private is not two account ids");
    }
    PrivateRoles p{{*(*people)[0].if_string(), *(*people)[1].if_string()}};
    // Equality needs its own test because the > below is false for equal ids and would let them
    // through.
    if (p.people[0] == p.people[1]) return Fail("the role record's private holds the same id twice");
    if (p.people[0] > p.people[1]) return Fail("the role record's private is not sorted");
    r.form = std::move(p);
  } else {
    OrdinaryRoles ord;
    const json::Value* owner = value->find("owner");
    if (!owner) return Fail("the role record has no owner");
    if (!is_account_id(*owner)) return Fail("the role record's owner is not an account id");
    ord.owner = *owner->if_string();

    const json::Value* admins = value->find("admins");
    if (!admins) return Fail("the role record has no admins");
    NV_TRY(ord.admins, read_id_list(*admins, "the role record's admins"));
    // read_id_list knows nothing of the owner, so this overlap is checked once both are read.
    if (contains(ord.admins, ord.owner)) return Fail("the role record lists the owner among the admins");

    const json::Value* settings = value->find("settings");
    if (!settings) return Fail("the role record has no settings");
    const json::Object* so = settings->if_object();
    if (!so) return Fail("the role record's settings is not an object");
    NV_TRY(ord.settings, read_settings(*so, *settings));
    r.form = std::move(ord);
  }

  const json::Value* by = value->find("by");
  if (!by) return Fail("the role record has no by");
  if (!is_account_id(*by)) return Fail("the role record's by is not an account id");
  r.by = *by->if_string();

  const json::Value* at = value->find("at");
  if (!at) return Fail("the role record has no time at");
  // Split off to give negative numbers their own message: -1 is dated before 1970, while 5.5 and
  // 9223372036854775808 fall to the next test.
  if (at->kind() == json::Value::Kind::negative_int) return Fail("the role record is dated before 1970");
  if (!at->if_unsigned() || *at->if_unsigned() > kInt64Max) {
    return Fail("the role record's at is not a whole number");
  }
  r.at = static_cast<std::int64_t>(*at->if_unsigned());
  return r;
}

// Hashes the bytes as given without parsing them, so the same members in another order or spacing
// give another hash. Callers need the exact text of the record, not a rewritten one.
std::string role_record_hash(std::string_view text) { return hex_encode(crypto::sha256(to_bytes(text))); }

}  // namespace nolvane::proto
