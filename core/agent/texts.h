// Small texts and readings around agents: the reach sentence, lists joined
// with "and", a provider's answer cut short, the owner's home folder and the
// files a run read. Plain functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/agent/records.h"

namespace nolvane::core::agent {

// "", "a", "a and b", "a, b and c".
std::string join_with_and(const std::vector<std::string>& texts);

// A copy of `first` when it is given and equals `second`.
std::optional<std::string> same_text_or_none(const std::optional<std::string>& first,
                                             std::string_view second);

// Trimmed and cut after 300 characters; "no answer" when nothing is left.
std::string short_answer_text(std::string_view text);

// "\" read as "/", "/" at the end removed (one character always stays),
// then lower-cased by the full Unicode rules.
std::string path_compare_text(std::string_view path);

// HOME when set and UTF-8, else USERPROFILE the same way, else "".
std::string home_folder();

// What others could reach through the agent: "your personal instructions",
// "a skill"/"skills", "a tool"/"tools", "the home folder".
std::vector<std::string> agent_reach_items(const AgentSetup& setup, std::string_view home);
// "others here can reach {items} through this agent", or none.
std::optional<std::string> agent_reach_text(const AgentSetup& setup, std::string_view home);

// The path a Read, Grep or Glob tool use names (input.file_path, else
// input.path), appended unless empty or already listed.
void collect_read_path(const json::Value& tool_use, std::vector<std::string>& paths);

// The paths one stream-json output line reads: the tool uses in its
// message's content, then the line itself when it is one.
void collect_read_paths_of_line(std::string_view line, std::vector<std::string>& paths);

// The files read over a run's output lines, in first-seen order.
std::vector<std::string> files_read_in_run(const std::vector<std::string>& lines);

}  // namespace nolvane::core::agent
