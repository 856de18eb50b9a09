// The command manifest app/commands.json, built into the library: the 113
// command names in the front end's order, each with its argument keys, their
// JSON types, which may be null or left out, and whether the command runs in
// place on the calling thread. The front end's bridge is generated from the
// same file, so both sides agree on every key.
//
// Argument types: "string", "boolean", "object", "number" (any JSON number),
// "integer" (a whole number from 0 to 4,294,967,295, as written) and
// "string[]" (an array of strings).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolvane::app {

struct ArgEntry {
  std::string key;
  std::string type;
  bool nullable = false;
};

struct CommandEntry {
  std::string name;
  std::vector<ArgEntry> args;
  bool in_place = false;
};

// Every command, in the manifest's order; read once. A manifest that does
// not read is a build fault and throws.
std::span<const CommandEntry> command_manifest();

// The command of exactly this name (same length, same bytes), or null.
// Names are selected by length first, so a name of a length no command has
// costs no comparison.
const CommandEntry* find_command(std::string_view name);

// The manifest's text as built in.
std::string_view command_manifest_text();

}  // namespace nolvane::app
