// Signed role records: who owns a room, who its admins are and which room
// rules hold, kept as a chain that every device checks for itself. A private
// chat has a chain of one record naming its two people.
//
// This module holds every rule about one record and one link of a chain:
// the signed text, reading it, signing it with the author's account key, and
// checking it against the record before it. The store keeps and walks the
// chain. Pure functions; failures are English texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/records/fingerprint.h"  // sha256_hex and is_key_fingerprint go with role records
#include "crypto/ed25519.h"
#include "proto/role_record.h"
#include "proto/texts.h"

namespace nolvane::core::records {

using proto::kRolesSignatureLabel;
// How far ahead of the local clock a record may be dated.
inline constexpr std::int64_t kRoleRecordMaxAheadMs = 86'400'000;

using proto::agent_files_word;
using proto::AgentFiles;
using proto::default_agents_word;
using proto::DefaultAgents;
using proto::RoleSettings;

// Whether a role list (admins, no_agents, removals, ...) holds `entry`.
bool is_listed(const std::vector<std::string>& list, std::string_view entry);

// A record as it travels and is stored: the text exactly as signed, and the
// signature as hex.
struct SignedRoleRecord {
  std::string record;
  std::string sig;
  bool operator==(const SignedRoleRecord&) const = default;
};

struct HashedRoleRecord;

// The role holders of a record that are among given people.
struct RoleHolders {
  std::optional<std::string> owner;
  std::vector<std::string> admins;
  bool operator==(const RoleHolders&) const = default;

  // The owner's and the admins' agents are always allowed; otherwise the
  // person's agents are refused only when no_agents names the person.
  bool allows_agents_of(const RoleSettings& settings, bool always, std::string_view person) const;
};

struct RoleRecord {
  using Ordinary = proto::OrdinaryRoles;
  using Private = proto::PrivateRoles;

  std::string room;
  std::uint64_t n = 0;  // 0 opens the chain; never above the largest signed 64-bit value
  std::string prev;     // empty in the opening record, else the hash of the record before
  std::variant<Ordinary, Private> form;
  std::string by;  // whose account key signs
  std::int64_t at = 0;

  bool operator==(const RoleRecord&) const = default;
  bool is_private() const { return std::holds_alternative<Private>(form); }

  // Reads a record text with proto::read_role_record; the first broken rule is the error.
  [[nodiscard]] static expected<RoleRecord, std::string> parse(std::string_view text);
  // The signed text: fixed member order, no whitespace, lists sorted.
  std::string to_text() const;
  // Writes, reads back (so a record that breaks a rule is never signed) and
  // signs "nolvane roles v1:" + text with the account key.
  [[nodiscard]] static expected<SignedRoleRecord, std::string> sign(const crypto::Ed25519KeyPair& account_key,
                                                                    const RoleRecord& record);
  // A record the store already took as checked: read and hashed, no signature.
  [[nodiscard]] static expected<HashedRoleRecord, std::string> parse_with_hash(std::string_view text);
  // Checks `signed_record` as the link after `before` (or as the opening
  // record when there is none). Without a signer key the signature is not
  // checked.
  [[nodiscard]] static expected<HashedRoleRecord, std::string> verify_chain(
      const HashedRoleRecord* before, const SignedRoleRecord& signed_record,
      std::optional<BytesView> signer_key, std::int64_t now_ms);

  RoleHolders holders_among(const std::vector<std::string>& among,
                            const std::vector<std::string>& leave_out) const;
};

// A record accepted as a link of a chain.
struct HashedRoleRecord {
  std::string record;
  std::string sig;   // empty when read with parse_with_hash
  std::string hash;  // sha256_hex of the record text
  RoleRecord parsed;
  bool operator==(const HashedRoleRecord&) const = default;
};

// One JSON value with no key twice in any object (a failure then begins with
// "duplicate field"), members in text order, nothing but whitespace after it.
[[nodiscard]] expected<json::Value, std::string> read_strict_json(std::string_view text);

}  // namespace nolvane::core::records
