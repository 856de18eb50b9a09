// The model providers of this computer: the checks that keep a second copy
// of one provider out, the Ollama address rules, and the provider words
// that tell a room which kind of model stands behind an agent, with their
// labels for the screens. Plain functions; any thread (the key reader is
// the caller's).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/agent/outside_lines.h"
#include "core/agent/records.h"
#include "core/login/secret_text.h"

namespace nolvane::core::agent {

// "http://127.0.0.1:11434", where an Ollama provider has no address.
std::string default_ollama_address();

// Plain HTTP carries room text in the clear, so it is taken only to this
// computer (127.0.0.0/8, [::1], localhost): "the Ollama address {} sends
// room text unencrypted; use https:// for another computer".
[[nodiscard]] expected<void, std::string> check_ollama_address(std::string_view address);

// Reads a stored provider's API key by provider id: none when no key is
// stored, an error text when the store cannot be read. The app passes
// load_provider_key over its credential store.
using ProviderKeyReader =
    std::function<expected<std::optional<login::SecretText>, std::string>(std::string_view provider)>;

// Before a provider is added: an Ollama address that would send room text in
// the clear, then the first existing provider the new one repeats: "Ollama
// at {} is already a provider on this computer", "this Claude API key is
// already a provider on this computer", "the Claude subscription is already
// a provider on this computer". A key that cannot be read, or none stored,
// passes. Changes nothing.
[[nodiscard]] expected<void, std::string> add_provider_checks(const std::vector<ProviderInfo>& existing,
                                                              std::string_view kind,
                                                              const std::optional<std::string>& address,
                                                              const std::optional<login::SecretText>& key,
                                                              const ProviderKeyReader& read_key);

// The provider word of the setup's provider: "anthropic" (Claude API,
// subscription), "ollama-local" / "ollama-cloud" (by host, and ":cloud"
// models), "other"; none when the setup names no provider of this computer.
std::optional<std::string> provider_word(const AgentSetup& setup, const std::vector<ProviderInfo>& providers);

// One agent's stated provider as a room knows it.
struct ProviderNote {
  std::string provider;              // a provider word
  std::optional<std::string> model;  // none when blank
  bool outside = false;
  bool operator==(const ProviderNote&) const = default;
};
std::optional<ProviderNote> agent_provider_word(const AgentSetup& setup,
                                                const std::vector<ProviderInfo>& providers);

// "Anthropic", "Ollama on the owner's computer", "Ollama cloud", "other", or
// "another provider" for any other word.
std::string_view provider_word_label(std::string_view word);

// What a request line states, for the person to look at before adding it;
// a key that is not lower-case hex is fingerprinted as no bytes.
OutsideRequestPreview make_outside_request_preview(const OutsideAgentRequest& request);

}  // namespace nolvane::core::agent
