/*
 * Runs an agent's stored setup once and records a pass in the store. The setup and provider are
 * copied out under the state lock, the secrets are loaded and the run is made without it, and
 * record_pass locks again to write. Since the setup can be saved anew in between, its fingerprint
 * is taken before the run and compared before the write. The agent's running mark spans all of
 * this.
 */
#include "app/commands/test_command.h"

#include <map>
#include <utility>

#include "app/agents/run_agent.h"
#include "app/agents/sessions.h"
#include "app/answering/run_notes.h"
#include "app/commands/provider_commands.h"
#include "app/rows/json_writer.h"
#include "app/settings_file.h"
#include "app/store_key.h"
#include "app/support/guards.h"
#include "core/agent/store_readers.h"
#include "core/agent/tested_paths.h"
#include "core/net/store_adapter.h"
#include "core/store/settings.h"
#include "proto/identity.h"

namespace nolvane::app::agents {
namespace {

using commands::command_failure;
using core::agent::AgentSetup;
using core::agent::ProviderInfo;

// Held by value, so the run needs neither the lock nor the store. Both provider and key stay empty
// when the setup names no provider.
struct TestInput {
  AgentSetup setup;
  std::optional<ProviderInfo> provider;
  std::optional<core::login::SecretText> key;
  std::map<std::string, core::login::SecretText> tool_secrets;
};

expected<TestInput, std::string> read_stored_input(AppHandle& app, const std::string& id) {
  CoreLock lock = lock_app_state(*app.state.core());
  NV_TRY(core::store::Store * store, commands::store_of_state(*lock));
  auto setup = core::agent::read_agent_setup(*store, id);
  if (!setup) return unexpected(std::move(setup.error().text));
  auto providers = core::agent::read_providers(*store);
  if (!providers) return unexpected(std::move(providers.error().text));
  // The tool secrets start as an empty map; read_input fills them after this function has released
  // the lock.
  TestInput input{std::move(*setup), std::nullopt, std::nullopt};
  // A setup with an empty provider id is allowed and skips the search. An id that is not in the
  // list is an error, so the run never starts with a named provider missing.
  if (!input.setup.provider.empty()) {
    for (const ProviderInfo& listed : *providers) {
      if (listed.id == input.setup.provider) {
        input.provider = listed;
        break;
      }
    }
    if (!input.provider)
      return unexpected(std::string("the provider this agent was set up with is gone from this computer"));
  }
  return input;
}

expected<TestInput, std::string> read_input(AppHandle& app, const std::string& id) {
  NV_TRY(TestInput input, read_stored_input(app, id));
  // The key store may wait for the person (an unlock prompt): never under the lock.
  if (input.provider) {
    NV_TRY(input.key, load_provider_key(provider_secrets(app), input.provider->id));
  }
  NV_TRY(input.tool_secrets, load_tool_secrets(provider_secrets(app), input.setup));
  return input;
}

// The pass, when the stored setup is still the tested one; else the result
// that says the setup changed.
expected<rows::TestResult, std::string> record_pass(AppHandle& app, const std::string& id,
                                                    const std::string& tested,
                                                    const core::agent::PathTargets& targets,
                                                    rows::TestResult result) {
  CoreLock lock = lock_app_state(*app.state.core());
  auto store = commands::store_of_state(*lock);
  if (!store) return result;  // closed or lent: the pass is not recorded
  auto setup = core::agent::read_agent_setup(**store, id);
  if (!setup) return unexpected(std::move(setup.error().text));
  // Compares the setup as stored now with the one the run used. If, say, its time limit was saved
  // as 60 seconds during the run, the fingerprints differ and the pass is not written.
  if (!setup_matches_fingerprint(*setup, tested)) {
    rows::TestResult changed;
    // Only the duration is carried over; the answer is dropped, because it belongs to a setup that
    // is no longer stored.
    changed.secs = result.secs;
    changed.error = "the setup changed during the Test; test again";
    return changed;
  }
  // The copy written back is the one read under this same lock, so the comparison and the write
  // concern the same setup.
  setup->test_passed = tested;
  std::string text;
  core::agent::append_json(text, *setup);
  auto value = json::parse(text);
  if (!value) return unexpected("the Test's pass could not be saved: " + value.error());
  if (auto saved =
          core::store::put_local_setting(**store, std::string(core::agent::kAgentSetupPrefix) + id, *value);
      !saved) {
    return unexpected("the Test's pass could not be saved: " + saved.error().message());
  }
  NV_TRY_VOID(core::agent::save_tested_paths(**store, id, targets));
  // A passed Test is a run that succeeded: a failure told of the agent's
  // own runs no longer holds.
  const bool told = answering::note_run_ended(*lock, id, false, std::nullopt, std::nullopt);
  // Released before the event goes out, so emit_event does not run under the state lock.
  lock.unlock();
  if (told) emit_event(app, "changed", json::Value());
  return result;
}

expected<rows::TestResult, std::string> run_test(AppHandle& app, const std::string& id) {
  NV_TRY(TestInput input, read_input(app, id));
  // Taken from the very copy that is handed to run_agent, not from a later read of the store.
  const std::string tested = core::agent::agent_setup_fingerprint(input.setup);
  // Where the folders and skills lead as the run starts, kept with its pass.
  const core::agent::PathTargets targets = core::agent::path_targets(input.setup);
  const std::string prompt(input.setup.folders.empty() ? kNoFolderPrompt : kFolderPrompt);
  const std::filesystem::path runs = agent_runs_folder(app.state.profile());
  auto ran = run_claude_code_off_thread<AgentRunResult>(
      app.pools,
      [&]() {
        return run_agent(input.setup, runs, input.provider, input.key, {}, prompt, input.tool_secrets);
      },
      kTestTaskFailed);
  if (!ran) return unexpected(std::move(ran.error()));
  rows::TestResult result = test_result_from(*ran);
  // A run that ended in an error is still a reply, with its error field set, and nothing is
  // recorded. Only a task that gave no run result fails the command above.
  if (result.error) return result;
  return record_pass(app, id, tested, targets, std::move(result));
}

}  // namespace

CommandResult test_agent_body(AppHandle& app, const CommandArgs& args) {
  const std::string& id = args.string("id");
  if (!proto::is_agent_id(id)) return command_failure(kNoSuchAgent);
  SharedCore& core = *app.state.core();
  // Returns without unmarking on refusal: the mark belongs to the run already going on, and
  // clearing it would let a third one start beside that run.
  if (!mark_agent_running(core, id))
    return command_failure("this agent is already running; try again in a moment");
  // The lambda gathers every return of run_test in one place, so a single unmark below serves them
  // all; an exception clears the mark here before it travels on.
  expected<rows::TestResult, std::string> outcome = [&]() -> expected<rows::TestResult, std::string> {
    try {
      return run_test(app, id);
    } catch (...) {
      unmark_agent_running(core, id);
      throw;
    }
  }();
  unmark_agent_running(core, id);
  if (!outcome) return command_failure(outcome.error());
  // Also sent when the run failed or the setup changed. After a pass, record_pass may already have
  // sent one of its own.
  emit_event(app, "changed", json::Value());
  return Reply::written(rows::to_json(*outcome));
}

}  // namespace nolvane::app::agents
