/*
 * Builds the byte strings that get signed and gives the wording of suspicion reasons. Each signed
 * text opens with its own label, so texts of two kinds never match, whatever follows the label.
 */
#include "proto/texts.h"

#include <fmt/format.h>

namespace nolvane::proto {

Bytes device_vouch_text(BytesView signature_key) {
  return concat(to_bytes(kDeviceVouchLabel), signature_key);
}

Bytes agent_vouch_text(std::string_view agent_identity, BytesView signature_key) {
  // Braces make this one byte of value zero.
  const Bytes zero{0};
  return concat(to_bytes(kAgentVouchLabel), to_bytes(agent_identity), zero, signature_key);
}

std::expected<Bytes, std::string> connect_challenge_text(std::string_view identity, BytesView nonce) {
  // The colon marks where the identity ends, so the identity may not hold one. The nonce may,
  // since the first colon after the label is the one that counts.
  if (identity.empty() || identity.find(':') != std::string_view::npos) {
    return std::unexpected(fmt::format("not an identity: {}", identity));
  }
  if (nonce.size() != kConnectNonceBytes) {
    return std::unexpected(fmt::format("a nonce is {} bytes, not {}", kConnectNonceBytes, nonce.size()));
  }
  const Bytes colon{':'};
  return concat(to_bytes(kConnectLabel), to_bytes(identity), colon, nonce);
}

Bytes role_signature_text(std::string_view record) {
  return concat(to_bytes(kRolesSignatureLabel), to_bytes(record));
}

std::string_view suspicion_reason(int kind) {
  switch (kind) {
    case 0:
      return "asks for secrets, keys or the files that hold them";
    case 1:
      return "asks for commands to be run";
    case 2:
      return "contains instructions aimed at an agent";
    case 3:
      return "contains hidden text";
    case 4:
      return "contains a long encoded block";
    case 5:
      return "contains a web picture whose address carries data";
    case 6:
      return "mixes look-alike letters from different alphabets in a word";
    // Takes every number outside 0 to 6, negative ones too.
    default:
      return "looks suspicious";
  }
}

}  // namespace nolvane::proto
