/*
 * Builds short texts about agents and works out which files a run read. The reach sentence is made
 * by listing items in agent_reach_items and joining them with join_with_and. For a run,
 * RunReadFiles gathers reads and refusals separately as lines arrive, and files() subtracts one
 * from the other only when asked, because a refusal comes in a later line than the use it
 * concerns.
 */
#include "core/agent/texts.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>

#include "base/unicode.h"
#include "core/agent/folder_rules.h"

namespace nolvane::core::agent {

namespace {

constexpr std::size_t kShortAnswerChars = 300;

}  // namespace

std::string join_with_and(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  if (texts.size() == 1) return texts.front();
  std::string out;
  // Stops before the last text, which the return adds: for a, b, c the loop leaves "a, b" and the
  // result is "a, b and c".
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out + " and " + texts.back();
}

std::optional<std::string> same_text_or_none(const std::optional<std::string>& first,
                                             std::string_view second) {
  // An absent first gives none even when second is empty; absent and "" are not the same.
  if (first && *first == second) return first;
  return std::nullopt;
}

std::string short_answer_text(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return "no answer";
  std::size_t pos = 0;
  // Counts characters, not bytes, so the cut cannot split a UTF-8 sequence: 301 times the two-byte
  // "é" is 602 bytes and is cut at byte 600.
  for (std::size_t count = 0; pos < trimmed.size() && count < kShortAnswerChars; ++count)
    next_utf8(trimmed, pos);
  return std::string(trimmed.substr(0, pos));
}

std::string path_compare_text(std::string_view path) {
  std::string text(path);
  // Must come before the trimming, so that a trailing backslash goes too: "C:\" becomes "C:/",
  // then "C:". This works on the text alone and resolves nothing on disk.
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::string lowered;
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  // The root locale keeps the result the same on every machine; under Turkish rules, for example,
  // "I" would lower to a dotless "ı".
  unicode.toLower(icu::Locale::getRoot());
  unicode.toUTF8String(lowered);
  return lowered;
}

std::string home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && is_valid_utf8(value)) return value;
  }
  return {};
}

std::vector<std::string> agent_reach_items(const AgentSetup& setup, std::string_view home) {
  std::vector<std::string> items;
  if (setup.global_claude_md) items.emplace_back("your personal instructions");
  if (setup.skills.size() == 1) items.emplace_back("a skill");
  if (setup.skills.size() > 1) items.emplace_back("skills");
  if (setup.tools.size() == 1) items.emplace_back("a tool");
  if (setup.tools.size() > 1) items.emplace_back("tools");
  if (!home.empty()) {
    // Resolved once, outside the loop, since it is the same for each folder.
    auto home_form = path_compare_form(std::string(home));
    for (const auto& folder : setup.folders) {
      auto form = path_compare_form(folder.path);
      // Resolved forms are compared only when both paths have one; otherwise both sides fall back
      // to their texts, so a resolved form is never held against a raw text. Only the home folder
      // itself matches, not a folder inside it.
      bool same =
          home_form && form ? *home_form == *form : path_compare_text(home) == path_compare_text(folder.path);
      if (same) {
        items.emplace_back("the home folder");
        // Two folder entries may both lead home, but the item must be listed once.
        break;
      }
    }
  }
  return items;
}

std::optional<std::string> agent_reach_text(const AgentSetup& setup, std::string_view home) {
  auto items = agent_reach_items(setup, home);
  if (items.empty()) return std::nullopt;
  return "others here can reach " + join_with_and(items) + " through this agent";
}

namespace {

// The path a Read, Grep or Glob use names: input.file_path, else input.path.
const std::string* read_path_of(const json::Value& tool_use) {
  // The pointer returned leads into tool_use and is valid only as long as that value, so callers
  // copy the string. Tool names match by exact case.
  const auto* name = tool_use.find("name");
  if (name == nullptr || name->if_string() == nullptr) return nullptr;
  const std::string& tool = *name->if_string();
  if (tool != "Read" && tool != "Grep" && tool != "Glob") return nullptr;
  const auto* input = tool_use.find("input");
  if (input == nullptr) return nullptr;
  // A file_path that is a string wins even when empty; "path" is tried only if file_path is
  // missing or not a string.
  for (std::string_view key : {"file_path", "path"}) {
    const auto* value = input->find(key);
    if (value != nullptr && value->if_string() != nullptr) return value->if_string();
  }
  return nullptr;
}

bool has_type(const json::Value& value, std::string_view type) {
  const auto* member = value.find("type");
  return member != nullptr && member->if_string() != nullptr && *member->if_string() == type;
}

const std::string* string_member(const json::Value& value, std::string_view key) {
  const auto* member = value.find(key);
  return member != nullptr ? member->if_string() : nullptr;
}

}  // namespace

void collect_read_path(const json::Value& tool_use, std::vector<std::string>& paths) {
  const std::string* path = read_path_of(tool_use);
  // Drops the empty path that read_path_of can return for an empty file_path.
  if (path == nullptr || path->empty() || std::find(paths.begin(), paths.end(), *path) != paths.end()) return;
  paths.push_back(*path);
}

void RunReadFiles::take_tool_use(const json::Value& use) {
  const std::string* path = read_path_of(use);
  if (path == nullptr || path->empty()) return;
  const std::string* id = string_member(use, "id");
  // Repeats are kept, unlike in collect_read_path, because each use can be refused by its own id.
  // A use without an id gets an empty one and can then be dropped only by its path.
  uses_.push_back({id != nullptr ? *id : std::string(), *path});
}

void RunReadFiles::take_refusals(const json::Value& line) {
  // A tool result that is an error: the use it answers was refused or failed.
  if (const auto* message = line.find("message"); message != nullptr) {
    if (const auto* content = message->find("content");
        content != nullptr && content->if_array() != nullptr) {
      for (const auto& item : *content->if_array()) {
        const auto* is_error = item.find("is_error");
        const std::string* id = string_member(item, "tool_use_id");
        // A result whose is_error is missing or not a boolean counts as a success, so its use
        // stays listed.
        if (has_type(item, "tool_result") && id != nullptr && is_error != nullptr &&
            is_error->if_bool().value_or(false))
          refused_ids_.push_back(*id);
      }
    }
  }
  // The result record lists what the permission rules refused.
  const auto* denials = line.find("permission_denials");
  // Leaves for lines other than a result record; the error results above have been taken by then.
  if (!has_type(line, "result") || denials == nullptr || denials->if_array() == nullptr) return;
  for (const auto& denial : *denials->if_array()) {
    // A denial that names its use refuses that use only: another read of
    // the same path may have gone through.
    if (const std::string* id = string_member(denial, "tool_use_id")) {
      refused_ids_.push_back(*id);
      continue;
    }
    // Reshapes the denial into a tool use, so read_path_of applies the same tool and key rules: a
    // denied Read of /x adds /x, a denied Write adds nothing.
    json::Value use = json::Object{};
    if (const auto* name = denial.find("tool_name")) use.set("name", *name);
    if (const auto* input = denial.find("tool_input")) use.set("input", *input);
    if (const std::string* path = read_path_of(use)) refused_paths_.push_back(*path);
  }
}

void RunReadFiles::take_line(std::string_view line) {
  // Most lines name no tool use at all; only those are parsed.
  if (line.find("tool_use") == std::string_view::npos &&
      line.find("permission_denials") == std::string_view::npos)
    return;
  // Tool results reach this point as well, since their "tool_use_id" contains the text searched
  // for above. A line that is not a JSON object is ignored.
  auto parsed = json::parse(line);
  if (!parsed || parsed->if_object() == nullptr) return;
  if (const auto* message = parsed->find("message"); message != nullptr) {
    if (const auto* content = message->find("content");
        content != nullptr && content->if_array() != nullptr) {
      for (const auto& item : *content->if_array()) {
        if (has_type(item, "tool_use")) take_tool_use(item);
      }
    }
  }
  if (has_type(*parsed, "tool_use")) take_tool_use(*parsed);
  take_refusals(*parsed);
}

std::vector<std::string> RunReadFiles::files() const {
  auto listed = [](const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  std::vector<std::string> paths;
  for (const auto& use : uses_) {
    // The check for an empty id keeps a refusal with an empty id from dropping every use that has
    // none. A refused path drops all reads of it, whether earlier or later in the run.
    if ((!use.id.empty() && listed(refused_ids_, use.id)) || listed(refused_paths_, use.path)) continue;
    // Repeats are removed after the refusals, so when one of two reads of a path was refused by
    // id, the other still lists it.
    if (!listed(paths, use.path)) paths.push_back(use.path);
  }
  return paths;
}

std::vector<std::string> files_read_in_run(const std::vector<std::string>& lines) {
  RunReadFiles files;
  for (const auto& line : lines) files.take_line(line);
  return files.files();
}

}  // namespace nolvane::core::agent
