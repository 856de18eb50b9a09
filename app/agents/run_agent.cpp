/*
 * Carries out one agent turn: checks the choices made for the agent, turns its provider into a
 * credential, prepares the run, starts Claude Code and condenses the report. A turn that cannot
 * start returns an error text, while one that started returns a result whose error field tells
 * what went wrong. Texts handed back pass through a masking step that replaces the provider key
 * and the tool secrets. Left run folders are cleared before the first preparation in a given runs
 * folder.
 */
#include "app/agents/run_agent.h"

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include "agent-run/claude_run.h"
#include "agent-run/prepare.h"
#include "app/agents/claude_version.h"
#include "app/errors/scrub.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"
#include "core/agent/providers.h"
#include "core/agent/run_values.h"
#include "core/agent/texts.h"

namespace nolvane::app {

namespace fs = std::filesystem;
using namespace agent_run;

namespace {

constexpr std::string_view kKeyShown = "***";

// Once per folder and process: start-up clears the profile's folder too,
// but a runs folder may be another.
void remove_other_processes_run_folders(const fs::path& runs_folder) {
  static std::mutex mutex;
  static std::set<fs::path> cleaned;
  std::lock_guard lock(mutex);
  // The folder is noted before the removal, so it is tried once even if something stays behind.
  // The mutex is held throughout, so a second turn starting at the same time waits until the
  // clearing is over.
  if (!cleaned.insert(runs_folder).second) return;
  core::agent::remove_left_run_folders(runs_folder, core::agent::LeftRunFolders::of_other_processes);
}

std::string without_key(std::string text, const core::login::SecretText& key) {
  // An empty key would be found at every position and the loop below would never end; a key of
  // mere spaces would mask ordinary gaps between words.
  if (trim_white_space(key.reveal()).empty()) return text;
  const std::string& shown = key.reveal();
  std::size_t pos = 0;
  while ((pos = text.find(shown, pos)) != std::string::npos) {
    text.replace(pos, shown.size(), kKeyShown);
    // The search goes on behind the mask, so a key made of asterisks cannot match the text just
    // put in.
    pos += kKeyShown.size();
  }
  return text;
}

// The JSON object `text` starts with, up to its matching brace; none when it
// starts with none or never closes.
std::optional<std::string_view> leading_object(std::string_view text) {
  // In {"a":"}"} tail the brace at index 6 is inside quotes and is not counted; the one at index 8
  // brings the depth back to 0, so the first 9 characters are returned.
  if (!text.starts_with('{')) return std::nullopt;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return text.substr(0, i + 1);
    }
  }
  return std::nullopt;
}

// "API Error: 401 {...}" is the provider turning the key or login away
// (the tool may put words before it, "Failed to authenticate.", or after,
// "· Please run /login"); its JSON is no text for a person, but its message
// says why.
std::optional<std::string> provider_refusal_text(std::string_view result) {
  // A result such as: Failed to authenticate. API Error: 401 {"error":{"message":"bad key"}}
  // becomes "the provider refused the key or login (HTTP 401: bad key); ...". Without a readable
  // message only "HTTP 401" stands in the brackets.
  constexpr std::string_view kMark = "API Error: ";
  std::string_view text = trim_white_space(result);
  const std::size_t at = text.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + kMark.size());
  // A shorter rest gives a shorter status, which matches neither code, so the later substr(3) is
  // reached only when three characters are there.
  std::string_view status = text.substr(0, 3);
  if (status != "401" && status != "403") return std::nullopt;
  std::string why = "HTTP " + std::string(status);
  const std::optional<std::string_view> object = leading_object(trim_white_space(text.substr(3)));
  if (auto body = json::parse(object.value_or(""))) {
    const json::Value* error = body->find("error");
    const json::Value* message = error != nullptr ? error->find("message") : nullptr;
    if (message != nullptr && message->if_string() != nullptr &&
        !trim_white_space(*message->if_string()).empty())
      why += ": " + std::string(trim_white_space(*message->if_string()));
  }
  return "the provider refused the key or login (" + why +
         "); check the provider's key, or log in to Claude Code again";
}

}  // namespace

rows::TestResult test_result_from(const AgentRunResult& result) {
  return rows::TestResult{.answer = result.answer,
                          .files = result.files,
                          .secs = result.secs,
                          .cost = result.cost,
                          .error = result.error};
}

expected<AgentRunResult, std::string> run_agent(
    const core::agent::AgentSetup& setup, const fs::path& runs_folder,
    const std::optional<core::agent::ProviderInfo>& provider,
    const std::optional<core::login::SecretText>& provider_key, std::vector<std::string> orders,
    std::string_view prompt, const std::map<std::string, core::login::SecretText>& tool_secrets) {
  auto without_secrets = [&](std::string text) {
    if (provider_key) text = without_key(std::move(text), *provider_key);
    for (const auto& [name, value] : tool_secrets) text = without_key(std::move(text), value);
    return text;
  };
  // Early returns go through this, so texts from the preparation or the start are masked as well.
  auto failed = [&](std::string text) { return unexpected(without_secrets(std::move(text))); };
  if (!provider) return failed("no provider is chosen for this agent");
  if (trim_white_space(setup.model).empty()) return failed("no model is chosen for this agent");
  ProviderCredential credential;
  if (provider->kind == "subscription") {
    credential = SubscriptionCredential{};
  } else if (provider->kind == "claude_api") {
    credential = ApiKeyCredential{provider->id};
  } else if (provider->kind == "ollama") {
    // Only this kind uses an address; a provider without one gets the default Ollama address.
    credential = AddressCredential{provider->base_url.value_or(core::agent::default_ollama_address())};
  } else {
    return failed("unknown provider kind " + quoted_text(provider->kind));
  }

  AgentRunSetup run_setup;
  for (const auto& folder : setup.folders) run_setup.folders.push_back({folder.path, folder.subfolders});
  run_setup.model = setup.model;
  run_setup.orders = std::move(orders);
  run_setup.skills = setup.skills;
  run_setup.tools = setup.tools;
  run_setup.runs_folder = runs_folder;
  // The user's own CLAUDE.md is passed on only when the setup asks for it and the home folder is
  // known; otherwise the field stays unset.
  if (setup.global_claude_md) {
    if (auto home = core::agent::home_folder(); !home.empty()) {
      run_setup.global_instructions = fs::path(home) / ".claude" / "CLAUDE.md";
    }
  }
  run_setup.credential = credential;
  run_setup.usd = setup.limits.usd;
  run_setup.secs = setup.limits.secs;
  run_setup.turns = setup.limits.turns;

  remove_other_processes_run_folders(runs_folder);
  auto plan =
      prepare_agent_run(run_setup, {.provider = provider, .key = provider_key, .tool_secrets = tool_secrets},
                        own_process_environment());
  if (!plan) return failed("the run could not be prepared: " + plan.error());

  AgentRunResult result;
  core::agent::RunReadFiles read_files;
  // Taken just before the start, for runs that end without usage figures.
  auto began = std::chrono::steady_clock::now();
  // Output lines are fed to read_files as they come; the list of files read is taken from it once
  // the run is over.
  auto report = run_claude_code(*plan, prompt, [&](std::string_view line) { read_files.take_line(line); });
  result.files = read_files.files();
  if (!report) {
    std::string text = "the run could not be started: " + report.error().text;
    // Only the tool's own failure is Claude Code's to mend.
    if (report.error().cause == RunStartError::Cause::tool)
      text = with_claude_code_age(std::move(text) + ". Is Claude Code installed and logged in?");
    return failed(std::move(text));
  }

  if (report->usage) {
    // Whole seconds, rounded down: 2900 ms gives 2.
    result.secs = report->usage->duration_ms / 1000;
  } else {
    result.secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count());
  }
  // The cost is filled in only for a plan marked anthropic that also reported usage; in other
  // cases it stays empty, which is not the same as zero.
  if (plan->anthropic && report->usage) result.cost = report->usage->cost_usd;
  // An empty result says nothing: the run's subtype has to.
  const bool has_result = report->result && !trim_white_space(*report->result).empty();
  const std::optional<std::string> refusal =
      report->is_error && has_result ? provider_refusal_text(*report->result) : std::nullopt;
  std::optional<std::string> error;
  // A finished run can still be an error. The refusal text is preferred, then the tool's own
  // result, and last a sentence made from the subtype.
  if (std::holds_alternative<RunFinished>(report->outcome)) {
    if (refusal) {
      error = refusal;
    } else if (report->is_error && has_result) {
      error = *report->result;
    } else if (report->is_error) {
      // The tool's own sentence says which limit ended the run.
      error = run_ended_with_error_text(report->subtype);
      // Errors "a" and "b" add " (a; b)" to the sentence; with none, no brackets are added.
      for (std::size_t i = 0; i < report->errors.size(); ++i)
        *error += (i == 0 ? " (" : "; ") + report->errors[i];
      if (!report->errors.empty()) *error += ")";
    }
  } else if (const auto* timed_out = std::get_if<RunTimedOut>(&report->outcome)) {
    error = "the run was stopped at its time limit after " + std::to_string(timed_out->secs) + " s";
    result.timed_out = true;
  } else if (const auto* run_failed = std::get_if<RunFailed>(&report->outcome)) {
    error = "the run failed: " + run_failed->text;
  }
  // Masking comes before scrubbing, so the secrets are looked for in the text as the tool gave it,
  // before scrub_error_text can change it.
  if (error) result.error = scrub_error_text(without_secrets(with_claude_code_age(std::move(*error))));
  // A refusal of the tool itself ("Not logged in") is no answer to keep or post.
  if (report->result && !report->api_error && !refusal) result.answer = without_secrets(*report->result);
  // Paths come from the tool's output and can contain a secret too.
  for (auto& file : result.files) file = without_secrets(std::move(file));
  return result;
}

}  // namespace nolvane::app
