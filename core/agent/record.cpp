/*
 * Turns an agent's stored JSON setting into an AgentRecord and back, and holds the checks for
 * names and posting limits. parse_agent_record takes the fields one after another and gives back
 * the first error instead of a half-read record. The functions for prompt orders and identity
 * lists work on data already read and change none of it.
 */
#include "core/agent/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/unicode.h"
#include "core/agent/outside_lines.h"
#include "proto/identity.h"

namespace nolvane::core::agent {
namespace {

// A fraction or a number beyond the signed 64-bit range reads as 0, as
// does any other value: the time is shown, never relied on.
std::int64_t created_of(const json::Value* value) {
  if (value == nullptr) return 0;
  if (auto n = value->if_int64()) return *n;
  return 0;
}

// Missing and null both mean no orders. One bad entry refuses the whole list, so an order is not
// dropped in silence.
expected<std::vector<std::string>, std::string> orders_of(std::string_view id, const json::Value* value) {
  const std::string prefix = fmt::format("the orders of agent {}", id);
  std::vector<std::string> out;
  if (value == nullptr || value->is_null()) return out;
  const json::Array* array = value->if_array();
  if (array == nullptr) return unexpected(prefix + " are not a list");
  out.reserve(array->size());
  for (const json::Value& element : *array) {
    const std::string* text = element.if_string();
    if (text == nullptr) return unexpected(prefix + ": every order must be text");
    // Trimmed before the empty check, so an order of blanks is refused, and the trimmed text is
    // what is kept.
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return unexpected(prefix + ": an order cannot be empty");
    out.emplace_back(trimmed);
  }
  return out;
}

expected<std::uint32_t, std::string> per_minute_of(std::string_view id, const json::Value* value) {
  if (value == nullptr || value->is_null()) return 1u;
  auto n = value->if_unsigned();
  // The range is tested before the cast below: 4294967297 would be cut to 1 and then pass as a
  // valid limit.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(fmt::format("the posting limit of agent {} is not a whole number", id));
  }
  auto checked = check_posting_limit(static_cast<std::uint32_t>(*n));
  // Named here, unlike the bare check: a listing fails whole on one record.
  if (!checked) return unexpected(fmt::format("the posting limit of agent {}: {}", id, checked.error()));
  return *checked;
}

}  // namespace

expected<AgentRecord, std::string> parse_agent_record(std::string_view id, const json::Value& value) {
  if (value.if_object() == nullptr)
    return unexpected(fmt::format("the setting for agent {} is not an object", id));
  AgentRecord out;
  out.id = std::string(id);
  // Comes before the name is asked for, because agent_record_to_json writes a deleted agent with
  // no other key. Just the value true counts; with false or another type the setting is read on as
  // a live agent.
  if (const json::Value* deleted = value.find("deleted"); deleted && deleted->if_bool() == true) {
    out.deleted = true;
    return out;
  }
  const json::Value* name = value.find("name");
  if (name == nullptr || name->if_string() == nullptr) {
    return unexpected(fmt::format("the setting for agent {} has no name", id));
  }
  out.name = *name->if_string();
  out.created = created_of(value.find("created"));
  // Missing rooms leave the record's default, but null is refused as not an object, unlike orders
  // and perMinute, where null reads as missing.
  if (const json::Value* rooms = value.find("rooms")) {
    if (rooms->if_object() == nullptr)
      return unexpected(fmt::format("the rooms of agent {} are not an object", id));
    auto read = json::from_value<AgentRooms>(*rooms);
    if (!read) return unexpected(fmt::format("the rooms of agent {} are damaged: {}", id, read.error()));
    out.rooms = std::move(*read);
  }
  NV_TRY(out.orders, orders_of(id, value.find("orders")));
  NV_TRY(out.per_minute, per_minute_of(id, value.find("perMinute")));
  if (const json::Value* outside = value.find("outside"); outside && !outside->is_null()) {
    // Tests whether the value is a boolean at all, not whether it is true, so false passes.
    if (!outside->if_bool())
      return unexpected(fmt::format("the outside flag of agent {} is not true or false", id));
    out.outside = *outside->if_bool();
  }
  NV_TRY(out.provider,
         optional_text_field(value.find("provider"), fmt::format("the provider of agent {}", id)));
  NV_TRY(out.model, optional_text_field(value.find("model"), fmt::format("the model of agent {}", id)));
  // Needs both the flag and the provider, so it runs once they are read. The provider text of an
  // agent that is not outside goes unchecked, and agent_record_to_json leaves it out.
  if (out.outside) {
    if (!out.provider) return unexpected(fmt::format("the outside agent {} names no provider", id));
    if (auto word = check_outside_provider(*out.provider); !word) {
      return unexpected(fmt::format("the outside agent {} has a bad provider: {}", id, word.error()));
    }
  }
  return out;
}

// The id is not written; parse_agent_record gets it as an argument.
json::Value agent_record_to_json(const AgentRecord& record) {
  json::Value out;
  if (record.deleted) {
    out.set("deleted", true);
    return out;
  }
  // Keys in byte order, as the store writes every value.
  out.set("created", record.created);
  if (record.outside && record.model) out.set("model", *record.model);
  out.set("name", record.name);
  // An empty list is left out, and orders_of reads the missing key back as no orders.
  if (!record.orders.empty()) out.set("orders", json::to_value(record.orders));
  if (record.outside) out.set("outside", true);
  out.set("perMinute", record.per_minute);
  if (record.outside && record.provider) out.set("provider", *record.provider);
  out.set("rooms", json::to_value(record.rooms));
  return out;
}

// The agent's own orders come first, then those of the room: ["a"] and ["b", "a"] give ["a", "b",
// "a"], with repeats kept. A room without an entry adds nothing.
std::vector<std::string> answer_prompt_orders(const AgentRecord& record, std::string_view room) {
  std::vector<std::string> out = record.orders;
  if (auto found = record.rooms.find(std::string(room)); found != record.rooms.end()) {
    out.insert(out.end(), found->second.orders.begin(), found->second.orders.end());
  }
  return out;
}

// Each identity is judged alone: one that is passed over does not hide another that matches. An
// empty list gives false.
bool agent_identity_in_list(const std::vector<std::string>& identities,
                            const std::set<std::string>& passed_over, std::string_view person,
                            std::string_view agent) {
  return std::ranges::any_of(identities, [&](const std::string& identity) {
    return !passed_over.contains(identity) && proto::is_agent_identity_of(identity, person, agent);
  });
}

expected<std::string, std::string> check_agent_name(std::string_view name) {
  std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return unexpected(std::string("an agent needs a name"));
  // Counted after trimming, so 40 letters with a blank at each end still pass.
  if (char_count(trimmed) > 40) return unexpected(std::string("an agent's name is at most 40 characters"));
  if (has_control_char(trimmed))
    return unexpected(std::string("an agent's name cannot hold control characters"));
  return std::string(trimmed);
}

expected<std::uint32_t, std::string> check_posting_limit(std::uint32_t per_minute) {
  // The error text spells out 600, so it must change together with kMaxPostsPerMinute.
  if (per_minute < 1 || per_minute > kMaxPostsPerMinute) {
    return unexpected(std::string("a posting limit is a whole number from 1 to 600"));
  }
  return per_minute;
}

// The result has two layers: an error for a value that is not text, and a good result that may
// still be none, for missing or null. Empty text is kept as a value, so for an outside agent's
// provider it counts as given and goes on to check_outside_provider.
expected<std::optional<std::string>, std::string> optional_text_field(const json::Value* value,
                                                                      std::string_view label) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (const std::string* text = value->if_string()) return std::optional<std::string>(*text);
  return unexpected(fmt::format("{} is not text", label));
}

}  // namespace nolvane::core::agent
