#include "app/answering/work.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "app/agents/run_agent.h"
#include "app/agents/sessions.h"
#include "app/answering/delivery.h"
#include "app/answering/posting.h"
#include "app/answering/prepare.h"
#include "app/answering/run_notes.h"
#include "app/device.h"
#include "app/report_hook.h"
#include "app/settings_file.h"
#include "app/support/guards.h"
#include "app/support/readable_texts.h"
#include "core/agent/store_readers.h"
#include "core/agent/tested_paths.h"
#include "core/checks/answer_checks.h"
#include "core/ops/answer_work.h"
#include "core/records/ids.h"
#include "core/store/answered_requests.h"

namespace nolvane::app::answering {
namespace {

using core::answering::RequestAnswer;
using core::net::ClaimedRequest;
using core::net::ClaimOutcome;

void report_readable(SharedCore& core, std::string text) {
  {
    CoreLock lock = lock_app_state(core);
    text = readable_if_open(*lock, std::move(text), Wording::kNames);
  }
  hook::report_error(text);
}

// Unmarks the agent once, also when the cycle throws.
class RunningMark {
 public:
  RunningMark(SharedCore& core, std::string agent) : core_(core), agent_(std::move(agent)) {}
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  ~RunningMark() { release(); }
  void release() {
    if (held_) agents::unmark_agent_running(core_, agent_);
    held_ = false;
  }

 private:
  SharedCore& core_;
  std::string agent_;
  bool held_ = true;
};

struct ClaimStart {
  std::string claim_id;
  std::uint32_t secs = kMinClaimSecs;
};

// Steps 2 to 6 of a cycle under one lock: the claim id, the time limit, and
// whether a claim can be sent at all.
std::optional<ClaimStart> start_claim(SharedCore& core) {
  CoreLock lock = lock_app_state(core);
  // Agents whose client is out with the upkeep or a post still run here; a
  // claim id cleared for them would strand their claimed request.
  std::vector<std::string> agents = agents::agents_run_here(*lock);
  if (agents.empty()) {
    lock->claim_id.reset();
    return std::nullopt;
  }
  auto store = commands::store_of_state(*lock);
  if (!store) return std::nullopt;
  if (!lock->connection_up) return std::nullopt;
  ClaimStart start;
  start.claim_id = lock->claim_id.value_or("claim-" + core::records::new_agent_id());
  start.secs = claim_time_limit(**store, agents);
  lock->claim_id = start.claim_id;
  return start;
}

DraftStart draft_start(AppHandle& app, const PreparedAnswer& prepared) {
  DraftStart start;
  start.id = core::records::new_agent_id();
  start.agent = prepared.agent;
  start.room = prepared.room;
  start.reply_to = prepared.reply_to;
  if (!prepared.setup.model.empty()) start.model = prepared.setup.model;
  start.at = now_millis(app.state.clock());
  std::optional<std::string> failure;
  {
    CoreLock lock = lock_app_state(*app.state.core());
    auto identity = this_device_identity(*lock);
    if (identity) {
      start.computer = device_label(*identity);
    } else {
      failure = "this computer's name could not be read for the draft: " + identity.error();
    }
  }
  if (failure) report_readable(*app.state.core(), std::move(*failure));
  return start;
}

// The run's result; `timed_out` says that its failure is the time limit's.
AnswerRunResult run_prepared(AppHandle& app, const PreparedAnswer& prepared, bool& timed_out) {
  const std::filesystem::path runs = agent_runs_folder(app.state.profile());
  auto ran = run_claude_code_off_thread<AgentRunResult>(
      app.pools,
      [&]() {
        return run_agent(prepared.setup, runs, prepared.provider, prepared.key, prepared.orders,
                         prepared.prompt, prepared.tool_secrets);
      },
      kRunTaskFailed);
  if (!ran) return {true, std::move(ran.error())};
  timed_out = ran->timed_out;
  if (ran->error) return {true, std::move(*ran->error)};
  if (!ran->answer) return {true, "the run answered nothing"};
  return {false, std::move(*ran->answer)};
}

// Record the request before its run; a failure text when it may not run.
std::optional<std::string> record_request(AppHandle& app, std::string_view request) {
  CoreLock lock = lock_app_state(*app.state.core());
  auto store = commands::store_of_state(*lock);
  if (!store) return std::string("the connection is not ready");
  auto answered = core::store::is_request_answered(**store, request);
  if (!answered) return "the request record could not be read: " + answered.error().message();
  if (*answered) return std::string("already run");
  if (auto marked = core::store::mark_request_answered(**store, request, now_millis(app.state.clock()));
      !marked) {
    return "the request could not be recorded: " + marked.error().message();
  }
  return std::nullopt;
}

// What the owner is told of the run's end; the window hears of a change.
void tell_run_end(AppHandle& app, std::string_view agent, bool automatic,
                  const std::optional<RunFailure>& failure, std::optional<std::int64_t> ran_ms) {
  bool changed = false;
  {
    CoreLock lock = lock_app_state(*app.state.core());
    changed = note_run_ended(*lock, agent, automatic, failure, ran_ms);
  }
  if (changed) emit_event(app, "changed", json::Value());
}

enum class Next { cycle, end };

// One claimed request from its mark to its delivered outcome.
Next answer_claimed(AppHandle& app, ClaimedRequest claimed) {
  SharedCore& core = *app.state.core();
  // Marked before the preparation: a busy agent keeps its claim without
  // being prepared again and again while it runs.
  if (!agents::mark_agent_running(core, claimed.agent)) {
    CoreLock lock = lock_app_state(core);
    // Claim again once the run ends (its unmark sets the flag); unmarked
    // meanwhile, the flag is set already.
    if (lock->running_agents.contains(claimed.agent)) lock->work_waiting = false;
    return Next::end;
  }
  RunningMark mark(core, claimed.agent);
  note_run_claimed(*lock_app_state(core), claimed.agent);
  expected<PreparedAnswer, std::string> prepared = unexpected(std::string());
  // The setup's folders and skills are resolved with the lock free (a stalled
  // disk would hold every command); a setup changed meanwhile is resolved again.
  core::agent::PathTargets targets;
  for (;;) {
    core::agent::AgentSetup setup;
    {
      CoreLock lock = lock_app_state(core);
      auto store = commands::store_of_state(*lock);
      if (!store) return Next::end;
      auto read = core::agent::read_agent_setup(**store, claimed.agent);
      if (read && !core::agent::targets_are_of(targets, *read)) {
        setup = std::move(*read);
      } else {
        // A setup that does not read fails in the preparation with its text.
        prepared = prepare_answer_from_store(**store, claimed.request, claimed.agent, claimed.body, targets);
        break;
      }
    }
    targets = core::agent::path_targets(setup);
  }
  // The key store may wait for the person (an unlock prompt): never under the lock.
  if (prepared) {
    if (auto loaded = load_answer_key(provider_secrets(app), *prepared); !loaded)
      prepared = unexpected(std::move(loaded.error()));
  }
  // An agent asked by no one, as on every new message, has only its owner's
  // screens to tell that it did not answer.
  const bool automatic = claimed.body.start != "click";
  if (!prepared) {
    mark.release();
    tell_run_end(app, claimed.agent, automatic, RunFailure::refused(prepared.error()), std::nullopt);
    deliver_agent_answers(app, claimed.request, RequestAnswer::failed(prepared.error()));
    return Next::cycle;
  }
  if (std::optional<std::string> refused = record_request(app, claimed.request)) {
    mark.release();
    deliver_agent_answers(app, claimed.request, RequestAnswer::failed(*refused));
    return Next::cycle;
  }
  const std::int64_t started = now_millis(app.state.clock());
  if (automatic && note_automatic_run_started(*lock_app_state(core), claimed.agent, prepared->room, started,
                                              prepared->setup.limits.secs)) {
    emit_event(app, "changed", json::Value());
  }
  bool timed_out = false;
  const AnswerRunResult result = run_prepared(app, *prepared, timed_out);
  const std::int64_t ran_ms = now_millis(app.state.clock()) - started;
  std::vector<core::checks::AnswerWarning> warnings;
  if (!result.failed) {
    warnings = core::checks::check_answer_text(result.text,
                                               prepared->never_mention ? &*prepared->never_mention : nullptr);
  }
  AnswerOutcome outcome = answer_draft_from_run(draft_start(app, *prepared), result, prepared->mode, warnings,
                                                prepared->suspicious);
  RequestAnswer answer =
      post_or_keep_answer(app, std::move(outcome), prepared->agent, prepared->name, prepared->room);
  mark.release();
  std::optional<RunFailure> failure;
  if (const auto* failed = std::get_if<RequestAnswer::Failed>(&answer.value)) {
    if (!result.failed) {
      failure = RunFailure::post_failed(failed->text);
    } else if (timed_out) {
      failure = RunFailure::time_limit(failed->text);
    } else {
      failure = RunFailure::tool_failed(failed->text);
    }
  }
  tell_run_end(app, claimed.agent, automatic, failure, ran_ms);
  deliver_agent_answers(app, claimed.request, answer);
  lock_app_state(core)->work_waiting = true;
  return Next::cycle;
}

}  // namespace

std::uint32_t claim_time_limit(const core::store::Store& store, const std::vector<std::string>& agents) {
  std::uint64_t secs = kMinClaimSecs;
  for (const std::string& agent : agents) {
    auto setup = core::agent::read_agent_setup(store, agent);
    if (setup) secs = std::max(secs, setup->limits.secs);
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(secs, kMinClaimSecs, kMaxClaimSecs));
}

void agent_work(AppHandle& app) {
  SharedCore& core = *app.state.core();
  while (!app.pools.stopping()) {
    deliver_waiting_answers(app);
    std::optional<ClaimStart> start = start_claim(core);
    if (!start) return;
    auto claimed = with_lent_device(app, [&](core::net::RelayClient& client) {
      return core::net::claim_work(client, start->claim_id, start->secs);
    });
    if (!claimed) return;
    if (!*claimed) {
      report_readable(core, "the relay could not be asked for agent work: " + claimed->error().to_string());
      return;
    }
    ClaimOutcome outcome = std::move(**claimed);
    if (std::holds_alternative<core::net::NoWork>(outcome)) {
      CoreLock lock = lock_app_state(core);
      lock->claim_id.reset();
      lock->work_waiting = false;
      return;
    }
    if (auto* unusable = std::get_if<core::net::UnusableClaim>(&outcome)) {
      // Answered rather than left claimed: the relay would hand it back on
      // every claim until the claim expires.
      deliver_agent_answers(app, unusable->request, RequestAnswer::failed(unusable->text));
      continue;
    }
    if (answer_claimed(app, std::move(std::get<ClaimedRequest>(outcome))) == Next::end) return;
  }
}

}  // namespace nolvane::app::answering
