/*
 * Checks ids by length and ASCII character set, makes random hex tokens, and splits an identity
 * into person, agent and device once proto's parser has accepted it.
 */
#include "relay/ids.h"

#include "base/encoding.h"
#include "crypto/random.h"

namespace nolvane::relay {
namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_id_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }

}  // namespace

// Two hex digits come from each byte, so random_hex(16) returns 32 characters.
std::string random_hex(std::size_t bytes) {
  return hex_encode(crypto::random_bytes_or_throw(bytes, "the relay's random source failed"));
}

bool is_url_safe_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

bool is_file_ref(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (char c : text) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

std::optional<IdentityForm> read_identity(std::string_view text) {
  // Over-long text is turned away before the parser sees it; exactly 256 bytes still goes through.
  if (text.size() > kMaxIdentityBytes) return std::nullopt;
  auto parsed = proto::parse_identity(text);
  // The relay makes person ids, so any other person part is no one's.
  if (!parsed || !is_person_id(parsed->person())) return std::nullopt;
  IdentityForm form;
  form.person = parsed->person();
  form.device = parsed->device();
  // parsed->agent() is null for a device identity, which leaves form.agent empty and is_agent()
  // false.
  if (const auto* agent = parsed->agent()) form.agent = agent->agent;
  return form;
}

}  // namespace nolvane::relay
