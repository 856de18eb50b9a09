/*
 * Carries out the account commands: status, login, sign-up, changing the server, leaving the link
 * stage and reopening the store after a keyring unlock. A login runs in the browser without the
 * state lock, then either leaves a sign-up waiting or goes through after_session, which signs in
 * again, sets the device up or leaves the login waiting for a link. The waiting fields in
 * CoreState carry that result to status_body, which turns them into a stage. Handlers that change
 * the stage unlock before they emit "changed", because the page answers that event by asking for
 * the status under the same lock.
 */
#include "app/commands/account_commands.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "app/checks/account_checks.h"
#include "app/checks/setup_stage.h"
#include "app/commands/reading.h"
#include "app/commands/signup.h"
#include "app/device.h"
#include "app/errors/error_path.h"
#include "app/errors/readable.h"
#include "app/open_stores.h"
#include "app/own_identity.h"
#include "app/rows/account_rows.h"
#include "app/settings_file.h"
#include "app/state.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/shell_browser.h"
#include "base/unicode.h"
#include "core/login/provider_login.h"
#include "core/net/address.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/key_package_ops.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "proto/identity.h"

namespace nolvane::app::commands {

namespace {

rows::AppStatus stage_only(std::string stage, const std::string& server) {
  rows::AppStatus status;
  status.stage = std::move(stage);
  status.server = server;
  return status;
}

// The text of a failed step after the store was found open: names, then the
// error path.
std::string readable_ui_error(const core::store::Store& store, std::string_view text) {
  return ui_error(error_text_with_names(store, text));
}

// Call only after every relay step has succeeded. The lock is released on return, so a caller must
// not touch the state afterwards.
void finish_set_up(CoreLock& lock, AppHandle& app) {
  lock->device_published = true;
  note_connected(*lock);
  lock.unlock();
  emit_event(app, "changed", json::Value(nullptr));
}

// The relay steps of a login over the lent client, with the lock let go
// while the relay answers; then the set-up is finished under the lock. A
// step's text is worded with the store the client came back with.
template <class Steps>
CommandResult set_up_over_lent_client(CoreLock& lock, AppHandle& app, Steps steps) {
  auto done = over_lent_client(lock, steps);
  // Two results are nested here: the outer one tells whether the client could be lent, the inner
  // one what the steps returned.
  if (!done) return unexpected(ui_error(done.error()));
  if (!*done) {
    // Wording with names needs the store. If it is not to be had after the lending, the step's
    // text goes out without them.
    auto store = store_of_state(*lock);
    if (!store) return unexpected(ui_error(done->error()));
    return unexpected(readable_ui_error(**store, done->error()));
  }
  finish_set_up(lock, app);
  return json::Value(nullptr);
}

// Signs in a device that keeps its identity: it publishes the device if needed, connects, then
// records the nickname. Unlike device_set_up it writes no identity and publishes no key packages.
CommandResult signed_in_again(CoreLock& lock, AppHandle& app, const core::login::Session& session) {
  CoreState& state = *lock;
  state.link_message.reset();
  state.waiting_login.reset();
  // Copied while the lock is held, because the steps below run with it let go and must not read
  // the state.
  const bool published = state.device_published;
  return set_up_over_lent_client(
      lock, app, [&](core::net::RelayClient& client) -> expected<void, std::string> {
        auto store = core::net::store_of(client, "the login");
        if (!store) return unexpected(store.error().to_string());
        // The flag is false after a change of server or a login that ended in the link stage, so
        // the device is then published before it connects.
        if (!published) {
          if (auto told = core::net::publish_device_http(client, session.session.reveal()); !told)
            return unexpected("this device could not be published: " + told.error().to_string());
        }
        if (auto connected = client.connect(); !connected)
          return unexpected("this device could not sign in: " + connected.error().to_string());
        if (auto kept = core::store::remember_own_person(**store, session.nickname); !kept)
          return unexpected("this device's nickname could not be recorded: " + kept.error().message());
        return {};
      });
}

// Gives this device its identity and then announces it. The local writes come first, under the
// lock: the relay steps publish and connect as the identity stored here. If a relay step fails,
// the identity and nickname stay stored, but device_published is not set, so a later sign-in
// publishes again.
CommandResult device_set_up(CoreLock& lock, AppHandle& app, const core::login::Session& session) {
  CoreState& state = *lock;
  state.link_message.reset();
  state.waiting_login.reset();
  auto device_part = this_device_identity(state);
  if (!device_part) return unexpected(ui_error(device_part.error()));
  auto client = store_or_busy_error(state);
  if (!client) return unexpected(ui_error(client.error()));
  auto store = core::net::store_of(**client, "the login");
  if (!store) return unexpected(ui_error(store.error().to_string()));
  auto stored = stored_own_identity(**store, "the identity");
  if (!stored) return unexpected(readable_ui_error(**store, stored.error()));
  auto identity = check_same_person(*stored, session.person, *device_part);
  if (!identity) return unexpected(readable_ui_error(**store, identity.error()));
  // A value is an identity still to be written; none leaves the stored one as it is.
  if (*identity) {
    if (auto made = core::store::set_identity(**store, **identity); !made) {
      return unexpected(
          readable_ui_error(**store, "this device's identity could not be made: " + made.error().message()));
    }
  }
  if (auto kept = core::store::remember_own_person(**store, session.nickname); !kept) {
    return unexpected(readable_ui_error(
        **store, "this device's nickname could not be recorded: " + kept.error().message()));
  }
  // The order matters: the device is published over HTTP with the login's session, then connects,
  // and only then uploads its key packages. The first failure skips the steps after it. The
  // session is captured by reference and must outlive the lending.
  return set_up_over_lent_client(lock, app, [&](core::net::RelayClient& lent) -> expected<void, std::string> {
    if (auto published = core::net::publish_device_http(lent, session.session.reveal()); !published)
      return unexpected("this device could not be published: " + published.error().to_string());
    if (auto connected = lent.connect(); !connected)
      return unexpected("this device could not sign in: " + connected.error().to_string());
    if (auto packages = core::net::publish_key_packages(lent, core::net::kSingleUseTarget); !packages)
      return unexpected("the key packages could not be published: " + packages.error().to_string());
    return {};
  });
}

// Decides what a finished login means for this computer. It gathers the stored identity, the
// account key and the start-over state, and login_provider_check weighs them against the session.
// All reads come before the first change of state, so a read that fails leaves any earlier waiting
// login in place.
CommandResult after_session(CoreLock& lock, AppHandle& app, const core::login::Session& session,
                            bool restore_unfinished) {
  CoreState& state = *lock;
  auto client = store_or_busy_error(state);
  if (!client) return unexpected(ui_error(client.error()));
  auto store = core::net::store_of(**client, "the login");
  if (!store) return unexpected(ui_error(store.error().to_string()));
  auto own = stored_own_identity(**store);
  if (!own) return unexpected(ui_error(own.error()));
  auto key = core::store::account_public_key(**store);
  if (!key) return unexpected(ui_error("the account key could not be read: " + key.error().message()));
  auto start_over = core::store::start_over_pending(**store);
  if (!start_over) {
    return unexpected(ui_error("the start-over state could not be read: " + start_over.error().message()));
  }
  std::optional<std::string> own_person;
  // Only the person part of the identity is compared with the login; the device part plays no role
  // in this check.
  if (*own) own_person = std::string(proto::person_of(**own));
  if (own_person && *own_person != session.person) {
    return unexpected(ui_error("this computer is already set up for a different person"));
  }
  // This is a view into key, not a copy, so key has to live until the check below has returned.
  std::optional<BytesView> stored_key;
  if (*key) stored_key = BytesView(**key);
  const auto outcome = checks::login_provider_check(own_person, stored_key, session.person,
                                                    session.account_key, restore_unfinished, *start_over);
  switch (outcome) {
    case checks::LoginOutcome::SameDevice:
      return signed_in_again(lock, app, session);
    case checks::LoginOutcome::NewIdentity:
      return device_set_up(lock, app, session);
    case checks::LoginOutcome::Link:
      break;
  }
  // The session is kept for the linking that follows. From here status_body sees a waiting login
  // and, if no earlier rule applies, answers "link" with this message.
  state.waiting_login = WaitingLogin{session.person, session.session};
  state.link_message = std::string(checks::kAccountExistsMessage);
  state.device_published = false;
  state.connection_up = false;
  lock.unlock();
  emit_event(app, "changed", json::Value(nullptr));
  return json::Value(nullptr);
}

}  // namespace

// Lists the pages a login may open: the two fixed provider pages, plus one of the relay's own when
// it runs on this computer. A server address that cannot be normalized is no error here and simply
// adds no page.
std::vector<std::string> login_pages_for(std::string_view server) {
  std::vector<std::string> pages{std::string(core::login::kGoogleLoginPage),
                                 std::string(core::login::kGithubLoginPage)};
  auto base = core::net::normalize_server_address(server);
  if (!base) return pages;
  auto parts = core::net::split_address(*base);
  // Only a relay on this computer may stand in for the providers: a page it
  // serves never leaves the computer.
  if (parts && core::net::is_loopback_host(parts->host)) pages.push_back(*base + "/auth/provider/");
  return pages;
}

// Waits for a person in the browser, so it must be called without the state lock. The options hold
// a pointer to the app's clock, which has to outlive the login.
expected<core::login::LoginOutcome, std::string> browser_login(AppHandle& app, std::string_view server,
                                                               std::string_view provider) {
  ShellBrowser browser(app.platform.opener);
  core::login::LoginOptions options;
  options.provider_pages = login_pages_for(server);
  options.clock = &app.state.clock();
  return core::login::provider_login(browser, server, provider, options);
}

// Answers with the first stage that fits: a waiting sign-up, a running link job, whatever
// setup_stage_status finds, "login" when the store holds no identity, and "ready" otherwise. The
// lock is let go before the reply is built from the copied status.
CommandResult status_body(AppHandle& app, const CommandArgs&) {
  // A backup's wait is waited out; other work's is read through, as the
  // page asks at every change.
  CoreLock lock = lock_for_reading_past_backup(*app.state.core());
  CoreState& state = *lock;
  // This stage and the next come from memory alone, so they are answered even when the settings or
  // the store cannot be read.
  if (state.waiting_signup) {
    rows::AppStatus status = stage_only("signup", state.server);
    status.email = state.waiting_signup->email;
    lock.unlock();
    return Reply::written(rows::to_json(status));
  }
  if (state.account_job_running) {
    rows::AppStatus status = stage_only("link", state.server);
    status.message = std::string(kLinkingMessage);
    lock.unlock();
    return Reply::written(rows::to_json(status));
  }
  auto restore_unfinished = set_restore_unfinished_read(app.state.profile());
  if (!restore_unfinished) return unexpected(ui_error(restore_unfinished.error()));
  // Lent to other work, the store is open all the same.
  const bool open = state.device || state.busy;
  std::optional<ReadStore> read;
  if (open) {
    auto opened = read_store(state);
    if (!opened) return unexpected(ui_error(opened.error()));
    read.emplace(std::move(*opened));
  }
  bool start_over_pending = false;
  // With no open store the start-over state cannot be known and stays false.
  if (read) {
    auto pending = core::store::start_over_pending(read->get());
    if (!pending) {
      return unexpected(ui_error("the start-over state could not be read: " + pending.error().message()));
    }
    start_over_pending = *pending;
  }
  checks::SetupStageInputs inputs;
  inputs.server = state.server;
  inputs.restore_unfinished = *restore_unfinished;
  inputs.start_over_pending = start_over_pending;
  // The reason counts only while the store is not open, so one that is still set cannot hide a
  // working store.
  inputs.store_closed_reason = open ? std::nullopt : state.store_closed_reason;
  inputs.link_waiting = state.waiting_login.has_value();
  inputs.login_notice = state.link_message;
  inputs.keyring_locked = !open && closed_by_locked_keyring(state);
  auto early = checks::setup_stage_status(inputs);
  if (!early) return unexpected(ui_error(early.error()));
  if (*early) {
    lock.unlock();
    return Reply::written(rows::to_json(**early));
  }
  // Gets here without a store only when no closing reason was recorded, no restore is unfinished
  // and no login waits, since setup_stage_status would have answered those.
  if (!read) return unexpected(ui_error(store_error_text(state)));
  auto person = this_device_keys(read->get());
  if (!person) return unexpected(ui_error(person.error()));
  if (!*person) {
    rows::AppStatus status = stage_only("login", state.server);
    lock.unlock();
    return Reply::written(rows::to_json(status));
  }
  auto names = person_display_name(read->get(), std::nullopt, **person);
  if (!names) return unexpected(ui_error(names.error()));
  rows::AppStatus status = stage_only("ready", state.server);
  status.device_removed = state.device_removed;
  status.name = std::move(names->name);
  status.nickname = std::move(names->nickname);
  read.reset();
  lock.unlock();
  return Reply::written(rows::to_json(status));
}

// Leaves the link stage by dropping the waiting login and its message. The next status then has no
// link to report and falls to the stage the store gives.
CommandResult back_to_login_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_app_state(*app.state.core());
  if (lock->account_job_running) return unexpected(ui_error(kLinkJobRefusal));
  // A waiting sign-up stays: only the link stage is left.
  lock->waiting_login.reset();
  lock->link_message.reset();
  lock.unlock();
  emit_event(app, "changed", json::Value(nullptr));
  return json::Value(nullptr);
}

// The reply is null whether or not the store opened; the page learns of success from the "changed"
// event alone.
CommandResult unlock_keyring_body(AppHandle& app, const CommandArgs&) {
  if (reopen_after_unlock(app.state)) emit_event(app, "changed", json::Value(nullptr));
  return json::Value(nullptr);
}

// Checks the address, saves it, reopens the store for it and then clears what belonged to the old
// relay. The text checks come before the lock because they need no state.
CommandResult set_server_body(AppHandle& app, const CommandArgs& args) {
  const std::string address(trim_white_space(args.string("server")));
  if (address.empty()) return unexpected(ui_error(kServerEmpty));
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    return unexpected(ui_error("the server address must start with http:// or https://: " + address));
  }
  // Refused here as the relay client would refuse it later: nothing is
  // written, and no plain http address off this computer is ever tried.
  if (auto usable = core::net::normalize_server_address(address); !usable)
    return unexpected(ui_error(usable.error().text()));

  // One hold from the checks to the swap: no job that started meanwhile
  // loses its store, and no pass sees a half-switched state.
  CoreLock lock = lock_app_state(*app.state.core());
  CoreState& state = *lock;
  if (state.backup_running) return unexpected(ui_error(kBackupRunning));
  if (state.busy) return unexpected(ui_error(kBusy));
  if (state.account_job_running || state.awaiting_new_device || state.approving_new_device)
    return unexpected(ui_error(kLinkingRefusal));
  // Saved before anything in memory changes, so a failed write leaves the app on its old server.
  if (auto written = set_server_setting(app.state.profile(), address); !written)
    return unexpected(ui_error(written.error()));

  reopen_device_store(app.state, state, address);
  // A code only shown belongs to the old relay; it is dropped without a word to it.
  state.open_pairing.reset();
  state.server = address;
  // The new relay has not been told of this device, so the next sign-in has to publish it again.
  state.device_published = false;
  state.connection_up = false;
  state.link_message.reset();
  state.waiting_signup.reset();
  state.waiting_login.reset();
  lock.unlock();
  return json::Value(nullptr);
}

// Holds the lock twice: briefly to check that a login may start, and again to act on its outcome.
// The browser step runs between the two, so other commands are not held up while a person logs in.
CommandResult login_body(AppHandle& app, const CommandArgs& args) {
  const std::string& provider = args.string("provider");
  if (auto known = checks::login_provider_url(provider); !known) return unexpected(ui_error(known.error()));
  SharedCore& core = *app.state.core();
  std::string server;
  {
    CoreLock lock = lock_app_state(core);
    if (lock->backup_running) return unexpected(ui_error(kBackupRunning));
    if (!lock->device) return unexpected(ui_error(store_error_text(*lock)));
    if (lock->waiting_signup) return unexpected(ui_error(kSignupWaitingRefusal));
    // Copied out because the browser step uses the address after the lock is let go.
    server = lock->server;
  }

  auto outcome = browser_login(app, server, provider);

  CoreLock lock = lock_app_state(core);
  if (!outcome) {
    if (auto store = store_of_state(*lock)) return unexpected(readable_ui_error(**store, outcome.error()));
    return unexpected(ui_error(outcome.error()));
  }
  // Read before the outcome is looked at, so an unreadable setting fails the login before any
  // waiting sign-up or login is recorded.
  auto restore_unfinished = set_restore_unfinished_read(app.state.profile());
  if (!restore_unfinished) return unexpected(ui_error(restore_unfinished.error()));
  // The provider login found no account to sign in to. What it returned is kept for signup_body's
  // step, and status_body shows "signup" with the email until then. A login still waiting for a
  // link is dropped, so the two never wait together.
  if (auto* signup = std::get_if<core::login::Signup>(&*outcome)) {
    lock->waiting_signup = WaitingSignup{std::move(signup->signup), std::move(signup->email)};
    lock->link_message.reset();
    lock->waiting_login.reset();
    lock.unlock();
    emit_event(app, "changed", json::Value(nullptr));
    return json::Value(nullptr);
  }
  return after_session(lock, app, std::get<core::login::Session>(*outcome), *restore_unfinished);
}

CommandResult signup_body(AppHandle& app, const CommandArgs& args) {
  auto done = signup_this_computer(app, args.string("displayName"), args.string("nickname"),
                                   args.optional_string("invitation"));
  // The error is passed on as signup_this_computer worded it, without ui_error. A success may
  // carry a text, which becomes the reply; without one the reply is null.
  if (!done) return unexpected(std::move(done.error()));
  if (!*done) return json::Value(nullptr);
  return json::Value(std::move(**done));
}

}  // namespace nolvane::app::commands
