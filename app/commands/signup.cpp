#include "app/commands/signup.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "app/device.h"
#include "app/errors/error_path.h"
#include "app/errors/readable.h"
#include "app/own_identity.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "base/unicode.h"
#include "core/login/relay_calls.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/key_package_ops.h"
#include "core/ops/settings_ops.h"
#include "core/records/names.h"
#include "core/records/profile.h"
#include "core/store/identity.h"
#include "core/store/people.h"

namespace nolvane::app::commands {

namespace {

// A token that a relay's answer quoted back must not reach the screen or the
// kept errors: each occurrence becomes "(removed)".
std::string without_secret(std::string text, const core::login::SecretText& secret) {
  const std::string& value = secret.reveal();
  if (value.empty()) return text;
  for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
    text.replace(at, value.size(), "(removed)");
  }
  return text;
}

// The relay client whose store the body works on; store_or_busy_error's text
// when it is not there.
expected<std::pair<core::net::RelayClient*, core::store::Store*>, std::string> device_and_store(
    CoreState& state) {
  NV_TRY(core::net::RelayClient * client, store_or_busy_error(state));
  auto store = core::net::store_of(*client, "the sign-up");
  if (!store) return unexpected(store.error().to_string());
  return std::pair{client, *store};
}

// The account key, made when the store holds none; a later attempt sends the same one.
expected<Bytes, std::string> account_key_made_once(core::store::Store& store) {
  auto key = core::store::account_public_key(store);
  if (!key) return unexpected("the account key could not be read: " + key.error().message());
  if (!*key) {
    if (auto made = core::store::make_account_key(store); !made)
      return unexpected("the account key could not be made: " + made.error().message());
    key = core::store::account_public_key(store);
    if (!key) return unexpected("the account key could not be read: " + key.error().message());
    if (!*key) return unexpected(std::string("the account key is missing after it was made"));
  }
  return std::move(**key);
}

}  // namespace

std::string join_code_from_text(std::string_view text) {
  std::string_view code = trim_white_space(text);
  while (code.ends_with('/')) code.remove_suffix(1);
  constexpr std::string_view kJoin = "/join/";
  if (const std::size_t at = code.rfind(kJoin); at != std::string_view::npos)
    code = code.substr(at + kJoin.size());
  return std::string(code);
}

expected<std::optional<std::string>, std::string> signup_this_computer(
    AppHandle& app, std::string_view display_name, std::string_view nickname,
    const std::optional<std::string>& invitation) {
  auto name = core::records::display_name_rule(display_name);
  if (!name) return unexpected(ui_error(name.error()));
  if (!core::records::nickname_fits_rule(nickname)) return unexpected(ui_error(kNicknameRuleText));

  CoreLock lock = lock_app_state(*app.state.core());
  CoreState& state = *lock;
  if (!state.waiting_signup) return unexpected(ui_error(kNoSignupWaiting));
  const core::login::SecretText token = state.waiting_signup->signup;
  const std::string server = state.server;
  // First: a sign-up that has the client refuses this one before anything is read.
  auto device = device_and_store(state);
  if (!device) return unexpected(ui_error(device.error()));
  auto device_part = this_device_identity(state);
  if (!device_part) return unexpected(ui_error(device_part.error()));
  auto own = stored_own_identity(*device->second, "the identity");
  if (!own) return unexpected(ui_error(own.error()));
  if (*own) return unexpected(ui_error(kAlreadySetUp));
  auto account_key = account_key_made_once(*device->second);
  if (!account_key) return unexpected(ui_error(account_key.error()));

  std::optional<std::string> code;
  if (invitation) {
    std::string found = join_code_from_text(*invitation);
    if (!found.empty()) code = std::move(found);
  }
  const core::login::SignupRequest request{token, std::string(nickname), std::move(*account_key),
                                           std::move(code)};

  // The relay's calls over the lent client, the lock let go meanwhile; the
  // store travels with the client, so it stays the one checked above.
  std::optional<core::login::SignupAnswer> answer;
  bool identity_kept = false;
  const std::shared_ptr<core::net::RelayStop> stop = lock->relay_stop;
  auto done = over_lent_client(lock, [&](core::net::RelayClient& client) -> expected<void, std::string> {
    auto held = core::net::store_of(client, "the sign-up");
    if (!held) return unexpected(held.error().to_string());
    core::store::Store& store = **held;
    auto signed_up = core::login::sign_up(server, request, [&stop] { return stop->stopped(); });
    if (!signed_up) {
      return unexpected(error_text_with_names(
          store, without_secret("the sign-up did not finish: " + signed_up.error().to_string(), token)));
    }
    answer.emplace(std::move(*signed_up));
    NV_TRY(const std::optional<std::string> stored, stored_own_identity(store, "the identity"));
    NV_TRY(const std::optional<std::string> identity,
           check_same_person(stored, answer->person, *device_part));
    if (identity) {
      if (auto made = core::store::set_identity(store, *identity); !made)
        return unexpected("this device's identity could not be made: " + made.error().message());
    }
    // The relay holds the account and the store its identity: a failure
    // below must leave the way through login open (it signs this device in
    // again), which a waiting sign-up refuses.
    identity_kept = true;

    // What fails from here leaves the identity stored; the texts get names.
    auto fail = [&](std::string text) {
      text = without_secret(without_secret(std::move(text), token), answer->session);
      return unexpected(error_text_with_names(store, text));
    };
    if (auto kept = core::store::remember_own_person(store, answer->nickname); !kept)
      return fail("this device's nickname could not be recorded: " + kept.error().message());
    if (auto published = core::net::publish_device_http(client, answer->session.reveal()); !published)
      return fail("this device could not be published: " + published.error().to_string());
    if (auto connected = client.connect(); !connected)
      return fail("this device could not sign in: " + connected.error().to_string());
    if (auto packages = core::net::publish_key_packages(client, kFirstKeyPackages); !packages)
      return fail("the key packages could not be published: " + packages.error().to_string());
    if (auto saved = core::net::publish_display_name(client, *name); !saved)
      return fail("your name could not be saved: " + saved.error().to_string());
    return {};
  });
  if (identity_kept) state.waiting_signup.reset();
  if (!done) return unexpected(ui_error(done.error()));
  if (!*done) return unexpected(ui_error(done->error()));

  state.device_published = true;
  note_connected(state);
  state.waiting_login.reset();
  state.link_message.reset();
  lock.unlock();
  emit_event(app, "changed", json::Value(nullptr));
  if (!answer->invitation_not_used) return std::nullopt;
  return "The invitation was not used (" + *answer->invitation_not_used +
         "); this server signs people up without one.";
}

}  // namespace nolvane::app::commands
