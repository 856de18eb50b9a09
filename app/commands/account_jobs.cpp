#include "app/commands/account_jobs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/account_commands.h"
#include "app/commands/backup_places.h"
#include "app/commands/join_account.h"
#include "app/commands/link_commands.h"
#include "app/device.h"
#include "app/errors/error_path.h"
#include "app/errors/readable.h"
#include "app/settings_file.h"
#include "app/support/guards.h"
#include "app/support/readable_texts.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "core/backup/folder.h"
#include "core/backup/recovery_key.h"
#include "core/backup/restore.h"
#include "core/link/code.h"
#include "core/net/refusals.h"
#include "core/net/store_adapter.h"
#include "core/net/transfers.h"
#include "core/ops/devices.h"
#include "core/ops/key_package_ops.h"
#include "core/ops/linking.h"
#include "core/ops/store_lookups.h"
#include "core/snapshot/apply.h"
#include "core/store/identity.h"
#include "core/store/rooms.h"

namespace nolvane::app::commands {
namespace {

using core::net::NetError;
using core::net::RelayClient;

// What a job gets from the hand-over.
struct JobInput {
  std::optional<RelayClient> client;  // this device's, out of the state
  std::string server;
  std::string person;
  std::string session;
  std::string device_part;
  const Clock* clock = nullptr;
  std::shared_ptr<core::net::RelayStop> stop;  // the state's, for the quit
};

using Job = std::function<expected<RelayClient, std::string>(JobInput&)>;

// The guards and the hand-over: `guards` runs first under the lock; then
// the login, the device part and the client are taken.
expected<JobInput, std::string> hand_over(
    AppHandle& app, CoreLock& lock, const std::function<expected<void, std::string>(CoreState&)>& more) {
  CoreState& state = *lock;
  JobInput input;
  input.server = state.server;
  input.person = state.waiting_login->person;
  input.session = std::string(state.waiting_login->session.reveal());
  NV_TRY(input.device_part, this_device_identity(state));
  NV_TRY_VOID(more(state));
  if (!state.device) return unexpected(store_error_text(state));
  input.client.emplace(std::move(*state.device));
  state.device.reset();
  // The job may remove or replace the store's file.
  state.device_reader.reset();
  close_device_writer(state);
  input.clock = &app.state.clock();
  input.stop = state.relay_stop;
  state.account_job_running = true;
  return input;
}

// Reopens the store from the profile after a failed job; gives the job's
// text with people named when the store opened.
std::string hand_back_failure(AppHandle& app, CoreState& state, const std::string& text) {
  reopen_device_store(app.state, state, state.server);
  state.connection_up = false;
  state.device_published = false;
  if (!state.device) return text;
  auto store = core::net::store_of(*state.device, "naming people");
  return store ? error_text_with_names(**store, text) : text;
}

// Runs the job unlocked and hands back. `on_success` runs under the lock
// after the flags.
expected<void, std::string> run_job(AppHandle& app, JobInput input, const Job& job,
                                    const std::function<void(CoreState&)>& on_success = {}) {
  expected<RelayClient, std::string> done = unexpected(std::string());
  try {
    done = job(input);
  } catch (...) {
    input.client.reset();
    CoreLock lock = lock_app_state(*app.state.core());
    lock->account_job_running = false;
    (void)hand_back_failure(app, *lock, {});
    throw;
  }
  input.client.reset();  // the job's store is closed before the file is opened again
  CoreLock lock = lock_app_state(*app.state.core());
  lock->account_job_running = false;
  if (!done) return unexpected(hand_back_failure(app, *lock, done.error()));
  replace_device_client(*lock, std::move(*done));
  lock->store_closed_reason.reset();
  lock->waiting_login.reset();
  lock->link_message.reset();
  note_connected(*lock);
  lock->device_published = true;
  if (on_success) on_success(*lock);
  return {};
}

std::string net_text(const NetError& error) { return error.to_string(); }

// The store of the job's client, for the job's own steps.
expected<core::store::Store*, std::string> job_store(RelayClient& client) {
  auto store = core::net::store_of(client, "this device's store");
  if (!store) return unexpected(net_text(store.error()));
  return *store;
}

// A new client around the store of the handed-over one.
expected<RelayClient, std::string> new_client(JobInput& input) {
  auto made = RelayClient::create(std::move(*input.client).into_store(), input.server,
                                  core::net::ClientOptions{.clock = input.clock});
  input.client.reset();
  if (!made) return unexpected(net_text(made.error()));
  // At once, not when handed back: the quit must end the job's own waits.
  made->join(input.stop);
  return std::move(*made);
}

// The identity check shared by both jobs: none when the store keeps its
// own, else the identity to store.
expected<std::optional<std::string>, std::string> identity_to_make(const core::store::Store& store,
                                                                   const JobInput& input) {
  auto own = core::store::own_identity_text(store);
  if (!own) return unexpected("this device's identity could not be read: " + own.error().message());
  return check_same_person(*own, input.person, input.device_part);
}

// Stores the identity to make in the old store, as the restore and link jobs
// do before they make their client.
expected<void, std::string> store_identity_to_make(JobInput& in) {
  NV_TRY(core::store::Store * old_store, job_store(*in.client));
  NV_TRY(const std::optional<std::string> identity, identity_to_make(*old_store, in));
  if (identity) {
    if (auto set = core::store::set_identity(*old_store, *identity); !set) {
      return unexpected("this device's identity could not be made: " + set.error().message());
    }
  }
  return {};
}

// Publishes this device, connects and publishes 2 key packages.
expected<void, std::string> publish_and_connect(RelayClient& client, std::string_view session) {
  if (auto published = core::net::publish_device_http(client, session); !published) {
    return unexpected(net_text(published.error()));
  }
  if (auto connected = client.connect(); !connected) return unexpected(net_text(connected.error()));
  if (auto packages = core::net::publish_key_packages(client, 2); !packages) {
    return unexpected(net_text(packages.error()));
  }
  return {};
}

expected<RelayClient, std::string> start_over_job(JobInput& input) {
  NV_TRY(core::store::Store * old_store, job_store(*input.client));
  NV_TRY(const std::optional<std::string> identity, identity_to_make(*old_store, input));
  NV_TRY(RelayClient client, new_client(input));
  NV_TRY(core::store::Store * store, job_store(client));
  auto pending = core::store::start_over_pending(*store);
  if (!pending) return unexpected(pending.error().message());
  Bytes account_key;
  if (*pending) {
    auto stored = core::store::account_public_key(*store);
    if (!stored) return unexpected(stored.error().message());
    if (!*stored) {
      return unexpected(std::string("store: a start-over is in flight but the store holds no account key"));
    }
    account_key = std::move(**stored);
  } else {
    if (auto allowed = core::store::check_start_over_allowed(*store, input.person); !allowed) {
      return unexpected(allowed.error().message());
    }
    auto made = core::store::start_over_with_account_key(*store);
    if (!made) return unexpected(made.error().message());
    account_key = std::move(*made);
  }
  json::Value body;
  body.set("accountKey", hex_encode(account_key));
  auto answer = client.http().post(client.server() + "/account/reset", json::write(body),
                                   {{"nolvane-protocol", "1"},
                                    {"authorization", "Bearer " + input.session},
                                    {"content-type", "application/json"},
                                    {"expect", ""}});
  if (!answer) return unexpected(net_text(answer.error()));
  if (auto ok = core::net::check_http_answer(*answer); !ok) return unexpected(net_text(ok.error()));
  auto own = core::store::own_identity_text(*store);
  if (!own) return unexpected(own.error().message());
  if (!*own && identity) {
    if (auto set = core::store::set_identity(*store, *identity); !set)
      return unexpected(set.error().message());
  }
  NV_TRY_VOID(publish_and_connect(client, input.session));
  if (auto finished = core::store::finish_start_over(*store); !finished) {
    return unexpected(finished.error().message());
  }
  return client;
}

// Asks each room of the restored history to take this device back.
expected<void, std::string> rejoin_rooms(RelayClient& client, core::store::Store& store, const Clock& clock) {
  auto rooms = core::store::room_ids(store);
  if (!rooms) return unexpected(rooms.error().message());
  core::net::StoreGoneRooms gone(store);
  for (const std::string& room : *rooms) {
    auto deleted = core::store::is_room_deleted(store, room);
    if (!deleted) return unexpected(deleted.error().message());
    auto left = core::store::has_left_room(store, room);
    if (!left) return unexpected(left.error().message());
    if (*deleted || *left) continue;
    json::Value body;
    body.set("room", room);
    auto answer = client.request("rejoin", std::move(body));
    if (!answer) return unexpected(net_text(answer.error()));
    if (!answer->err) continue;
    if (core::net::says_room_deleted(*answer->err)) {
      if (auto marked = core::net::accept_gone_refusal(gone, room, *answer->err, clock); !marked) {
        return unexpected(net_text(marked.error()));
      }
      continue;
    }
    auto settled = core::net::check_rejoin_refusal(room, answer->err);
    if (!settled) return unexpected(net_text(settled.error()));
    client.events().push_back(
        core::net::event::Error{fmt::format("rejoin for {} was refused: {}", room, **settled)});
  }
  return {};
}

CommandResult finish_success(AppHandle& app, std::string_view cleared_failure) {
  auto cleared = set_restore_unfinished(app.state.profile(), false);
  emit_event(app, "changed", json::Value());
  if (!cleared) return command_failure(std::string(cleared_failure) + cleared.error());
  return json::Value();
}

// The guards every account job passes first, in this order.
expected<void, std::string> job_guards(const CoreState& state, std::string_view second_job,
                                       std::string_view no_login) {
  if (state.account_job_running) return unexpected(std::string(second_job));
  if (state.backup_running) return unexpected(std::string(kBackupRunning));
  if (!state.waiting_login) return unexpected(std::string(no_login));
  if (state.waiting_login->person.empty()) return unexpected(std::string("the login did not name a person"));
  return {};
}

}  // namespace

CommandResult start_over_body(AppHandle& app, const CommandArgs&) {
  expected<JobInput, std::string> input = unexpected(std::string());
  {
    CoreLock lock = lock_app_state(*app.state.core());
    auto guarded =
        job_guards(*lock, kStartOverJobRefusal, "no login is waiting to be started over; log in first");
    if (!guarded) return command_failure(guarded.error());
    input = hand_over(app, lock, [](CoreState&) { return expected<void, std::string>(); });
    if (!input) return command_failure(input.error());
  }
  if (auto done = run_job(app, std::move(*input), start_over_job); !done)
    return command_failure(done.error());
  return finish_success(app, "you started over, but the app's restore setting could not be cleared: ");
}

CommandResult restore_from_backup_body(AppHandle& app, const CommandArgs& args) {
  auto key = core::backup::parse_recovery_key(args.string("key"));
  if (!key) return command_failure("not a recovery key: " + key.error());
  std::filesystem::path folder;
  expected<JobInput, std::string> input = unexpected(std::string());
  {
    CoreLock lock = lock_app_state(*app.state.core());
    auto guarded = job_guards(*lock, kLinkJobRefusal, "no login is waiting to be restored; log in first");
    if (!guarded) return command_failure(guarded.error());
    auto checked = check_backup_name(*lock, args.string("place"), args.string("folderName"));
    if (!checked) return command_failure(checked.error());
    folder = std::move(*checked);
    if (!core::backup::is_dir(folder)) return command_failure("that backup folder is gone; choose it again");
    input =
        hand_over(app, lock, [&](CoreState&) { return set_restore_unfinished(app.state.profile(), true); });
    if (!input) return command_failure(input.error());
  }
  const Job job = [&](JobInput& in) -> expected<RelayClient, std::string> {
    NV_TRY_VOID(store_identity_to_make(in));
    NV_TRY(RelayClient client, new_client(in));
    NV_TRY(core::store::Store * store, job_store(client));
    auto restored = core::backup::restore_backup_folder(*store, folder, *key);
    if (!restored) return unexpected(restored.error().to_string());
    // A folder still syncing holds only part of the history: nothing is
    // published for it and the restore stays unfinished, its notes kept, so
    // that a run again once the pieces are down brings every row whole.
    if (!restored->waiting_for.empty()) return unexpected(core::backup::still_syncing_text(*restored));
    // A head naming pieces none of which applied is no restore: nothing is
    // published for a history that is not there.
    if (restored->pieces_read == 0 && !restored->problems.empty()) {
      return unexpected(
          fmt::format("none of the backup's pieces could be read: {}", fmt::join(restored->problems, "; ")));
    }
    for (const std::string& problem : restored->problems) {
      client.events().push_back(core::net::event::Error{problem});
    }
    NV_TRY_VOID(publish_and_connect(client, in.session));
    NV_TRY_VOID(rejoin_rooms(client, *store, *in.clock));
    // Only now is the restore done: until here a failed step is followed by a
    // run again, which must still bring the rows this run put in up to date.
    if (auto ended = core::snapshot::end_restore(*store); !ended) {
      return unexpected("the restore's notes of its own rows could not be removed: " +
                        ended.error().message());
    }
    return client;
  };
  const auto keep_folder = [&](CoreState& state) { state.restored_backup_folder = folder; };
  if (auto done = run_job(app, std::move(*input), job, keep_folder); !done)
    return command_failure(done.error());
  return finish_success(app, "the restore finished, but the app's restore setting could not be cleared: ");
}

CommandResult link_device_body(AppHandle& app, const CommandArgs& args) {
  const std::string code(trim_white_space(args.string("code")));
  if (!core::link::is_six_digits(code)) return command_failure("the code is exactly six digits");
  expected<JobInput, std::string> input = unexpected(std::string());
  {
    CoreLock lock = lock_app_state(*app.state.core());
    auto guarded = job_guards(*lock, kLinkDeviceRefusal, "no login is waiting to be linked; log in first");
    if (!guarded) return command_failure(guarded.error());
    input = hand_over(app, lock, [](CoreState&) { return expected<void, std::string>(); });
    if (!input) return command_failure(input.error());
  }
  const std::chrono::milliseconds frame_wait = app.state.link_frame_wait;
  // The history's failure, once the computer is linked all the same.
  std::optional<std::string> linked_but;
  const Job job = [&](JobInput& in) -> expected<RelayClient, std::string> {
    NV_TRY_VOID(store_identity_to_make(in));
    auto link = core::net::begin_new_device_link(in.server, in.session, code);
    if (!link) return unexpected("the link could not start: " + link.error().to_string());
    NV_TRY(RelayClient client, new_client(in));
    JoinOutcome joined =
        link_as_new_device(std::move(client), *link, device_label(in.device_part), frame_wait);
    if (joined.error && !joined.client) return unexpected(link_code_wrong_text(*joined.error));
    if (joined.error) linked_but = link_code_wrong_text(*joined.error);
    return std::move(*joined.client);
  };
  if (auto done = run_job(app, std::move(*input), job); !done) return command_failure(done.error());
  if (linked_but) {
    (void)set_restore_unfinished(app.state.profile(), false);
    emit_event(app, "changed", json::Value());
    CoreLock lock = lock_app_state(*app.state.core());
    return command_failure(readable_if_open(*lock, *linked_but, Wording::kNames));
  }
  return finish_success(app, "this computer is linked, but the app's restore setting could not be cleared: ");
}

}  // namespace nolvane::app::commands
