/*
 * Cuts identity texts at their separators and checks the parts byte by byte against ASCII ranges.
 * parse_identity picks the agent or device form from what follows the first slash and copies the
 * parts out; the two is_agent_identity functions build on it, and Identity::text joins the parts
 * again. make_agent_identity runs the same part checks before it joins. person_of and split_person
 * only cut: they check nothing and return views into the caller's text, valid only as long as that
 * text. Nothing here keeps state between calls.
 */
#include "proto/identity.h"

#include <fmt/format.h>

#include <algorithm>

namespace nolvane::proto {
namespace {

// The dot is part of the prefix, so "p/agent" is a device called agent, while "p/agent." has to go
// on as the agent form.
constexpr std::string_view kAgentPrefix = "agent.";

// Plain range tests do not depend on the locale and turn down the bytes of non-ASCII UTF-8,
// whether char is signed or not.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_lower_ascii(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_id_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

std::unexpected<std::string> not_person(std::string_view person) {
  return std::unexpected(fmt::format("not a person name: {}", person));
}

std::unexpected<std::string> not_device(std::string_view device) {
  return std::unexpected(fmt::format("not a device name: {}", device));
}

std::unexpected<std::string> not_agent_id(std::string_view agent) {
  return std::unexpected(
      fmt::format("an agent id is exactly {} lower-case hex characters: {}", kAgentIdLength, agent));
}

}  // namespace

const std::string& Identity::person() const {
  // The lambda's reference return type matters: without it the visit would yield a copy and the
  // caller would get a reference to a dead temporary. The same holds in device().
  return std::visit([](const auto& v) -> const std::string& { return v.person; }, value);
}

const std::string& Identity::device() const {
  return std::visit([](const auto& v) -> const std::string& { return v.device; }, value);
}

std::string Identity::text() const {
  // The parts are joined unchecked, so the text reads back only if they keep the rules
  // parse_identity applies.
  if (const Agent* a = agent()) return fmt::format("{}/agent.{}.{}", a->person, a->agent, a->device);
  const auto& d = std::get<Device>(value);
  return fmt::format("{}/{}", d.person, d.device);
}

bool is_name_part(std::string_view text) {
  // The empty test comes before front(), which is undefined on an empty view.
  if (text.empty() || text.size() > kNamePartMaxBytes || !is_ascii_alnum(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool is_agent_id(std::string_view text) {
  if (text.size() != kAgentIdLength) return false;
  for (char c : text) {
    if (!is_lower_hex_digit(c)) return false;
  }
  return true;
}

std::expected<Identity, std::string> parse_identity(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(fmt::format("an identity is \"person/device\": {}", text));
  }
  const std::string_view person = text.substr(0, slash);
  const std::string_view rest = text.substr(slash + 1);
  if (!is_name_part(person)) return not_person(person);

  // A device name cannot hold a dot, so committing to the agent form here loses no valid device.
  if (rest.starts_with(kAgentPrefix)) {
    const std::string_view after = rest.substr(kAgentPrefix.size());
    // The first dot ends the agent id; later ones fall to the device, so "0123456789ab.a.b" fails
    // with the device name "a.b".
    const auto dot = after.find('.');
    if (dot == std::string_view::npos) {
      return std::unexpected(
          fmt::format("an agent identity is \"person/agent.<agent id>.<device>\": {}", text));
    }
    const std::string_view agent = after.substr(0, dot);
    const std::string_view device = after.substr(dot + 1);
    if (!is_agent_id(agent)) return not_agent_id(agent);
    if (!is_name_part(device)) return not_device(device);
    return Identity{Identity::Agent{std::string(person), std::string(agent), std::string(device)}};
  }

  if (!is_name_part(rest)) return not_device(rest);
  return Identity{Identity::Device{std::string(person), std::string(rest)}};
}

std::expected<std::string, std::string> make_agent_identity(std::string_view person, std::string_view agent,
                                                            std::string_view device) {
  if (!is_name_part(person)) return not_person(person);
  if (!is_agent_id(agent)) return not_agent_id(agent);
  if (!is_name_part(device)) return not_device(device);
  return fmt::format("{}/agent.{}.{}", person, agent, device);
}

// "/d" gives an empty person, not the whole text: value_or falls back only when there was no
// slash.
std::string_view person_of(std::string_view identity) { return split_person(identity).value_or(identity); }

std::optional<std::string_view> split_person(std::string_view identity) {
  const auto slash = identity.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return identity.substr(0, slash);
}

bool is_person_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), is_lower_hex_digit);
}

bool is_room_id(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), is_id_char);
}

bool is_plain_id(std::string_view text) {
  if (text.empty() || text.size() > 64 || !is_ascii_alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_id_char(c) || c == '.'; });
}

bool is_nickname(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  // The first dot ends the name, so "al.ce.123" leaves "ce.123", six characters where three digits
  // are needed.
  const std::string_view name = text.substr(0, dot);
  if (name.size() < 2 || name.size() > 24 || !is_lower_ascii(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!is_lower_ascii(c) && !is_ascii_digit(c) && c != '-' && c != '_') return false;
  }
  const std::string_view digits = text.substr(dot + 1);
  return digits.size() == 3 && std::all_of(digits.begin(), digits.end(), is_ascii_digit);
}

bool is_agent_identity(std::string_view identity) {
  const auto parsed = parse_identity(identity);
  return parsed && parsed->is_agent();
}

bool is_agent_identity_of(std::string_view identity, std::string_view person, std::string_view agent) {
  const auto parsed = parse_identity(identity);
  if (!parsed) return false;
  // Points into parsed, which must outlive the comparison below.
  const Identity::Agent* a = parsed->agent();
  return a != nullptr && a->person == person && a->agent == agent;
}

}  // namespace nolvane::proto
