// The records that the agent, provider, outside-agent, test and draft
// commands return to the screens. Each has one writer, append_json, with its
// keys in the fixed order and the record's rule for a missing value. The
// agent setup records the screens read and send back are declared, read and
// written once, in core/agent/records.h, and named here. The front end's
// types are in ui/src/rows.ts; the golden files in tests/fixtures/rows hold
// both sides to one form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/json_writer.h"
#include "core/agent/records.h"

namespace nolvane::app::rows {

// The agent setup records and their writers live with the agents' code.
using core::agent::AgentRoom;
using core::agent::AgentSetup;
using core::agent::Answers;
using core::agent::answers_word;
using core::agent::DraftFile;
using core::agent::FolderSpec;
using core::agent::Limits;
using core::agent::OutsideRequestPreview;
using core::agent::provider_kind_word;
using core::agent::ProviderInfo;
using core::agent::ProviderKind;
using core::agent::Reacts;
using core::agent::reacts_word;
using core::agent::SetupWarning;
using core::agent::ToolSpec;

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
  bool needs_test = false;  // "needsTest": the setup here has no Test that holds
  bool operator==(const AgentSummary&) const = default;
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
  // An own agent's runs here: the last failure of one it started on its
  // own, and from when such a run going on has taken longer than usual.
  std::optional<std::string> run_failed;
  std::optional<std::int64_t> still_answering_at;  // Unix ms
  bool operator==(const RoomAgentView&) const = default;
};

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

struct OutsideAgentAdded {
  std::string id;
  std::string name;
  std::string provider_words;
  std::optional<std::string> model;
  std::string identity_line;
  bool operator==(const OutsideAgentAdded&) const = default;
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

void append_json(std::string& out, const AgentSummary& row);
void append_json(std::string& out, const RoomAgentView& row);
void append_json(std::string& out, const AgentInRoomSettings& row);
void append_json(std::string& out, const TestResult& row);
void append_json(std::string& out, const OutsideAgentAdded& row);
void append_json(std::string& out, const DraftView& row);

}  // namespace nolvane::app::rows
