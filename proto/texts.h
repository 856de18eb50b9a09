// The texts client and relay sign, check or show alike: the vouches an account
// key gives a device or an agent, the connect challenge, the role-record
// signature, and the reasons a message looks suspicious. A byte changed on one
// side only would make every signature of that kind fail on the other.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace nolvane::proto {

inline constexpr std::string_view kDeviceVouchLabel = "nolvane device vouch v1:";
inline constexpr std::string_view kAgentVouchLabel = "nolvane agent vouch v1:";
inline constexpr std::string_view kConnectLabel = "nolvane connect v1:";
inline constexpr std::string_view kRolesSignatureLabel = "nolvane roles v1:";
inline constexpr std::size_t kConnectNonceBytes = 32;

// What the account key signs to vouch for a device: the label and the
// device's signature key.
Bytes device_vouch_text(BytesView signature_key);
// What the account key signs to vouch for an agent: the label, the agent
// identity, one zero byte (so no identity can run into the key) and the key.
Bytes agent_vouch_text(std::string_view agent_identity, BytesView signature_key);

// "nolvane connect v1:" identity ":" and the 32 raw nonce bytes; or "not an
// identity: {}" (empty or holding ":") or "a nonce is 32 bytes, not {n}".
[[nodiscard]] std::expected<Bytes, std::string> connect_challenge_text(std::string_view identity,
                                                                       BytesView nonce);

// What an account key signs for a role record: the label and the record text.
Bytes role_signature_text(std::string_view record);

// The reason of one finding of the message checks by its stable number 0 to
// 6, such as "contains hidden text"; "looks suspicious" for any other number.
std::string_view suspicion_reason(int kind);

}  // namespace nolvane::proto
