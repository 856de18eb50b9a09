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

// The files a run read, over its stream-json output lines as they come:
// the Read, Grep and Glob uses in each line's message content, then the
// line itself when it is one; a use the tool refused is left out (its tool
// result is an error, or the result record's permission_denials names the
// use, or names only a path).
class RunReadFiles {
 public:
  void take_line(std::string_view line);
  // The paths in first-seen order, each once.
  std::vector<std::string> files() const;

 private:
  struct Use {
    std::string id;
    std::string path;
  };
  void take_tool_use(const json::Value& use);
  void take_refusals(const json::Value& line);

  std::vector<Use> uses_;
  std::vector<std::string> refused_ids_;
  std::vector<std::string> refused_paths_;
};

// The files read over a run's output lines (RunReadFiles).
std::vector<std::string> files_read_in_run(const std::vector<std::string>& lines);

}  // namespace nolvane::core::agent
