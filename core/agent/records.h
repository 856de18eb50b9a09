// The records that describe an agent on this computer and in its rooms: its
// setup (folders, skills, tools, provider, model, limits), the model
// providers of this computer, its settings in one room, and the small rows
// the agent screens share with them. Each record declares its JSON fields
// once (base/json_read.h): the same list reads the object and array forms
// and writes the record back through append_json.
//
// Readers take a parsed value and give the whole record or one refusal text
// ("missing field `path`", "invalid type: floating point `300.0`, expected
// u64"); they keep no state and run on any thread.
//
// The AgentSetup text is part of a format: its fingerprint is taken over the
// compact text with testPassed null, so its key order never changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/expected.h"
#include "base/json_read.h"
#include "core/records/names.h"

namespace nolvane::core::agent {

using records::Answers;
using records::answers_word;
using records::Reacts;
using records::reacts_word;

struct FolderSpec {
  std::string path;
  bool subfolders = false;  // whether the folder's subfolders may be read too
  bool operator==(const FolderSpec&) const = default;

  static constexpr std::string_view json_name = "FolderSpec";
  static constexpr auto json_fields() {
    return std::tuple{json::required("path", &FolderSpec::path),
                      json::optional("subfolders", &FolderSpec::subfolders)};
  }
};

struct ToolSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> allowed;  // the tool's actions the agent may use
  // The environment variables the tool takes its tokens from, named only:
  // their values stay in the OS key store and reach the tool through its
  // private tool file. Left out of the stored text when there are none.
  std::vector<std::string> secrets;
  bool operator==(const ToolSpec&) const = default;

  static constexpr std::string_view json_name = "ToolSpec";
  static constexpr auto json_fields() {
    return std::tuple{json::required("name", &ToolSpec::name), json::required("command", &ToolSpec::command),
                      json::optional("args", &ToolSpec::args), json::optional("allowed", &ToolSpec::allowed),
                      json::optional("secrets", &ToolSpec::secrets, json::WriteRule::unless_empty)};
  }
};

// The limits of one run.
struct Limits {
  std::uint64_t secs = 300;
  double usd = 0.5;
  std::uint32_t turns = 30;
  bool operator==(const Limits&) const = default;

  static constexpr std::string_view json_name = "Limits";
  static constexpr auto json_fields() {
    return std::tuple{json::optional("secs", &Limits::secs), json::optional("usd", &Limits::usd),
                      json::optional("turns", &Limits::turns)};
  }
};

// An agent's setup on this computer (local setting "agent_setup.<id>").
struct AgentSetup {
  std::vector<FolderSpec> folders;
  std::vector<std::string> skills;  // skill folders, each holding a SKILL.md
  std::vector<ToolSpec> tools;
  std::string provider;  // a ProviderInfo id; empty when none is chosen
  std::string model;
  Limits limits;
  bool global_claude_md = false;
  std::optional<std::string> test_passed;  // the fingerprint that last passed the Test
  bool operator==(const AgentSetup&) const = default;

  static constexpr std::string_view json_name = "AgentSetup";
  static constexpr auto json_fields() {
    return std::tuple{json::optional("folders", &AgentSetup::folders),
                      json::optional("skills", &AgentSetup::skills),
                      json::optional("tools", &AgentSetup::tools),
                      json::optional("provider", &AgentSetup::provider),
                      json::optional("model", &AgentSetup::model),
                      json::optional("limits", &AgentSetup::limits),
                      json::optional("globalClaudeMd", &AgentSetup::global_claude_md),
                      json::optional("testPassed", &AgentSetup::test_passed)};
  }
};

// The provider kinds this program runs. A stored provider may carry any
// kind text; a run refuses the ones it does not know.
enum class ProviderKind { ClaudeApi, Subscription, Ollama };
// "claude_api", "subscription" or "ollama".
std::string_view provider_kind_word(ProviderKind kind);

// One entry of the local setting "providers". `base_url` is written only
// for an Ollama provider: no other kind has an address of its own, and the
// screens must not show one.
struct ProviderInfo {
  std::string id;
  std::string kind;
  std::optional<std::string> base_url;
  bool operator==(const ProviderInfo&) const = default;

  static constexpr std::string_view json_name = "ProviderInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &ProviderInfo::id), json::required("kind", &ProviderInfo::kind),
                      json::optional("baseUrl", &ProviderInfo::base_url, json::WriteRule::unless_absent)};
  }
};

// An agent's settings in one room: the values of an AgentRecord's rooms.
struct AgentRoom {
  std::optional<std::string> label;
  std::vector<std::string> orders;
  Reacts reacts = Reacts::Mine;
  Answers answers = Answers::Review;
  bool files = true;  // whether the agent may attach files in this room
  bool operator==(const AgentRoom&) const = default;

  static constexpr std::string_view json_name = "AgentRoom";
  static constexpr auto json_fields() {
    return std::tuple{json::optional("label", &AgentRoom::label, json::WriteRule::unless_absent),
                      json::optional("orders", &AgentRoom::orders, json::WriteRule::unless_empty),
                      json::optional("reacts", &AgentRoom::reacts),
                      json::optional("answers", &AgentRoom::answers),
                      json::optional("files", &AgentRoom::files)};
  }
};
using AgentRooms = std::map<std::string, AgentRoom>;  // by room id, ascending by bytes

// One file of an answer draft.
struct DraftFile {
  std::string name;
  std::string text;
  bool operator==(const DraftFile&) const = default;

  static constexpr std::string_view json_name = "DraftFile";
  static constexpr auto json_fields() {
    return std::tuple{json::required("name", &DraftFile::name), json::required("text", &DraftFile::text)};
  }
};

// One warning about what an agent will do in a room.
struct SetupWarning {
  std::string code;
  std::string reason;
  bool operator==(const SetupWarning&) const = default;

  static constexpr std::string_view json_name = "SetupWarning";
  static constexpr auto json_fields() {
    return std::tuple{json::required("code", &SetupWarning::code),
                      json::required("reason", &SetupWarning::reason)};
  }
};

// What an outside agent's request line states about itself, shown before
// the agent is added.
struct OutsideRequestPreview {
  std::string name;
  std::string provider;        // the provider word
  std::string provider_words;  // its label
  std::optional<std::string> model;
  std::string fingerprint;  // of the signature key, in five groups of four
  bool operator==(const OutsideRequestPreview&) const = default;

  static constexpr std::string_view json_name = "OutsideRequestPreview";
  static constexpr auto json_fields() {
    return std::tuple{json::required("name", &OutsideRequestPreview::name),
                      json::required("provider", &OutsideRequestPreview::provider),
                      json::required("providerWords", &OutsideRequestPreview::provider_words),
                      json::optional("model", &OutsideRequestPreview::model, json::WriteRule::unless_absent),
                      json::required("fingerprint", &OutsideRequestPreview::fingerprint)};
  }
};

// Compact JSON, keys in declared order, as base/json.h writes texts and
// numbers (usd shortest-exact, 2 as 2.0, 1e-6; not finite: null).
void append_json(std::string& out, const FolderSpec& row);
void append_json(std::string& out, const ToolSpec& row);
void append_json(std::string& out, const Limits& row);
void append_json(std::string& out, const AgentSetup& row);
void append_json(std::string& out, const ProviderInfo& row);
void append_json(std::string& out, const AgentRoom& row);
void append_json(std::string& out, const DraftFile& row);
void append_json(std::string& out, const SetupWarning& row);
void append_json(std::string& out, const OutsideRequestPreview& row);

// The stored value of a provider list, with append_json's baseUrl rule.
json::Value providers_to_value(const std::vector<ProviderInfo>& providers);

// A stored setup; a refusal is "the setup on this computer is damaged: {}".
[[nodiscard]] expected<AgentSetup, std::string> parse_agent_setup(const json::Value& value);

// A stored provider list (a JSON array); a refusal is "the providers on this
// computer are damaged: {}".
[[nodiscard]] expected<std::vector<ProviderInfo>, std::string> parse_providers(const json::Value& value);

// SHA-256 (64 lower-case hex) of the setup's compact text with testPassed
// null: it ties a passed Test to one exact setup.
std::string agent_setup_fingerprint(const AgentSetup& setup);

}  // namespace nolvane::core::agent
