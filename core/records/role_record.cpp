/*
 * Writes, signs and checks the links of a room's chain of role records. Signing turns a record
 * into one fixed text, reads that text back to apply the rules and only then signs it. Checking
 * reads the received text, verifies the signature if a key is given, and tests the record against
 * the one before it or against the rules for an opening record. An accepted link carries the hash
 * of its text, which the next link must name in `prev`. No state is kept here, so the caller walks
 * the chain in order and hands in each preceding link.
 */
#include "core/records/role_record.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "base/encoding.h"
#include "core/records/fingerprint.h"
#include "core/records/message.h"

namespace nolvane::core::records {

namespace {

using Fail = unexpected<std::string>;

// Gives the same text for the same set of ids: b, a, b becomes ["a","b"] and an empty list becomes
// []. Ids go between the quotes as they are, so they must hold nothing that JSON would escape.
std::string id_list_text(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  // std::unique drops only equal neighbours, so the sort has to come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += '"' + ids[i] + '"';
  }
  return out + "]";
}

Bytes role_signed_message(std::string_view text) { return proto::role_signature_text(text); }

}  // namespace

bool is_listed(const std::vector<std::string>& list, std::string_view entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// Unlike display-name records, where the last of two equal members counts, a repeated key here
// fails the whole text.
expected<json::Value, std::string> read_strict_json(std::string_view text) {
  return json::parse(text, json::DuplicateKeys::refuse);
}

expected<RoleRecord, std::string> RoleRecord::parse(std::string_view text) {
  NV_TRY(proto::RoleRecordFields f, proto::read_role_record(text));
  // The values are matched by position, so they must follow the order of RoleRecord's fields.
  return RoleRecord{std::move(f.room), f.n, std::move(f.prev), std::move(f.form), std::move(f.by), f.at};
}

// Written by hand because signature and hash cover these exact bytes. A private opening record
// reads {"room":"r","n":0,"prev":"","private":["a","b"],"by":"a","at":5}.
std::string RoleRecord::to_text() const {
  std::string out = "{\"room\":\"" + room + "\",\"n\":" + std::to_string(n) + ",\"prev\":\"" + prev + "\",";
  if (const auto* p = std::get_if<Private>(&form)) {
    std::array<std::string, 2> people = p->people;
    // Puts the two people in order, so naming them the other way round gives the same text.
    if (people[1] < people[0]) std::swap(people[0], people[1]);
    out += "\"private\":[\"" + people[0] + "\",\"" + people[1] + "\"],";
  } else {
    const Ordinary& o = std::get<Ordinary>(form);
    const RoleSettings& s = o.settings;
    out += "\"owner\":\"" + o.owner + "\",\"admins\":" + id_list_text(o.admins) +
           ",\"settings\":{\"defaultAgents\":\"" + std::string(default_agents_word(s.default_agents)) +
           "\",\"noAgents\":" + id_list_text(s.no_agents) +
           ",\"agentCeiling\":" + (s.agent_ceiling ? std::to_string(*s.agent_ceiling) : "null") +
           ",\"suspiciousOff\":" + (s.suspicious_off ? "true" : "false") + ",\"agentFiles\":\"" +
           std::string(agent_files_word(s.agent_files)) + "\"},";
  }
  out += "\"by\":\"" + by + "\",\"at\":" + std::to_string(at) + "}";
  return out;
}

expected<SignedRoleRecord, std::string> RoleRecord::sign(const crypto::Ed25519KeyPair& account_key,
                                                         const RoleRecord& record) {
  std::string text = record.to_text();
  // Only the verdict is used; what gets signed is the very text that was read back.
  NV_TRY_VOID(parse(text));
  auto sig = crypto::ed25519_sign(account_key.seed, role_signed_message(text));
  if (!sig)
    return Fail(std::string("the role record could not be signed: ") +
                std::string(crypto::error_text(sig.error())));
  return SignedRoleRecord{std::move(text), hex_encode(*sig)};
}

expected<HashedRoleRecord, std::string> RoleRecord::parse_with_hash(std::string_view text) {
  NV_TRY(RoleRecord parsed, parse(text));
  // The hash is taken over the text as given, not over a rewritten one, so it matches the `prev`
  // of the record that follows.
  return HashedRoleRecord{std::string(text), "", sha256_hex(text), std::move(parsed)};
}

// `before` must be a link already accepted, since its parsed fields and hash are used as they
// stand. The first broken rule is returned.
expected<HashedRoleRecord, std::string> RoleRecord::verify_chain(const HashedRoleRecord* before,
                                                                 const SignedRoleRecord& signed_record,
                                                                 std::optional<BytesView> signer_key,
                                                                 std::int64_t now_ms) {
  NV_TRY(RoleRecord r, parse(signed_record.record));
  // Without a key only the signature is skipped; the date, numbering and role rules still apply.
  if (signer_key) {
    auto sig = hex_decode(signed_record.sig);
    if (!sig) return Fail("the role record's signature is not hex");
    if (!crypto::ed25519_verify(*signer_key, role_signed_message(signed_record.record), *sig)) {
      return Fail("the role record's signature is not the signer's account key");
    }
  }
  // Stops at the largest value, because the sum would overflow for a clock near the end of the
  // range.
  const std::int64_t latest = now_ms > std::numeric_limits<std::int64_t>::max() - kRoleRecordMaxAheadMs
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : now_ms + kRoleRecordMaxAheadMs;
  if (r.at > latest) return Fail("the role record is dated more than a day ahead");
  if (r.is_private() && r.n != 0) return Fail("a private chat holds only its opening role record");

  if (before) {
    const RoleRecord& p = before->parsed;
    if (r.room != p.room) return Fail("the role record is for another room");
    if (p.is_private()) return Fail("a private chat holds only its opening role record");
    if (r.is_private()) return Fail("a private chat's role record cannot follow an ordinary room's record");
    // After n = 3 only n = 4 is taken. n stays within the signed 64-bit range, so adding 1 to the
    // unsigned number cannot wrap.
    if (r.n != p.n + 1) return Fail("the role record's n does not follow the one before it");
    // Binds the link to the exact text before it, so a record cannot be altered, swapped or left
    // out without breaking the chain.
    if (r.prev != before->hash) return Fail("the role record's prev is not the record before it");
    // Equal times pass; only going back is refused.
    if (r.at < p.at) return Fail("the role record is dated before the record before it");
    // std::get would throw on a private form; the checks above have ruled that out for both
    // records.
    const Ordinary& po = std::get<Ordinary>(p.form);
    const Ordinary& ro = std::get<Ordinary>(r.form);
    // Rights come from the record before, not from this one, so nobody can make themselves owner
    // or admin by their own record. The owner may change everything, including who the owner is.
    if (r.by != po.owner) {
      if (!is_listed(po.admins, r.by))
        return Fail("the role record must be signed by the room's owner or an admin");
      // The admin lists are compared entry by entry and in order, as they were parsed.
      if (ro.owner != po.owner || ro.admins != po.admins)
        return Fail("an admin may change the room's settings only");
    }
  } else {
    if (r.n != 0) return Fail("the opening role record is not numbered 0");
    if (!r.prev.empty()) return Fail("the opening role record names a record before it");
    if (const auto* p = std::get_if<Private>(&r.form)) {
      // Either of the two people may open the chat.
      if (r.by != p->people[0] && r.by != p->people[1]) {
        return Fail("a private chat's opening role record must be signed by one of its two people");
      }
    } else if (r.by != std::get<Ordinary>(r.form).owner) {
      return Fail("the opening role record must be signed by the room's owner");
    }
  }
  return HashedRoleRecord{signed_record.record, signed_record.sig, sha256_hex(signed_record.record),
                          std::move(r)};
}

// `leave_out` wins over `among`. With owner a, admins b and c, among a and b, leaving out a, the
// result has no owner and the one admin b. A private chat gives an empty result.
RoleHolders RoleRecord::holders_among(const std::vector<std::string>& among,
                                      const std::vector<std::string>& leave_out) const {
  RoleHolders out;
  const auto* o = std::get_if<Ordinary>(&form);
  if (!o) return out;
  auto counts = [&](const std::string& person) {
    return is_listed(among, person) && !is_listed(leave_out, person);
  };
  if (counts(o->owner)) out.owner = o->owner;
  for (const std::string& a : o->admins) {
    if (counts(a)) out.admins.push_back(a);
  }
  return out;
}

// Role holders are tested before no_agents, so an owner listed there is still allowed. Someone
// holders_among left out no longer counts as a holder and is judged by no_agents alone.
bool RoleHolders::allows_agents_of(const RoleSettings& settings, bool always, std::string_view person) const {
  if (always) return true;
  if (owner && *owner == person) return true;
  if (is_listed(admins, person)) return true;
  return !is_listed(settings.no_agents, person);
}

}  // namespace nolvane::core::records
