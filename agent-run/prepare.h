// Plans one run of the Claude Code tool from an agent's setup: the private
// run folder with its instructions, the complete argument list and the
// complete environment. Called on a thread of the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "core/agent/records.h"
#include "core/login/secret_text.h"

namespace nolvane::agent_run {

using Environment = std::map<std::string, std::string>;

// How a run reaches its model.
struct SubscriptionCredential {};
struct ApiKeyCredential {
  std::string provider_id;
};
struct AddressCredential {
  std::string address;
};
using ProviderCredential = std::variant<SubscriptionCredential, ApiKeyCredential, AddressCredential>;

struct RunFolderSpec {
  std::string path;
  bool subfolders = false;
};

struct AgentRunSetup {
  std::vector<RunFolderSpec> folders;
  std::string model;
  std::vector<std::string> orders;
  std::vector<std::string> skills;
  std::vector<core::agent::ToolSpec> tools;
  std::filesystem::path runs_folder;
  std::optional<std::filesystem::path> global_instructions;
  ProviderCredential credential;
  double usd = 0;
  std::uint64_t secs = 0;
  std::uint32_t turns = 0;
};

// The provider the credential names, with the key read for it; the key is
// copied out of its wiped form only into the run's environment.
struct CredentialContext {
  std::optional<core::agent::ProviderInfo> provider;
  std::optional<core::login::SecretText> key;
  // The values of the tools' secrets, by the names the setup gives them;
  // copied only into the run's private tool file.
  std::map<std::string, core::login::SecretText> tool_secrets;
};

// A prepared run. Owns its run folder: dropping the plan removes it.
class AgentRunPlan {
 public:
  AgentRunPlan() = default;
  AgentRunPlan(AgentRunPlan&& other) noexcept;
  AgentRunPlan& operator=(AgentRunPlan&& other) noexcept;
  AgentRunPlan(const AgentRunPlan&) = delete;
  AgentRunPlan& operator=(const AgentRunPlan&) = delete;
  // Wipes the environment's values (a provider key among them).
  ~AgentRunPlan();

  std::string program;
  std::vector<std::string> args;
  std::filesystem::path start_folder;
  std::filesystem::path run_folder;
  std::vector<std::string> warnings;
  Environment environment;
  std::uint64_t time_limit = 0;
  bool anthropic = false;  // whether the report's cost is read
};

inline constexpr std::string_view kClaudeProgram = "claude";

// The five lines every run's instructions begin with.
std::string_view agent_system_prompt();

[[nodiscard]] expected<AgentRunPlan, std::string> prepare_agent_run(const AgentRunSetup& setup,
                                                                    const CredentialContext& context,
                                                                    const Environment& own_environment);

[[nodiscard]] expected<Environment, std::string> agent_run_environment(const Environment& own_environment,
                                                                       const ProviderCredential& credential,
                                                                       std::string_view model,
                                                                       const CredentialContext& context);

// The cost limit as the tool reads it: the shortest decimal that reads back
// as the same number, no exponent, no fraction when it has none.
std::string budget_text(double usd);

// This process's environment as name and value pairs.
Environment own_process_environment();

// The text of a run whose report says it ended with an error.
std::string run_ended_with_error_text(const std::optional<std::string>& subtype);

}  // namespace nolvane::agent_run
