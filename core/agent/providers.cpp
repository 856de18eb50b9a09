#include "core/agent/providers.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/text.h"
#include "base/unicode.h"
#include "core/agent/folder_rules.h"

namespace nolvane::core::agent {
namespace {

constexpr std::string_view kDefaultOllamaAddress = "http://127.0.0.1:11434";

// The host of an address as a URL reader takes it (a user part before it is
// left out); none when the address is no URL. A backslash is no URL
// character and readers differ on it (Node's reads
// http://gpu.example\@127.0.0.1 as gpu.example): such an address has no host.
std::optional<std::string> address_host(std::string_view address) {
  if (address.find('\\') != std::string_view::npos) return std::nullopt;
  auto url = boost::urls::parse_uri(address);
  // After an authority a path starts with "/": the library would read
  // http://127.0.0.1.example.com as the host 127.0.0.1 and the path ".example.com".
  if (!url || !url->has_authority()) return std::nullopt;
  if (!url->encoded_path().empty() && !url->encoded_path().starts_with('/')) return std::nullopt;
  return std::string(url->encoded_host_address());
}

// 127.0.0.0/8 written as four decimal parts.
bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  bool first_is_127 = false;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    if (parts == 0) first_is_127 = value == 127;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first_is_127;
}

bool is_loopback_host(std::string_view host) {
  return ascii_equal_ignoring_case(host, "localhost") || host == "::1" || is_ipv4_loopback(host);
}

bool is_kind(std::string_view kind, ProviderKind word) { return kind == provider_kind_word(word); }

}  // namespace

std::string default_ollama_address() { return std::string(kDefaultOllamaAddress); }

// Refused as an address of this computer: a user part could be read as the
// host by a reader that splits it elsewhere, and white space or control
// characters are dropped by some readers and kept by others.
bool plain_address_reaches_this_computer(std::string_view address) {
  for (char c : address) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  auto url = boost::urls::parse_uri(address);
  if (!url || url->has_userinfo()) return false;
  std::optional<std::string> host = address_host(address);
  return host && is_loopback_host(*host);
}

expected<void, std::string> check_ollama_address(std::string_view address) {
  constexpr std::string_view kPlain = "http://";
  if (address.size() < kPlain.size() || !ascii_equal_ignoring_case(address.substr(0, kPlain.size()), kPlain))
    return {};
  if (plain_address_reaches_this_computer(address)) return {};
  return unexpected(fmt::format(
      "the Ollama address {} sends room text unencrypted; use https:// for another computer", address));
}

expected<void, std::string> add_provider_checks(const std::vector<ProviderInfo>& existing,
                                                std::string_view kind,
                                                const std::optional<std::string>& address,
                                                const std::optional<login::SecretText>& key,
                                                const ProviderKeyReader& read_key) {
  if (is_kind(kind, ProviderKind::Ollama) && address) NV_TRY_VOID(check_ollama_address(*address));
  for (const ProviderInfo& other : existing) {
    if (is_kind(kind, ProviderKind::Ollama) && is_kind(other.kind, ProviderKind::Ollama)) {
      std::string_view theirs = without_end_slashes(other.base_url ? *other.base_url : kDefaultOllamaAddress);
      std::string_view ours = without_end_slashes(address ? *address : kDefaultOllamaAddress);
      if (theirs == ours)
        return unexpected(fmt::format("Ollama at {} is already a provider on this computer", ours));
    } else if (is_kind(kind, ProviderKind::ClaudeApi) && is_kind(other.kind, ProviderKind::ClaudeApi) &&
               key && read_key) {
      // A key that cannot be read is no proof of a copy.
      auto stored = read_key(other.id);
      if (stored && *stored && **stored == *key) {
        return unexpected(std::string("this Claude API key is already a provider on this computer"));
      }
    } else if (is_kind(kind, ProviderKind::Subscription) && is_kind(other.kind, ProviderKind::Subscription)) {
      return unexpected(std::string("the Claude subscription is already a provider on this computer"));
    }
  }
  return {};
}

std::optional<std::string> provider_word(const AgentSetup& setup,
                                         const std::vector<ProviderInfo>& providers) {
  for (const ProviderInfo& p : providers) {
    if (p.id != setup.provider) continue;
    if (is_kind(p.kind, ProviderKind::ClaudeApi) || is_kind(p.kind, ProviderKind::Subscription))
      return "anthropic";
    if (!is_kind(p.kind, ProviderKind::Ollama)) return "other";
    const std::string host =
        address_host(p.base_url ? std::string_view(*p.base_url) : kDefaultOllamaAddress).value_or("");
    bool local = ascii_equal_ignoring_case(host, "localhost") || host == "127.0.0.1";
    return local && !setup.model.ends_with(":cloud") ? "ollama-local" : "ollama-cloud";
  }
  return std::nullopt;
}

std::optional<ProviderNote> agent_provider_word(const AgentSetup& setup,
                                                const std::vector<ProviderInfo>& providers) {
  auto word = provider_word(setup, providers);
  if (!word) return std::nullopt;
  ProviderNote note{std::move(*word), std::nullopt, false};
  if (!trim_white_space(setup.model).empty()) note.model = setup.model;
  return note;
}

std::string_view provider_word_label(std::string_view word) {
  if (word == "anthropic") return "Anthropic";
  if (word == "ollama-local") return "Ollama on the owner's computer";
  if (word == "ollama-cloud") return "Ollama cloud";
  if (word == "other") return "other";
  return "another provider";
}

OutsideRequestPreview make_outside_request_preview(const OutsideAgentRequest& request) {
  Bytes key = hex_decode_lower(request.key).value_or(Bytes{});
  return {request.name, request.provider, std::string(provider_word_label(request.provider)), request.model,
          key_fingerprint_text(key)};
}

}  // namespace nolvane::core::agent
