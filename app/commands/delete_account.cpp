/*
 * Deletes the account on the relay and returns this computer to its first start, or does only the
 * local half when the relay has already removed the device. A deletion checks the guards, logs in
 * through the browser without the lock, then locks again, connects, repeats the guards and matches
 * the login to this device's identity. Only then are the rooms left and the account deleted, with
 * the local clean-up last. Both commands share the guards and the clean-up, and work on the core
 * state under its lock.
 */
#include "app/commands/delete_account.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/agents/sessions.h"
#include "app/checks/account_checks.h"
#include "app/checks/key_change_texts.h"
#include "app/commands/account_commands.h"
#include "app/commands/account_jobs.h"
#include "app/commands/role_edits.h"
#include "app/errors/error_path.h"
#include "app/errors/readable.h"
#include "app/local_data.h"
#include "app/own_identity.h"
#include "app/rows/account_rows.h"
#include "app/rows/json_writer.h"
#include "app/settings_file.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "app/support/relay_failure.h"
#include "core/login/provider_login.h"
#include "core/net/account_delete.h"
#include "core/net/store_adapter.h"
#include "core/sync/leave_for_deletion.h"

namespace nolvane::app::commands {

namespace {

using Failure = unexpected<std::string>;

// Read before the login and again after it: a job that started while the
// browser was open must not lose its store under the deletion.
expected<void, std::string> deletion_guards(const CoreState& state, bool need_store = true) {
  // The first match decides the refusal: with a job and a backup both running, the person is told
  // about the job.
  if (state.account_job_running) return unexpected(std::string(kStartOverJobRefusal));
  if (state.approving_new_device) return unexpected(std::string(kApprovingRefusal));
  if (state.backup_running) return unexpected(std::string(kBackupRunning));
  if (!state.running_agents.empty()) return unexpected(std::string(kAgentAnsweringNoDeletion));
  if (!state.agents_in_upkeep.empty()) return unexpected(std::string(kAgentSyncing));
  // Tested last, and skipped when an unfinished clear is being completed, since that may have left
  // no device store open.
  if (need_store && !state.device) return unexpected(store_error_text(state));
  return {};
}

// The login must be this account's: the person of this device's identity,
// byte for byte.
expected<void, std::string> check_same_account(CoreState& state, const core::login::LoginOutcome& outcome) {
  NV_TRY(core::store::Store * store, store_of_state(state));
  NV_TRY(const std::optional<std::string> identity, stored_own_identity(*store));
  if (!identity) return unexpected(std::string("this computer is not signed in"));
  // A login that ended in something other than a session gives null here and is refused with the
  // same text as another account's.
  const auto* session = std::get_if<core::login::Session>(&outcome);
  if (!session || session->person != identity_account_end(*identity)) {
    return unexpected(std::string(kAnotherAccountsLogin));
  }
  return {};
}

// Pairs each skipped room's name with its reason, in the order given. One name that cannot be read
// fails the whole result.
expected<rows::DeleteAccountResult, std::string> named_skipped_rooms(
    const core::store::Store& store, const std::vector<std::pair<std::string, std::string>>& skipped) {
  rows::DeleteAccountResult result;
  for (const auto& [room, reason] : skipped) {
    NV_TRY(std::string name, checks::room_name_or_unnamed(store, room));
    result.skipped.push_back(rows::SkippedRoom{std::move(name), reason});
  }
  return result;
}

// The account is gone on the relay: this computer goes back to its first
// start. Each step runs whatever the one before it met.
expected<void, std::string> clean_up(const AppState& app, CoreState& state, const std::string& server,
                                     std::string_view failed_prefix = kDataNotRemovedPrefix) {
  // The client is let go before the local copy is cleared, and the agents' state goes with it.
  replace_device_client(state, std::nullopt);
  state.agent_clients.clear();
  state.agents_with_session.clear();
  state.agent_sweeps.clear();
  state.agent_backoff.clear();
  state.agent_errors.clear();
  state.agent_run_notes.clear();
  expected<void, std::string> removed = clear_local_copy(app.profile());
  // The restore mark is reset only once the copy is gone, and a failure to reset it counts as a
  // failed removal below.
  if (removed) removed = set_restore_unfinished(app.profile(), false);
  // Reopened even after a failed removal, so the state is not left without a device merely because
  // the clearing failed.
  reopen_device_store(app, state, server);
  state.connection_up = false;
  state.device_published = false;
  // After a failed removal the waiting signup, login and link message stay as they were.
  if (removed) {
    state.waiting_signup.reset();
    state.waiting_login.reset();
    state.link_message.reset();
  }
  // The removal error comes first; a store that did not reopen is reported only when the removal
  // worked.
  if (!removed) return unexpected(std::string(failed_prefix) + removed.error());
  if (!state.device) return unexpected(std::string(failed_prefix) + store_error_text(state));
  return {};
}

expected<rows::DeleteAccountResult, std::string> delete_account(AppHandle& app, const std::string& provider) {
  if (auto known = checks::login_provider_url(provider); !known) return Failure(ui_error(known.error()));
  SharedCore& core = *app.state.core();
  // Copied out under the lock, because the login below and the clean-up at the end both need it
  // outside this block.
  std::string server;
  {
    CoreLock lock = lock_app_state(core);
    if (auto guarded = deletion_guards(*lock); !guarded) return Failure(ui_error(guarded.error()));
    server = lock->server;
  }

  auto outcome = browser_login(app, server, provider);

  CoreLock lock = lock_app_state(core);
  if (!outcome) return Failure(ui_error(readable_if_open(*lock, outcome.error(), Wording::kNames)));
  // Connected first: the connect may let the lock go.
  if (auto connected = connect_this_device(lock); !connected) return Failure(ui_error(connected.error()));
  CoreState& state = *lock;
  // The connect may have let the lock go, so the guards are read after it; nothing between here
  // and the claims releases the lock explicitly.
  if (auto guarded = deletion_guards(state); !guarded) return Failure(ui_error(guarded.error()));
  if (auto same = check_same_account(state, *outcome); !same) return Failure(ui_error(same.error()));
  // Safe to take without a test: check_same_account has already refused every outcome that is not
  // a session.
  const core::login::Session& session = std::get<core::login::Session>(*outcome);

  // The agents' clients are kept from the upkeep and the answering while the
  // relay's answers are waited for with the lock let go.
  agents::AgentClaim claims(lock);
  for (const auto& [id, agent] : state.agent_clients) (void)claims.add(id);
  // The result has two layers: the outer error comes from the lending itself, the inner one from
  // the steps in the lambda.
  auto deleted = over_lent_client(
      lock, [&](core::net::RelayClient& client) -> expected<rows::DeleteAccountResult, LentFailure> {
        // Rooms are left before the account goes, while the client can still act for it. Those
        // that could not be left come back as skipped, with reasons.
        auto skipped = core::net::leave_rooms_for_deletion(
            client, [](const std::string& next_owner) { return owner_edit(next_owner); });
        if (!skipped) return unexpected(LentFailure{skipped.error().to_string(), skipped.error()});
        auto store = core::net::store_of(client, "deleting the account");
        if (!store) return unexpected(LentFailure{store.error().to_string(), std::nullopt});
        // The names are read now because the clean-up clears the local store; if one fails, the
        // relay is not asked to delete the account.
        auto result = named_skipped_rooms(**store, *skipped);
        if (!result) return unexpected(LentFailure{std::move(result.error()), std::nullopt});
        if (auto gone = core::net::delete_account_on_relay(client, session.session.reveal()); !gone) {
          return unexpected(
              LentFailure{std::string(kNotDeletedPrefix) + gone.error().to_string(), gone.error()});
        }
        return std::move(*result);
      });
  // Released before the clean-up, which empties the agent clients these claims were made for.
  claims.release();
  if (!deleted) return Failure(ui_error(deleted.error()));
  if (!*deleted)
    return Failure(ui_error(lent_failure_text(state, std::move(deleted->error()), Wording::kNames)));
  auto& result = *deleted;

  // Reached only once the relay has deleted the account, so an error from here on concerns this
  // computer's data alone.
  auto cleaned = clean_up(app.state, state, server);
  // Unlocked before the event goes out, so whatever handles it can take the lock. The event is
  // sent even if the clean-up failed, as the state has changed by then.
  lock.unlock();
  emit_event(app, "changed", json::Value(nullptr));
  if (!cleaned) return Failure(ui_error(cleaned.error()));
  return std::move(*result);
}

}  // namespace

// Holds one lock from the guards to the end of the clean-up, as there is no login to wait for.
CommandResult clear_this_computer_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_app_state(*app.state.core());
  // A clear cut short finishes whatever it left, an unopened store too.
  auto unfinished = clear_unfinished_read(app.state.profile());
  if (!unfinished) return command_failure(std::string(kNotClearedPrefix) + unfinished.error());
  if (auto guarded = deletion_guards(*lock, !*unfinished); !guarded) return command_failure(guarded.error());
  // Only a computer the relay refused as removed loses its copy this way.
  if (!lock->device_removed && !*unfinished) return command_failure(std::string(kStillLinked));
  const std::string server = lock->server;
  // The same clean-up as after a deletion, with a prefix that speaks of clearing.
  auto cleaned = clean_up(app.state, *lock, server, kNotClearedPrefix);
  lock.unlock();
  emit_event(app, "changed", json::Value(nullptr));
  if (!cleaned) return command_failure(cleaned.error());
  return json::Value(nullptr);
}

// Errors have already been through ui_error in delete_account, so they are passed on unchanged.
CommandResult delete_account_body(AppHandle& app, const CommandArgs& args) {
  auto done = delete_account(app, args.string("provider"));
  if (!done) return unexpected(std::move(done.error()));
  return Reply::written(rows::to_json(*done));
}

}  // namespace nolvane::app::commands
