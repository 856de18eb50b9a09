/*
 * Checks an agent's setup, one tool, or a run's limits, and stops at the first broken rule with a
 * text to show the user. Each tool rule is a small function of its own, which check_agent_setup
 * and check_agent_tools call in different orders. check_agent_setup first resolves folders and
 * skills into a list of entries, compares these in pairs, and only then looks at tools and limits.
 * Nothing is kept between calls, but the result depends on what the file system holds at that
 * moment.
 */
#include "core/agent/setup_check.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "core/agent/folder_rules.h"

namespace nolvane::core::agent {
namespace {

// The rules of one tool, shared by both orders.
bool is_tool_word(std::string_view word) {
  // The loop below would accept an empty word, so it is refused here. The explicit ASCII ranges do
  // not depend on the locale and refuse each byte of an accented letter.
  if (word.empty()) return false;
  for (char c : word) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

expected<void, std::string> tool_name_rule(const ToolSpec& tool) {
  if (is_tool_word(tool.name)) return {};
  return unexpected(fmt::format("tool name {}: use letters, digits, _ and - only", quoted_text(tool.name)));
}

expected<void, std::string> tool_allowed_rule(const ToolSpec& tool) {
  if (!tool.allowed.empty()) return {};
  return unexpected(fmt::format(
      "the tool {} has no allowed actions; allow at least one, or leave the tool out", tool.name));
}

expected<void, std::string> tool_actions_rule(const ToolSpec& tool) {
  for (const std::string& action : tool.allowed) {
    if (!is_tool_word(action)) {
      return unexpected(fmt::format("tool {}: action name {}: use letters, digits, _ and - only", tool.name,
                                    quoted_text(action)));
    }
  }
  return {};
}

// Each name is checked for form before it is compared with the earlier ones, so a malformed name
// given twice is reported as malformed. The comparison is exact: names that differ in case are two
// secrets.
expected<void, std::string> tool_secrets_rule(const ToolSpec& tool) {
  for (std::size_t i = 0; i < tool.secrets.size(); ++i) {
    const std::string& name = tool.secrets[i];
    if (auto checked = check_tool_secret_name(name); !checked)
      return unexpected(fmt::format("tool {}: {}", tool.name, checked.error()));
    for (std::size_t j = 0; j < i; ++j) {
      if (tool.secrets[j] == name)
        return unexpected(fmt::format("tool {}: the secret {} is named twice", tool.name, name));
    }
  }
  return {};
}

expected<void, std::string> tool_command_rule(const ToolSpec& tool) {
  if (!trim_white_space(tool.command).empty()) return {};
  return unexpected(fmt::format("tool {}: no command", tool.name));
}

// A folder or skill of the setup, on its canonical path.
struct Entry {
  // Comparisons use this path, while messages quote `given`, the text the user entered.
  std::filesystem::path canonical;
  bool subfolders = false;
  std::string given;
};

// Used for skills as well as folders. It shows that the path resolves, not that it is a folder: a
// plain file gets through, and the callers test for the kind they need.
expected<std::filesystem::path, std::string> found_folder(const std::string& given) {
  auto canonical = path_compare_form(given);
  if (!canonical) return unexpected("folder not found: " + canonical.error());
  return std::move(*canonical);
}

expected<void, std::string> check_overlaps(const std::vector<Entry>& entries) {
  auto inside = [&](std::size_t i, std::size_t j) {
    return path_in_any_folder(entries[i].canonical, {entries[j].canonical});
  };
  // Nesting is tested in both directions, since either entry of a pair may be the outer one.
  // Sameness is tested only for i < j, so the message quotes the entry given first: "work" and
  // then "work/" reports "work". An outer entry matters only if its subfolders are closed; with
  // "skills" closed and "skills/review" added, i = 1 and j = 0 give the error.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = 0; j < entries.size(); ++j) {
      if (i == j) continue;
      if (i < j && inside(i, j) && inside(j, i)) return unexpected(entries[i].given + " is given twice");
      if (!entries[j].subfolders && entries[i].canonical != entries[j].canonical && inside(i, j)) {
        return unexpected(
            fmt::format("{} lies inside {}, whose subfolders the agent may not read; allow that folder's "
                        "subfolders, or remove "
                        "one of the two",
                        entries[i].given, entries[j].given));
      }
    }
  }
  return {};
}

expected<void, std::string> check_limits(const Limits& limits) {
  if (limits.secs == 0) return unexpected(std::string("the time limit must be at least 1 second"));
  if (limits.secs > kMaxRunSecs) {
    return unexpected(
        fmt::format("the time limit must be at most {} seconds (the relay's longest run)", kMaxRunSecs));
  }
  // NaN compares false with everything, so "<= 0" alone would let it pass, and infinity is above
  // 0. isfinite refuses both.
  if (!std::isfinite(limits.usd) || limits.usd <= 0) {
    return unexpected(std::string("the cost limit must be a positive amount"));
  }
  if (limits.turns == 0) return unexpected(std::string("the turn limit must be at least 1"));
  return {};
}

}  // namespace

expected<void, std::string> check_agent_setup(const AgentSetup& setup) {
  std::vector<Entry> entries;
  entries.reserve(setup.folders.size() + setup.skills.size());
  for (const FolderSpec& folder : setup.folders) {
    NV_TRY(std::filesystem::path canonical, found_folder(folder.path));
    // With an error_code the test gives false on failure instead of throwing, so a path that
    // cannot be examined is reported as not a folder.
    std::error_code ec;
    if (!std::filesystem::is_directory(canonical, ec)) return unexpected(folder.path + " is not a folder");
    entries.push_back({std::move(canonical), folder.subfolders, folder.path});
  }
  for (const std::string& skill : setup.skills) {
    NV_TRY(std::filesystem::path canonical, found_folder(skill));
    std::error_code ec;
    // A folder that happens to be called SKILL.md does not count.
    if (!std::filesystem::is_regular_file(canonical / "SKILL.md", ec)) {
      return unexpected(fmt::format("the skill folder {} has no SKILL.md", skill));
    }
    // Skills are entered as open to their subfolders, so a folder inside a skill is never refused,
    // while a skill inside a closed folder is.
    entries.push_back({std::move(canonical), true, skill});
  }
  NV_TRY_VOID(check_overlaps(entries));
  for (const ToolSpec& tool : setup.tools) {
    // The name comes first because the rules after it put the name into their messages unquoted.
    // The command comes before the allowed list here, unlike in check_agent_tools.
    NV_TRY_VOID(tool_name_rule(tool));
    NV_TRY_VOID(tool_command_rule(tool));
    NV_TRY_VOID(tool_allowed_rule(tool));
    NV_TRY_VOID(tool_actions_rule(tool));
    NV_TRY_VOID(tool_secrets_rule(tool));
  }
  return check_limits(setup.limits);
}

// A name the tool's environment can hold: letters, digits and _, not
// beginning with a digit.
expected<void, std::string> check_tool_secret_name(std::string_view name) {
  // The first character is read only once the name is known not to be empty. After that `ok` can
  // only turn false: "_x2" passes, "1KEY" fails here and "API-KEY" fails in the loop.
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (ok) return {};
  return unexpected(
      fmt::format("secret name {}: use letters, digits and _ only, not a digit first", quoted_text(name)));
}

// The command is checked last, so a tool with neither command nor allowed actions is reported for
// its actions.
expected<void, std::string> check_agent_tools(const ToolSpec& tool) {
  NV_TRY_VOID(tool_name_rule(tool));
  NV_TRY_VOID(tool_allowed_rule(tool));
  NV_TRY_VOID(tool_actions_rule(tool));
  NV_TRY_VOID(tool_secrets_rule(tool));
  return tool_command_rule(tool);
}

// The order decides which fault is named: with 0 turns and 0 seconds, the turns are reported.
expected<void, std::string> check_run_limits(const RunLimits& limits) {
  if (trim_white_space(limits.model).empty()) return unexpected(std::string("no model given"));
  if (limits.max_turns == 0) return unexpected(std::string("max_turns must be at least 1"));
  if (!std::isfinite(limits.max_budget_usd) || limits.max_budget_usd <= 0) {
    return unexpected(std::string("max_budget_usd must be a positive number"));
  }
  if (limits.time_limit_secs == 0) return unexpected(std::string("time_limit_secs must be at least 1"));
  return {};
}

}  // namespace nolvane::core::agent
