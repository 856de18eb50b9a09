// Role records as the relay sees them: read with proto's reader into the few
// facts the relay acts on, and each new link checked against the chain's
// head the way receivers do. The relay serves the chain byte for byte.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "proto/role_record.h"

namespace nolvane::relay {

struct RoleRecordFacts {
  std::string room;
  std::uint64_t n = 0;
  std::string prev;
  bool is_private = false;
  std::string owner;                 // ordinary form
  std::vector<std::string> admins;   // ordinary form
  std::optional<int> agent_ceiling;  // ordinary form; none means no ceiling
  std::size_t no_agents = 0;         // ordinary form: how many people the settings list
  std::vector<std::string> people;   // private form, sorted
  std::string by;
  std::int64_t at = 0;
};

// proto::read_role_record, laid flat; the first broken rule's text.
std::expected<RoleRecordFacts, std::string> read_role_record(std::string_view text);

using proto::role_record_hash;

// Ed25519 over "nolvane roles v1:" || text with the signer's account key.
bool role_signature_verifies(BytesView account_key, std::string_view text, std::string_view sig_hex);

// The rules for a record following `head`: the same room, next n, prev the
// head's hash, not older than the head, signed by the head's owner or (for a
// settings-only change) one of its admins.
std::expected<void, std::string> check_next_record(const RoleRecordFacts& head, std::string_view head_hash,
                                                   const RoleRecordFacts& next);

}  // namespace nolvane::relay
