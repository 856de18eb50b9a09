/*
 * Lists, adds and removes the providers kept on this computer. The list is one JSON setting in the
 * store, while keys go to the secret store under the provider's id. Adding and removing both read
 * the whole list, change that copy and write all of it back under one hold of the core state lock,
 * so that two commands cannot overwrite each other's change. Both touch the key before the list
 * and stop at the first failure.
 */
#include "app/agents/provider_commands.h"

#include <algorithm>
#include <utility>

#include "app/commands/guards.h"
#include "app/store_key.h"
#include "base/unicode.h"
#include "core/agent/providers.h"
#include "core/agent/store_readers.h"
#include "core/records/ids.h"
#include "core/store/settings.h"
#include "platform/linux/secret_service.h"

namespace nolvane::app::agents {
namespace {

using commands::command_failure;
using core::agent::ProviderInfo;

// Anything longer than the opening bracket means an entry is already there, so a comma is due; no
// providers gives "[]".
std::string providers_text(const std::vector<ProviderInfo>& providers) {
  std::string out = "[";
  for (const ProviderInfo& provider : providers) {
    if (out.size() > 1) out += ',';
    core::agent::append_json(out, provider);
  }
  return out + "]";
}

// Replaces the whole setting, so `providers` must be the full list, read under the same lock. The
// text is parsed back because the setting is saved as a JSON value.
expected<void, std::string> write_providers(CoreState& state, const std::vector<ProviderInfo>& providers) {
  auto value = json::parse(providers_text(providers));
  if (!value) return unexpected("the providers could not be saved: " + value.error());
  NV_TRY(core::store::Store * store, commands::store_of_state(state));
  if (auto saved = core::store::put_local_setting(*store, core::agent::kProvidersSetting, *value); !saved) {
    return unexpected("the providers could not be saved: " + saved.error().message());
  }
  return {};
}

expected<std::vector<ProviderInfo>, std::string> stored_providers(CoreState& state) {
  NV_TRY(core::store::Store * store, commands::store_of_state(state));
  auto providers = core::agent::read_providers(*store);
  if (!providers) return unexpected(std::move(providers.error().text));
  return std::move(*providers);
}

// Makes a blank field the same as a missing one: "  " gives none, " a " gives "a".
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// A store set on the app handle takes the place of the platform's secret service.
platform::SecretStore& provider_secrets(AppHandle& app) {
  return app.secrets != nullptr ? *app.secrets : platform::secret_service();
}

CommandResult providers_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_app_state(*app.state.core());
  auto providers = stored_providers(*lock);
  if (!providers) return command_failure(providers.error());
  // The list is a copy by now, so the reply is built without holding up other commands.
  lock.unlock();
  return Reply::written(providers_text(*providers));
}

// Checks that need only the arguments come first, before the lock is taken; those that need the
// stored list follow under it.
CommandResult add_provider_body(AppHandle& app, const CommandArgs& args) {
  const std::string& kind = args.string("kind");
  if (kind != "claude_api" && kind != "subscription" && kind != "ollama") {
    return command_failure("unknown provider kind " + kind);
  }
  const std::optional<std::string> address = trimmed_or_none(args.optional_string("baseUrl"));
  if (kind == "ollama") {
    // The default stands in for this check only; the record keeps no address when none was given.
    const std::string checked = address.value_or(core::agent::default_ollama_address());
    if (!checked.starts_with("http://") && !checked.starts_with("https://")) {
      return command_failure("the Ollama address " + checked + " must start with http:// or https://");
    }
  }
  std::optional<core::login::SecretText> key;
  if (auto given = args.optional_string("key")) {
    core::login::SecretText whole(std::move(*given));
    // `trimmed` points into `whole`, so the key has to be built while `whole` is alive.
    const std::string_view trimmed = trim_white_space(whole.reveal());
    if (!trimmed.empty()) key.emplace(trimmed);
  }
  if (kind == "claude_api" && !key) return command_failure("the Claude API needs a key");
  ProviderInfo provider{core::records::new_agent_id(), kind, address};

  platform::SecretStore& secrets = provider_secrets(app);
  CoreLock lock = lock_app_state(*app.state.core());
  auto providers = stored_providers(*lock);
  if (!providers) return command_failure(providers.error());
  // Lets the checks look up the key of a provider by its id; it borrows `secrets` and is used only
  // while the lock is held.
  const auto read_key = [&](std::string_view id) { return load_provider_key(secrets, id); };
  if (auto checked = core::agent::add_provider_checks(*providers, kind, address, key, read_key); !checked) {
    return command_failure(checked.error());
  }
  // Saved before the list, so a failure here returns with the list unchanged and no provider
  // listed without the key it was given.
  if (key) {
    if (auto saved = save_provider_key(secrets, provider.id, key->reveal()); !saved) {
      return command_failure(saved.error());
    }
  }
  providers->push_back(provider);
  if (auto written = write_providers(*lock, *providers); !written) return command_failure(written.error());
  lock.unlock();
  std::string out;
  core::agent::append_json(out, provider);
  return Reply::written(std::move(out));
}

CommandResult remove_provider_body(AppHandle& app, const CommandArgs& args) {
  const std::string& id = args.string("id");
  platform::SecretStore& secrets = provider_secrets(app);
  CoreLock lock = lock_app_state(*app.state.core());
  auto providers = stored_providers(*lock);
  if (!providers) return command_failure(providers.error());
  // Moves the entries to keep to the front: removing b from a, b, c leaves a, c and a tail
  // starting at `gone`. No tail means that no id matched, which is reported before any key or list
  // is touched.
  const auto gone = std::remove_if(providers->begin(), providers->end(),
                                   [&](const ProviderInfo& provider) { return provider.id == id; });
  if (gone == providers->end()) return command_failure("no such provider on this computer");
  providers->erase(gone, providers->end());
  // If the key cannot be removed, the stored list still names the provider, so the command can be
  // tried again.
  if (auto removed = remove_provider_key(secrets, id); !removed) return command_failure(removed.error());
  if (auto written = write_providers(*lock, *providers); !written) return command_failure(written.error());
  return CommandResult(std::in_place, json::Value());
}

}  // namespace nolvane::app::agents
