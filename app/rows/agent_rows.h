// The records that the agent, provider, outside-agent, test and draft
// commands return to the screens, and the JSON forms of the agent setup
// records the screens read and send back. Each has one writer, append_json,
// with its keys in the fixed order and the record's rule for a missing
// value. The front end's types are in ui/src/rows.ts; the golden files in
// tests/fixtures/rows hold both sides to one form.
//
// The AgentSetup text is part of a format: its fingerprint is taken over
// the compact text with testPassed null, so its key order never changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/json_writer.h"

namespace nolvane::app::rows {

struct AgentSummary {
  std::string id;  // 12 characters
  std::string name;
  bool is_private = false;  // "private"
  std::vector<std::string> computers;
  bool runnable = false;
  std::uint32_t per_minute = 0;
  std::optional<std::string> reason;
  bool outside = false;
  std::optional<std::string> provider_words;
  std::optional<std::string> model;
  bool operator==(const AgentSummary&) const = default;
};

struct SetupWarning {
  std::string code;
  std::string reason;
  bool operator==(const SetupWarning&) const = default;
};

struct RoomAgentView {
  std::string id;
  std::string name;
  bool owner = false;
  bool can_remove = false;
  std::optional<std::string> private_reason;
  std::vector<SetupWarning> warnings;
  bool can_answer_now = false;
  std::string providers;
  bool missing_keys = false;
  bool operator==(const RoomAgentView&) const = default;
};

// When an agent answers in a room.
enum class Reacts { Click, Mine, Anyone, Every };
// How its answers go out: held for review, or posted.
enum class Answers { Review, Own };
std::string_view reacts_word(Reacts reacts);
std::string_view answers_word(Answers answers);

struct AgentInRoomSettings {
  Reacts react = Reacts::Click;
  Answers answers = Answers::Review;
  bool files = false;
  std::vector<std::string> room_limits;
  std::vector<SetupWarning> warnings;
  bool operator==(const AgentInRoomSettings&) const = default;
};

struct TestResult {
  std::optional<std::string> answer;
  std::vector<std::string> files;
  std::uint64_t secs = 0;
  std::optional<double> cost;  // US dollars, when the run reported one
  std::optional<std::string> error;
  bool operator==(const TestResult&) const = default;
};

struct OutsideRequestPreview {
  std::string name;
  std::string provider;
  std::string provider_words;
  std::optional<std::string> model;
  std::string fingerprint;
  bool operator==(const OutsideRequestPreview&) const = default;
};

struct OutsideAgentAdded {
  std::string id;
  std::string name;
  std::string provider_words;
  std::optional<std::string> model;
  std::string identity_line;
  bool operator==(const OutsideAgentAdded&) const = default;
};

enum class ProviderKind { ClaudeApi, Subscription, Ollama };
std::string_view provider_kind_word(ProviderKind kind);

// `base_url` is written only for an Ollama provider: no other kind has an
// address of its own, and the screens must not show one.
struct ProviderInfo {
  std::string id;
  ProviderKind kind = ProviderKind::ClaudeApi;
  std::optional<std::string> base_url;
  bool operator==(const ProviderInfo&) const = default;
};

struct DraftFile {
  std::string name;
  std::string text;
  bool operator==(const DraftFile&) const = default;
};

struct DraftView {
  std::string id;
  std::string agent;
  std::string agent_name;
  std::string room;
  std::string room_name;
  std::string text;
  std::vector<DraftFile> files;
  std::vector<std::string> warnings;
  std::optional<std::string> reply_to;  // null
  std::optional<std::string> model;     // null
  std::optional<std::string> computer;  // null
  std::string why;                      // "review", "suspicious" or "held: " and the warnings
  std::int64_t at = 0;
  bool agent_in_room = false;
  bool operator==(const DraftView&) const = default;
};

struct FolderSpec {
  std::string path;
  bool subfolders = false;
  bool operator==(const FolderSpec&) const = default;
};

struct ToolSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> allowed;
  bool operator==(const ToolSpec&) const = default;
};

struct Limits {
  std::uint64_t secs = 0;
  double usd = 0;
  std::uint32_t turns = 0;
  bool operator==(const Limits&) const = default;
};

struct AgentSetup {
  std::vector<FolderSpec> folders;
  std::vector<std::string> skills;
  std::vector<ToolSpec> tools;
  std::string provider;  // a ProviderInfo id
  std::string model;
  Limits limits;
  bool global_claude_md = false;
  std::optional<std::string> test_passed;  // null: never tested
  bool operator==(const AgentSetup&) const = default;
};

struct AgentRoom {
  std::optional<std::string> label;
  std::vector<std::string> orders;  // left out when empty
  Reacts reacts = Reacts::Click;
  Answers answers = Answers::Review;
  bool files = false;
  bool operator==(const AgentRoom&) const = default;
};

void append_json(std::string& out, const AgentSummary& row);
void append_json(std::string& out, const SetupWarning& row);
void append_json(std::string& out, const RoomAgentView& row);
void append_json(std::string& out, const AgentInRoomSettings& row);
void append_json(std::string& out, const TestResult& row);
void append_json(std::string& out, const OutsideRequestPreview& row);
void append_json(std::string& out, const OutsideAgentAdded& row);
void append_json(std::string& out, const ProviderInfo& row);
void append_json(std::string& out, const DraftFile& row);
void append_json(std::string& out, const DraftView& row);
void append_json(std::string& out, const FolderSpec& row);
void append_json(std::string& out, const ToolSpec& row);
void append_json(std::string& out, const Limits& row);
void append_json(std::string& out, const AgentSetup& row);
void append_json(std::string& out, const AgentRoom& row);

}  // namespace nolvane::app::rows
