#include "app/commands/link_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app/checks/account_checks.h"
#include "app/errors/error_path.h"
#include "app/errors/scrub.h"
#include "app/loop/exchange_common.h"
#include "app/rows/account_rows.h"
#include "app/rows/json_writer.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "app/support/relay_failure.h"
#include "core/link/code.h"
#include "core/link/conversation.h"
#include "core/net/http.h"
#include "core/net/own_identity.h"
#include "core/ops/approve_device.h"
#include "core/ops/hello_wait.h"
#include "core/ops/pairing.h"

namespace nolvane::app::commands {
namespace {

using core::net::NetError;
using core::net::OpenPairing;
using core::net::RelayClient;

bool is_wrong_code(const NetError& error) {
  const core::net::LinkError* link = error.link_error();
  return link != nullptr && link->kind() == core::net::LinkError::Kind::WrongCodeOrTampered;
}

// An operation's failure: the command's prefix, the connection flag, names.
CommandResult failed(CoreState& state, std::string_view prefix, const NetError& error) {
  return command_failure(
      relay_failure_text(state, error, fmt::format("{}{}", prefix, error.to_string()), Wording::kNames));
}

void emit_link(AppHandle& app, const rows::LinkWaitEvent& event) {
  app.platform.events.emit("link", rows::to_json(event));
}
void emit_link_error(AppHandle& app, std::string_view text) {
  emit_link(app, rows::LinkWaitEvent{std::nullopt, scrub_error_text(text), false});
}

// A show is refused while an approval runs or a wait has the code shown.
expected<void, std::string> show_refusal(const CoreState& state) {
  if (state.approving_new_device) return unexpected(std::string(kApprovingRefusal));
  if (state.awaiting_new_device) return unexpected(std::string(kAlreadyWaitingShow));
  return {};
}

// The guards both shows pass, in order; the client to open the pairing with.
expected<RelayClient*, std::string> show_guards(CoreLock& lock) {
  NV_TRY_VOID(show_refusal(*lock));
  NV_TRY_VOID(connect_this_device(lock));
  // The connect may have let the lock go.
  NV_TRY_VOID(show_refusal(*lock));
  return store_or_busy_error(*lock);
}

// Opens the pairing over the lent client, with the lock let go while the
// relay answers; the show's guards hold again before it is kept.
expected<OpenPairing, std::string> open_pairing_lent(CoreLock& lock, std::string_view prefix,
                                                     std::string pairing, core::link::LinkPassword password) {
  auto opened = over_lent_client(lock, [&](RelayClient& client) {
    return core::net::pair_open(client, std::move(pairing), std::move(password));
  });
  if (!opened) return unexpected(std::move(opened.error()));
  if (!*opened) {
    return unexpected(relay_failure_text(
        *lock, opened->error(), fmt::format("{}{}", prefix, opened->error().to_string()), Wording::kNames));
  }
  // The pairing just opened is dropped then; the relay forgets it with its attempt.
  NV_TRY_VOID(show_refusal(*lock));
  return std::move(**opened);
}

// A turn of the state's lock once neither a backup nor other long work has
// the store, pausing between looks; none when the program is ending.
std::optional<CoreLock> lock_with_store(AppHandle& app, LinkPause& pause) {
  while (true) {
    CoreLock lock = lock_app_state(*app.state.core());
    if (!lock->backup_running && !lock->busy) return lock;
    lock.unlock();
    if (!pause.pause(kSkippedTurnPause)) return std::nullopt;
  }
}

// Clears approving_new_device however the approval ends.
class ApprovingFlag {
 public:
  explicit ApprovingFlag(SharedCore& core) : core_(core) {}
  ApprovingFlag(const ApprovingFlag&) = delete;
  ApprovingFlag& operator=(const ApprovingFlag&) = delete;
  ~ApprovingFlag() { lock_app_state(core_)->approving_new_device = false; }

 private:
  SharedCore& core_;
};

constexpr std::string_view kApproveFailed = "the new device could not be linked: ";

// One step of the approval: its relay work over this device's client lent
// out, with the lock let go while the relay answers; a failure is worded
// under the lock. A client lent elsewhere, or a backup, is waited for first.
template <class Work>
CommandResult approval_step(AppHandle& app, LinkPause& pause, Work work) {
  CommandResult result = [&]() -> CommandResult {
    auto lock = lock_with_store(app, pause);
    if (!lock) return command_failure(kQuitting);
    if (!(*lock)->device) return command_failure(store_error_text(**lock));
    auto done = over_lent_client(*lock, work);
    if (!done) return command_failure(done.error());
    if (!*done) return failed(**lock, kApproveFailed, done->error());
    // A command that waited for the client goes before the next step.
    detail::let_lent_waiters_in(*lock);
    return json::Value(nullptr);
  }();
  return result;
}

// Ends the pairing on the relay with the state free while its answer comes,
// so that no command waits a round trip for it and none meets "busy": the
// frame goes under the lock, which is then taken only for short looks at the
// answer. Takes the lock held and gives it back held. A client replaced or
// lent out meanwhile is no longer looked at: the answer only confirms.
expected<void, NetError> end_pairing_unlocked(AppHandle& app, CoreLock& lock, LinkPause& pause,
                                              std::string_view pairing, std::string_view attempt) {
  if (!lock->device) return {};
  NV_TRY(const std::uint64_t id, core::net::send_pair_end(*lock->device, pairing, attempt));
  const detail::ClientMark mark = detail::mark_of(*lock->device);
  for (;;) {
    lock.unlock();
    const bool going_on = pause.pause(kAnswerLook);
    lock = lock_app_state(*app.state.core());
    if (!lock->device || detail::mark_of(*lock->device) != mark) return {};
    if (!going_on) {
      lock->device->forget_parked(id);
      return {};
    }
    NV_TRY(const std::optional<core::net::Answer> answer, lock->device->parked_answer(id));
    if (answer) return core::net::pair_end_answer(*answer);
  }
}

// Takes the open pairing away and ends it on the relay when this device's
// client is at hand; without a client there is no connection, and the relay
// ends the attempt of an opener that went away.
expected<void, NetError> end_open_pairing(AppHandle& app, CoreLock& lock, LinkPause& pause) {
  lock->awaiting_new_device = false;
  std::optional<OpenPairing> pairing = std::move(lock->open_pairing);
  lock->open_pairing.reset();
  if (!pairing) return {};
  return end_pairing_unlocked(app, lock, pause, pairing->pairing, pairing->attempt);
}

// A backup has the client: the pairing is ended on the relay once it is back,
// so that refused waits do not pile up open attempts there.
void end_pairing_after_backup(AppHandle& app, CoreState& state) {
  std::optional<OpenPairing> pairing = std::move(state.open_pairing);
  state.open_pairing.reset();
  state.awaiting_new_device = false;
  if (!pairing) return;
  AppHandle* handle = &app;
  app.pools.spawn([handle, id = pairing->pairing, attempt = pairing->attempt] {
    PoolLinkPause pause(handle->pools);
    auto lock = lock_with_store(*handle, pause);
    if (lock) (void)end_pairing_unlocked(*handle, *lock, pause, id, attempt);
  });
}

}  // namespace

std::string link_code_error_text(const NetError& error) {
  if (is_wrong_code(error)) return "the code was wrong or already used; show a new code and try again";
  return "linking failed: " + error.to_string();
}

std::string link_code_wrong_text(const NetError& error) {
  if (is_wrong_code(error)) return "the code was wrong; get a new one on your other device";
  return "linking failed: " + error.to_string();
}

CommandResult link_show_code_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_app_state(*app.state.core());
  auto client = show_guards(lock);
  if (!client) return command_failure(client.error());
  std::string code = core::link::make_link_code();
  auto opened = open_pairing_lent(lock, "a link code could not be shown: ", "code",
                                  core::link::LinkPassword::code(code));
  if (!opened) return command_failure(opened.error());
  lock->open_pairing = std::move(*opened);
  return json::Value(std::move(code));
}

CommandResult link_show_qr_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_app_state(*app.state.core());
  auto client = show_guards(lock);
  if (!client) return command_failure(client.error());
  constexpr std::string_view kPrefix = "a QR link code could not be shown: ";
  auto person = core::net::own_person(**client);
  if (!person) return failed(*lock, kPrefix, person.error());
  const core::link::QrLinkSecret secret = core::link::make_qr_link_secret(*person);
  auto opened = open_pairing_lent(lock, kPrefix, core::link::qr_pairing_text(secret),
                                  core::link::LinkPassword::qr(secret.password.view()));
  if (!opened) return command_failure(opened.error());
  auto svg = checks::link_qr_svg(core::link::qr_link_text(secret));
  // The pairing just opened is dropped; the relay forgets it with its attempt.
  if (!svg) return command_failure(svg.error());
  lock->open_pairing = std::move(*opened);
  lock.unlock();
  return Reply::written(
      rows::to_json(rows::LinkQr{std::move(*svg), static_cast<std::uint64_t>(kLinkWait.count())}));
}

CommandResult link_wait_body(AppHandle& app, const CommandArgs&) {
  {
    CoreLock lock = lock_app_state(*app.state.core());
    CoreState& state = *lock;
    // These two leave the pairing to the approval or the wait that has it.
    if (state.approving_new_device) return command_failure(kApprovingRefusal);
    if (!state.open_pairing) return command_failure(kNoCodeOpen);
    if (state.awaiting_new_device) return command_failure(kAlreadyWaiting);
    // The panel goes back to idle on these: the code shown is ended with them.
    if (state.backup_running) {
      end_pairing_after_backup(app, state);
      return command_failure(kBackupRunning);
    }
    if (!state.device) {
      PoolLinkPause pause(app.pools);
      (void)end_open_pairing(app, lock, pause);
      return command_failure(store_error_text(state));
    }
    state.awaiting_new_device = true;
  }
  AppHandle* handle = &app;
  const auto deadline = app.state.clock().steady_now() + kLinkWait;
  app.pools.spawn([handle, deadline] {
    PoolLinkPause pause(handle->pools);
    wait_for_new_device(*handle, pause, deadline);
  });
  return json::Value(nullptr);
}

void wait_for_new_device(AppHandle& app, LinkPause& pause,
                         std::optional<std::chrono::steady_clock::time_point> until) {
  const Clock& clock = app.state.clock();
  const auto deadline = until.value_or(clock.steady_now() + kLinkWait);
  SharedCore& core = *app.state.core();
  while (true) {
    const auto left = std::max(deadline - clock.steady_now(), std::chrono::steady_clock::duration::zero());
    if (left == std::chrono::steady_clock::duration::zero()) break;
    CoreLock lock = lock_app_state(core);
    CoreState& state = *lock;
    if (!state.awaiting_new_device) return;
    if (app.pools.stopping()) {
      state.awaiting_new_device = false;
      return;
    }
    const auto budget = std::min<std::chrono::steady_clock::duration>(left, kLinkTurn);
    // The store is away for a while: this turn listens to nothing.
    if (state.backup_running || state.busy) {
      lock.unlock();
      if (!pause.pause(kSkippedTurnPause)) return;
      continue;
    }
    if (!state.open_pairing) {
      state.awaiting_new_device = false;
      lock.unlock();
      emit_link(app, rows::LinkWaitEvent{std::nullopt, std::nullopt, true});
      return;
    }
    std::string error;
    if (!state.device) {
      error = store_error_text(state);
    } else {
      auto outcome = core::net::await_new_device_hello(*state.device, *state.open_pairing, budget);
      if (outcome && !*outcome) continue;
      if (outcome) {
        state.awaiting_new_device = false;
        // The hello's checks made sure the identity has a device part.
        const std::string& identity = (*outcome)->identity;
        rows::LinkCandidate candidate{(*outcome)->name, identity.substr(identity.find('/') + 1)};
        lock.unlock();
        emit_link(app, rows::LinkWaitEvent{std::move(candidate), std::nullopt, false});
        return;
      }
      error =
          relay_failure_text(state, outcome.error(), link_code_error_text(outcome.error()), Wording::kNames);
    }
    state.awaiting_new_device = false;
    state.open_pairing.reset();
    lock.unlock();
    emit_link_error(app, error);
    return;
  }
  CoreLock lock = lock_app_state(core);
  (void)end_open_pairing(app, lock, pause);
  lock.unlock();
  emit_link_error(app, kNoDeviceJoined);
}

CommandResult link_cancel_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_app_state(*app.state.core());
  if (lock->approving_new_device) return command_failure(kApprovingRefusal);
  PoolLinkPause pause(app.pools);
  if (auto ended = end_open_pairing(app, lock, pause); !ended)
    return failed(*lock, "the pairing could not be ended: ", ended.error());
  return json::Value(nullptr);
}

CommandResult link_decline_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_app_state(*app.state.core());
  if (lock->approving_new_device) return command_failure(kApprovingRefusal);
  // Connected first: the connect may let the lock go.
  if (auto connected = connect_this_device(lock); !connected) return command_failure(connected.error());
  CoreState& state = *lock;
  if (state.approving_new_device) return command_failure(kApprovingRefusal);
  state.awaiting_new_device = false;
  std::optional<OpenPairing> pairing = std::move(state.open_pairing);
  state.open_pairing.reset();
  if (!pairing) return command_failure(kNothingToDecline);
  if (auto client = store_or_busy_error(state); !client) return command_failure(client.error());
  constexpr std::string_view kPrefix = "the link could not be declined: ";
  if (!pairing->channel) {
    return failed(state, kPrefix, NetError::message("call link_wait before link_decline"));
  }
  auto declined = over_lent_client(lock, [&](RelayClient& client) -> expected<void, NetError> {
    NV_TRY_VOID(core::net::send_sealed_to_pairing(client, pairing->pairing, pairing->attempt,
                                                  *pairing->channel,
                                                  core::link::refusal_message("the person declined")));
    return core::net::pair_end(client, pairing->pairing, pairing->attempt);
  });
  if (!declined) return command_failure(declined.error());
  if (!*declined) return failed(*lock, kPrefix, declined->error());
  return json::Value(nullptr);
}

CommandResult link_approve_body(AppHandle& app, const CommandArgs&) {
  PoolLinkPause pause(app.pools);
  return approve_new_device_command(app, pause);
}

CommandResult approve_new_device_command(AppHandle& app, LinkPause& pause) {
  SharedCore& core = *app.state.core();
  std::optional<OpenPairing> pairing;
  // Before the lock: the flag is cleared once the lock is let go.
  std::optional<ApprovingFlag> flag;
  {
    CoreLock lock = lock_app_state(core);
    if (lock->approving_new_device) return command_failure(kApprovingRefusal);
    // Connected first: the connect may let the lock go.
    if (auto connected = connect_this_device(lock); !connected) return command_failure(connected.error());
    CoreState& state = *lock;
    if (state.approving_new_device) return command_failure(kApprovingRefusal);
    state.awaiting_new_device = false;
    pairing = std::move(state.open_pairing);
    state.open_pairing.reset();
    if (!pairing) return command_failure(kNothingToApprove);
    if (auto client = store_or_busy_error(state); !client) return command_failure(client.error());
    // Set before the lock is let go for the first sends.
    state.approving_new_device = true;
    flag.emplace(core);
    // Approving, the publication and the account go out in this one lending.
    auto begun = over_lent_client(
        lock, [&](RelayClient& client) { return core::net::begin_approval(client, *pairing); });
    if (!begun) return command_failure(begun.error());
    if (!*begun) return failed(state, kApproveFailed, begun->error());
  }

  // The ready wait, one short turn at a time; a pair notice a sync pass
  // meets between turns stays queued for the next one.
  while (true) {
    bool ready = false;
    CommandResult turn = approval_step(app, pause, [&](RelayClient& client) -> expected<void, NetError> {
      NV_TRY(ready, core::net::await_ready(client, *pairing, kLinkTurn));
      return {};
    });
    if (!turn) return turn;
    if (ready) break;
  }
  while (true) {
    bool more = false;
    CommandResult added = approval_step(app, pause, [&](RelayClient& client) -> expected<void, NetError> {
      NV_TRY(more, core::net::add_to_next_room(client, *pairing));
      return {};
    });
    if (!added) return added;
    if (!more) break;
  }
  std::optional<core::net::HistoryUpload> upload;
  core::net::TransferLimits limits;
  CommandResult sealed = approval_step(app, pause, [&](RelayClient& client) -> expected<void, NetError> {
    NV_TRY(auto started, core::net::start_history_upload(client, *pairing));
    if (started) upload.emplace(std::move(*started));
    limits = client.transfer_limits();
    return {};
  });
  if (!sealed) return sealed;
  std::optional<core::link::LinkedHistory> history;
  if (upload) {
    // Without the lock, over an HTTP client of its own.
    auto http = core::net::HttpClient::make();
    expected<core::link::LinkedHistory, NetError> sent =
        http ? core::net::upload_history(*http, limits, *upload) : unexpected(http.error());
    upload.reset();
    if (!sent) {
      CoreLock lock = lock_app_state(core);
      return failed(*lock, kApproveFailed, sent.error());
    }
    history = std::move(*sent);
  }
  return approval_step(app, pause, [&](RelayClient& client) {
    return core::net::end_approval(client, *pairing, history ? &*history : nullptr);
  });
}

}  // namespace nolvane::app::commands
