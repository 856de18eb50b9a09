// Text forms of the ids the relay reads: identities (the shared identity
// syntax of proto/identity.h, with the relay's own person ids) and the relay's
// own references. Person ids, room ids, nicknames and person_of are proto's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "proto/identity.h"

namespace nolvane::relay {

inline constexpr std::size_t kMaxIdentityBytes = 256;

// "<person>/<device>" or "<person>/agent.<agent id>.<device>".
struct IdentityForm {
  std::string person;
  std::string agent;  // empty for a device identity
  std::string device;
  bool is_agent() const { return !agent.empty(); }
};

std::optional<IdentityForm> read_identity(std::string_view text);

using proto::is_nickname;   // [a-z][a-z0-9_-]{1,23}\.[0-9]{3}
using proto::is_person_id;  // 32 lower-case hex
using proto::is_plain_id;   // a message, draft or request id
using proto::is_room_id;    // 1-64 of [A-Za-z0-9_-]
using proto::person_of;     // everything before the first "/"

bool is_url_safe_id(std::string_view text);  // 1-128 of [A-Za-z0-9_-]
bool is_file_ref(std::string_view text);     // 1-256 of [A-Za-z0-9_-]

// `bytes` fresh random bytes as lower-case hex, for the relay's own tokens
// and codes; throws when the random source fails.
std::string random_hex(std::size_t bytes);

}  // namespace nolvane::relay
