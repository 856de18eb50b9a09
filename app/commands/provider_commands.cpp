/*
 * Keeps the list of providers in one local setting and their keys, like the tool secrets, in the
 * platform's secret store. The list is read and rewritten whole under the state lock, while the
 * secret store is used only with that lock free. Adding and removing a provider therefore look at
 * the list, let go, work on the key, then lock and read the list again before writing. The tool
 * secret commands use the secret store alone and never take the state lock.
 */
#include "app/commands/provider_commands.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/store_key.h"
#include "app/support/guards.h"
#include "base/unicode.h"
#include "core/agent/providers.h"
#include "core/agent/setup_check.h"
#include "core/agent/store_readers.h"
#include "core/records/ids.h"
#include "core/store/settings.h"

namespace nolvane::app::agents {
namespace {

using commands::command_failure;
using core::agent::ProviderInfo;

// Serves both the answer to the page and the saved setting, so the two share one format. Anything
// past the opening bracket means an entry came before and a comma is due: no providers give "[]".
std::string providers_text(const std::vector<ProviderInfo>& providers) {
  std::string out = "[";
  for (const ProviderInfo& provider : providers) {
    if (out.size() > 1) out += ',';
    core::agent::append_json(out, provider);
  }
  return out + "]";
}

// Replaces the whole setting. The caller must hold the state lock since it read the list, or an
// entry written in between would be lost.
expected<void, std::string> write_providers(CoreState& state, const std::vector<ProviderInfo>& providers) {
  auto value = json::parse(providers_text(providers));
  if (!value) return unexpected("the providers could not be saved: " + value.error());
  NV_TRY(core::store::Store * store, commands::store_of_state(state));
  if (auto saved = core::store::put_local_setting(*store, core::agent::kProvidersSetting, *value); !saved) {
    return unexpected("the providers could not be saved: " + saved.error().message());
  }
  return {};
}

expected<std::vector<ProviderInfo>, std::string> providers_in(const core::store::Store& store) {
  auto providers = core::agent::read_providers(store);
  if (!providers) return unexpected(std::move(providers.error().text));
  return std::move(*providers);
}

// The result is a copy of its own, so it stays usable after the caller lets the lock go.
expected<std::vector<ProviderInfo>, std::string> stored_providers(CoreState& state) {
  NV_TRY(core::store::Store * store, commands::store_of_state(state));
  return providers_in(*store);
}

// Missing, empty and blank text all become none, so a base address of "  " counts as not given.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

CommandResult providers_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_for_reading(*app.state.core());
  auto store = commands::read_store(*lock);
  if (!store) return command_failure(store.error());
  auto providers = providers_in(store->get());
  if (!providers) return command_failure(providers.error());
  // The list is already a copy, so the text is built with the lock free.
  lock.unlock();
  return Reply::written(providers_text(*providers));
}

CommandResult add_provider_body(AppHandle& app, const CommandArgs& args) {
  const std::string& kind = args.string("kind");
  if (kind != "claude_api" && kind != "subscription" && kind != "ollama") {
    return command_failure("unknown provider kind " + kind);
  }
  const std::optional<std::string> address = trimmed_or_none(args.optional_string("baseUrl"));
  // The default address is only checked, not stored: without one given, the provider keeps none.
  if (kind == "ollama") {
    const std::string checked = address.value_or(core::agent::default_ollama_address());
    if (!checked.starts_with("http://") && !checked.starts_with("https://")) {
      return command_failure("the Ollama address " + checked + " must start with http:// or https://");
    }
  }
  std::optional<core::login::SecretText> key;
  if (auto given = args.optional_string("key")) {
    // The untrimmed key goes into SecretText at once. The trimmed view points into it, so the key
    // is made before this block ends.
    core::login::SecretText whole(std::move(*given));
    const std::string_view trimmed = trim_white_space(whole.reveal());
    if (!trimmed.empty()) key.emplace(trimmed);
  }
  // A blank key has become none by now and is refused here too. The other kinds may go without.
  if (kind == "claude_api" && !key) return command_failure("the Claude API needs a key");
  // The id is needed this early because the key is saved under it before the provider is listed.
  ProviderInfo provider{core::records::new_agent_id(), kind, address};

  // The key store may wait for the person (an unlock prompt): its reads and
  // its save happen between two looks at the list, never under the lock.
  platform::SecretStore& secrets = provider_secrets(app);
  // The lock is a temporary that ends with this statement, so the key store calls below run
  // without it.
  auto before = stored_providers(*lock_app_state(*app.state.core()));
  if (!before) return command_failure(before.error());
  std::map<std::string, std::optional<core::login::SecretText>> keys;
  // Read ahead of time because the second check runs under the lock, where the key store must not
  // be asked.
  if (key && kind == "claude_api") {
    for (const ProviderInfo& other : *before) {
      if (other.kind != kind) continue;
      // A key that cannot be read is no proof of a copy.
      if (auto stored = load_provider_key(secrets, other.id)) keys.emplace(other.id, std::move(*stored));
    }
  }
  // Answers from the keys read above and never from the key store, so it can be called under the
  // lock. An id not among them reads as having no key, not as an error.
  const auto read_key =
      [&](std::string_view id) -> expected<std::optional<core::login::SecretText>, std::string> {
    auto found = keys.find(std::string(id));
    if (found == keys.end()) return std::optional<core::login::SecretText>();
    return found->second;
  };
  // Checked before the save, so an add that is refused here leaves nothing in the key store.
  if (auto checked = core::agent::add_provider_checks(*before, kind, address, key, read_key); !checked) {
    return command_failure(checked.error());
  }
  // Saved before the provider is listed: if the save fails, the list has not been touched.
  if (key) {
    if (auto saved = save_provider_key(secrets, provider.id, key->reveal()); !saved) {
      return command_failure(saved.error());
    }
  }
  // Checked again on today's list: another add may have come between.
  std::optional<std::string> refused;
  {
    // The reason for a refusal is only noted inside this block, so that the key is removed after
    // the lock is gone.
    CoreLock lock = lock_app_state(*app.state.core());
    auto providers = stored_providers(*lock);
    if (!providers) {
      refused = providers.error();
    } else if (auto checked = core::agent::add_provider_checks(*providers, kind, address, key, read_key);
               !checked) {
      refused = checked.error();
    } else {
      // Added to the list just read, not to the earlier copy, which keeps providers written in
      // between.
      providers->push_back(provider);
      if (auto written = write_providers(*lock, *providers); !written) refused = written.error();
    }
  }
  if (refused) {
    // A key left behind names no provider; it only takes room.
    if (key) (void)remove_provider_key(secrets, provider.id);
    return command_failure(*refused);
  }
  // Answers with the new provider's entry, built from id, kind and address; the key is not part of
  // it.
  std::string out;
  core::agent::append_json(out, provider);
  return Reply::written(std::move(out));
}

CommandResult remove_provider_body(AppHandle& app, const CommandArgs& args) {
  const std::string& id = args.string("id");
  const auto listed = [&](const ProviderInfo& provider) { return provider.id == id; };
  {
    // This first look only turns away an unknown id before the key store is asked. Its lock ends
    // with the statement.
    auto providers = stored_providers(*lock_app_state(*app.state.core()));
    if (!providers) return command_failure(providers.error());
    if (std::none_of(providers->begin(), providers->end(), listed))
      return command_failure("no such provider on this computer");
  }
  // Not under the lock: the key store may wait for the person.
  if (auto removed = remove_provider_key(provider_secrets(app), id); !removed)
    return command_failure(removed.error());
  // The key goes first: had that failed, the provider would still be listed and the person could
  // try again. The list is read anew because it may have changed meanwhile.
  CoreLock lock = lock_app_state(*app.state.core());
  auto providers = stored_providers(*lock);
  if (!providers) return command_failure(providers.error());
  // If another call has already taken the entry out, nothing is erased and the command still
  // succeeds.
  providers->erase(std::remove_if(providers->begin(), providers->end(), listed), providers->end());
  if (auto written = write_providers(*lock, *providers); !written) return command_failure(written.error());
  return CommandResult(std::in_place, json::Value());
}

// A tool secret's value goes only to the key store: never into an answer,
// an error text or the setup, which names the secret only.
CommandResult save_tool_secret_body(AppHandle& app, const CommandArgs& args) {
  const std::string& name = args.string("name");
  if (auto checked = core::agent::check_tool_secret_name(name); !checked)
    return command_failure(checked.error());
  // The trimmed value is a view into this object, which must outlive the save below.
  const core::login::SecretText whole(std::string(args.string("value")));
  const std::string_view value = trim_white_space(whole.reveal());
  if (value.empty()) return command_failure("the secret " + name + " needs a value");
  if (auto saved = save_tool_secret(provider_secrets(app), name, value); !saved)
    return command_failure(saved.error());
  return CommandResult(std::in_place, json::Value());
}

// The name is checked first, so one that does not pass never reaches the key store.
CommandResult remove_tool_secret_body(AppHandle& app, const CommandArgs& args) {
  const std::string& name = args.string("name");
  if (auto checked = core::agent::check_tool_secret_name(name); !checked)
    return command_failure(checked.error());
  if (auto removed = remove_tool_secret(provider_secrets(app), name); !removed)
    return command_failure(removed.error());
  return CommandResult(std::in_place, json::Value());
}

// Answers with those of the asked names that are kept, in the order asked; a name asked twice can
// appear twice. The first bad name or failed look ends the command with an error, and no partial
// list is given.
CommandResult tool_secrets_kept_body(AppHandle& app, const CommandArgs& args) {
  json::Array kept;
  for (const std::string& name : args.strings("names")) {
    if (auto checked = core::agent::check_tool_secret_name(name); !checked)
      return command_failure(checked.error());
    auto found = tool_secret_kept(provider_secrets(app), name);
    if (!found) return command_failure(found.error());
    if (*found) kept.emplace_back(name);
  }
  return CommandResult(std::in_place, json::Value(std::move(kept)));
}

}  // namespace nolvane::app::agents
