// The two lines an outside agent's connector and this program exchange: the
// request line the connector shows ("nolvane-connector-request:1:<key
// hex>:<name>:<provider>[:<model>]") and the identity line this program
// gives back. Parsing checks every piece in order and stops at the first
// fault with a text for the person. Plain functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"

namespace nolvane::core::agent {

inline constexpr std::string_view kConnectorRequestPrefix = "nolvane-connector-request:";
inline constexpr std::string_view kConnectorIdentityPrefix = "nolvane-connector-identity:1:";

struct OutsideAgentRequest {
  std::string key;  // the signature key, lower-case hex as given
  std::string name;
  std::string provider;  // a provider word
  std::optional<std::string> model;
  bool operator==(const OutsideAgentRequest&) const = default;
};

// The line without white space around it; the first failed check's text.
[[nodiscard]] expected<OutsideAgentRequest, std::string> parse_outside_request_line(std::string_view line);

// The checks of the line's pieces, in the order the parser applies them.
[[nodiscard]] expected<void, std::string> check_outside_signature_key(std::string_view key);
[[nodiscard]] expected<void, std::string> check_outside_name_text(std::string_view name);
// The name with spaces as "-", fit to be the connector's device part.
[[nodiscard]] expected<std::string, std::string> check_outside_agent_name(std::string_view name);
[[nodiscard]] expected<void, std::string> check_outside_provider(std::string_view provider);
[[nodiscard]] expected<void, std::string> check_outside_model_text(std::string_view model);

// "nolvane-connector-identity:1:" + hex of the identity's bytes + ":" + the
// account key's fingerprint (20 hex).
std::string connector_identity_line(std::string_view identity, BytesView account_key);

// A key's fingerprint in five groups of four: "6668 7aad f862 bd77 6c8f".
std::string key_fingerprint_text(BytesView key);

}  // namespace nolvane::core::agent
