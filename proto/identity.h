// Identity texts: "person/device" for a computer of a person and
// "person/agent.<agent id>.<device>" for an agent run on one, and the other id
// forms client and relay both read. Every reader of an identity goes through
// parse_identity; the only other split allowed is person_of.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nolvane::proto {

// An identity text read into its parts; each part is an owned text.
struct Identity {
  struct Device {
    std::string person;
    std::string device;
    bool operator==(const Device&) const = default;
  };
  struct Agent {
    std::string person;
    std::string agent;  // the 12-character agent id
    std::string device;
    bool operator==(const Agent&) const = default;
  };

  std::variant<Device, Agent> value;

  bool operator==(const Identity&) const = default;

  bool is_agent() const { return std::holds_alternative<Agent>(value); }
  const std::string& person() const;
  const std::string& device() const;
  // The agent part, or nullptr for a device identity.
  const Agent* agent() const { return std::get_if<Agent>(&value); }
  // The identity written back as text.
  std::string text() const;
};

inline constexpr std::size_t kNamePartMaxBytes = 64;
inline constexpr std::size_t kAgentIdLength = 12;

// 1 to 64 bytes; an ASCII letter or digit first, then letters, digits, "-", "_".
bool is_name_part(std::string_view text);
// Exactly 12 characters of "0"-"9" and "a"-"f".
bool is_agent_id(std::string_view text);

// Reads an identity text, or gives the text of the first broken rule.
[[nodiscard]] std::expected<Identity, std::string> parse_identity(std::string_view text);

// "{person}/agent.{agent}.{device}", checking person, agent id and device in
// that order.
[[nodiscard]] std::expected<std::string, std::string> make_agent_identity(std::string_view person,
                                                                          std::string_view agent,
                                                                          std::string_view device);

// The person part: the text before the first "/" (all of it when there is
// none). Callers that need a real identity read it with parse_identity.
std::string_view person_of(std::string_view identity);
// The same for callers that refuse a text without "/": nothing then.
std::optional<std::string_view> split_person(std::string_view identity);

// An account id as the relay makes them: 32 lower-case hex characters.
bool is_person_id(std::string_view text);
// A room id: 1 to 64 of [A-Za-z0-9_-].
bool is_room_id(std::string_view text);
// A message, draft or request id: 1 to 64 bytes, an ASCII letter or digit
// first, then letters, digits, ".", "-" or "_".
bool is_plain_id(std::string_view text);
// A nickname: a name of 2 to 24 bytes (a to z first, then a to z, 0 to 9, "-",
// "_"), a dot and exactly three digits.
bool is_nickname(std::string_view text);

// True only for an identity that reads whole and is of the agent form.
bool is_agent_identity(std::string_view identity);

// True only when `identity` reads as an agent identity of exactly this person
// and agent id, on any device.
bool is_agent_identity_of(std::string_view identity, std::string_view person, std::string_view agent);

}  // namespace nolvane::proto
