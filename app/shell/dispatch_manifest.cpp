/*
 * Turns the built-in JSON text into the command table and finds commands in it by name. The text
 * is read and checked on first use and then kept until the process ends, so the entries and spans
 * handed out stay valid. A text that breaks a rule throws std::logic_error, and as the static is
 * then not set, the next call reads and throws again.
 */
#include "app/shell/dispatch_manifest.h"

#include <array>
#include <stdexcept>

#include "base/json.h"

namespace nolvane::app {
namespace detail {
std::string_view built_in_manifest();
}  // namespace detail

namespace {

// Also the highest index of `by_length`. The reader refuses longer names, so indexing by a listed
// name's size stays in range.
constexpr std::size_t kLongestName = 26;

// Keep in step with `fits` in the dispatcher: a type listed only here would load, but every value
// given for it would be refused.
constexpr std::array<std::string_view, 6> kTypes = {"string", "boolean", "object",
                                                    "number", "integer", "string[]"};

[[noreturn]] void broken(const std::string& why) { throw std::logic_error("app/commands.json: " + why); }

std::vector<CommandEntry> read_manifest(std::string_view text) {
  auto value = json::parse(text, json::DuplicateKeys::refuse);
  if (!value) broken(value.error());
  const json::Array* list = value->if_array();
  if (!list) broken("not an array");
  std::vector<CommandEntry> out;
  for (const json::Value& item : *list) {
    const json::Value* name = item.find("name");
    const json::Value* args = item.find("args");
    const json::Value* in_place = item.find("in_place");
    // if_bool() is tested for presence, not for its value, so "in_place": false passes.
    if (!name || !name->if_string() || !args || !args->if_array() || !in_place || !in_place->if_bool())
      broken("a command lacks name, args or in_place");
    CommandEntry entry{*name->if_string(), {}, *in_place->if_bool()};
    if (entry.name.size() < 4 || entry.name.size() > kLongestName)
      broken(entry.name + " has an unusual length");
    for (const json::Value& arg : *args->if_array()) {
      const json::Value* key = arg.find("key");
      const json::Value* type = arg.find("type");
      const json::Value* nullable = arg.find("nullable");
      if (!key || !key->if_string() || !type || !type->if_string() || !nullable || !nullable->if_bool())
        broken(entry.name + " has an argument without key, type or nullable");
      bool known = false;
      for (auto t : kTypes) known = known || t == *type->if_string();
      if (!known) broken(entry.name + " has the unknown type " + *type->if_string());
      entry.args.push_back({*key->if_string(), *type->if_string(), *nullable->if_bool()});
    }
    out.push_back(std::move(entry));
  }
  return out;
}

struct Manifest {
  std::vector<CommandEntry> commands;
  // Indexes into `commands` by name length.
  std::array<std::vector<std::size_t>, kLongestName + 1> by_length;
};

const Manifest& manifest() {
  static const Manifest m = [] {
    Manifest built{read_manifest(detail::built_in_manifest()), {}};
    for (std::size_t i = 0; i < built.commands.size(); ++i) {
      const std::string& name = built.commands[i].name;
      // Equal names have equal lengths, so only this list needs searching. The index is added
      // afterwards, or a name would meet itself.
      for (std::size_t j : built.by_length[name.size()])
        if (built.commands[j].name == name) broken(name + " is listed twice");
      built.by_length[name.size()].push_back(i);
    }
    return built;
  }();
  return m;
}

}  // namespace

std::span<const CommandEntry> command_manifest() { return manifest().commands; }

const CommandEntry* find_command(std::string_view name) {
  const Manifest& m = manifest();
  // A name of 27 bytes or more stops here, before it could index past the array. An empty name
  // selects list 0, which is empty because names under 4 bytes are refused.
  if (name.size() >= m.by_length.size()) return nullptr;
  for (std::size_t i : m.by_length[name.size()])
    if (m.commands[i].name == name) return &m.commands[i];
  return nullptr;
}

std::string_view command_manifest_text() { return detail::built_in_manifest(); }

}  // namespace nolvane::app
