// The one instructions text of a run: the base text, the start folder's
// CLAUDE.md (or AGENTS.md), the owner's global CLAUDE.md, each skill's
// SKILL.md and the owner's orders, with "@path" imports followed inside the
// agent's folders, five levels deep, each file once per top-level file.
// Reads files, never writes them.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/agent/folder_rules.h"

namespace nolvane::agent_run {

inline constexpr int kImportDepthLimit = 5;

struct Instructions {
  std::string text;
  std::vector<std::string> warnings;
};

struct InstructionInputs {
  std::string base_text;
  std::optional<std::filesystem::path> start_folder;
  std::vector<core::agent::PreparedFolder> folders;
  std::optional<std::filesystem::path> global_instructions;
  std::vector<std::filesystem::path> skills;
  std::vector<std::string> orders;
};

[[nodiscard]] expected<Instructions, std::string> build_instructions(const InstructionInputs& inputs);

// The import paths of a text in order: "@" at a line's start or after white
// space, outside code fences and inline code, up to white space or a
// backtick, trailing ".,:;!?)" removed.
std::vector<std::string> find_instruction_imports(std::string_view text);

// The text with its imports appended below it, each marked with its token.
std::string expand_instruction_imports(std::string_view text, const std::filesystem::path& base_folder,
                                       const std::vector<core::agent::PreparedFolder>& folders, int depth,
                                       std::set<std::filesystem::path>& imported,
                                       std::vector<std::string>& warnings);

}  // namespace nolvane::agent_run
