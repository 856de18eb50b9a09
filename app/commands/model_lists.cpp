/*
 * Answers the command that lists the models a stored provider offers. The provider is looked up by
 * id under the state lock and copied out; its key is then loaded and the provider's kind decides
 * whether the names come from the Claude API, from an Ollama server or from a fixed list. Both
 * HTTP paths run through the same stages (request, status, JSON, array, names), and a failure at
 * any stage becomes a text that says which one failed. The request options are shared by all calls
 * and have a mutex of their own, apart from the state lock.
 */
#include "app/commands/model_lists.h"

#include <mutex>
#include <utility>

#include "app/commands/provider_commands.h"
#include "app/store_key.h"
#include "app/support/guards.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/agent/providers.h"
#include "core/agent/store_readers.h"
#include "core/agent/texts.h"
#include "core/net/http.h"
#include "core/net/transfers.h"

namespace nolvane::app::agents {
namespace {

using core::agent::ProviderInfo;

// Guards the object behind command_options(). The accessor takes no lock itself, so a caller must
// hold this for as long as it uses the returned reference.
std::mutex options_mutex;
ModelListOptions& command_options() {
  static ModelListOptions options;
  return options;
}

// The texts of the entries' `member` in order; other entries passed over.
std::vector<std::string> names_of(const json::Array& entries, std::string_view member) {
  // Order and duplicates are kept. With member "id", the entries {"id":"a"}, {"id":7} and "x" give
  // just "a"; an empty result is left to the callers, which treat it as a failure.
  std::vector<std::string> names;
  for (const json::Value& entry : entries) {
    const json::Value* name = entry.if_object() ? entry.find(member) : nullptr;
    if (name && name->if_string()) names.push_back(*name->if_string());
  }
  return names;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Expects a key that is not blank; list_models checks that before calling.
expected<std::vector<std::string>, std::string> claude_api_models(const core::login::SecretText& key,
                                                                  const ModelListOptions& options) {
  NV_TRY(core::net::HttpClient client, model_list_client(options.limits));
  auto answer = client.get_or_failure(without_trailing_slashes(options.claude_api) + "/v1/models",
                                      {{"x-api-key", key.reveal()}, {"anthropic-version", "2023-06-01"}});
  // in_body separates an answer that broke off while being read from a request that got no answer
  // at all.
  if (!answer) {
    return unexpected((answer.error().in_body ? "the Claude API answer could not be read: "
                                              : "the Claude API could not be reached: ") +
                      answer.error().error.text());
  }
  // Only 2xx goes on to the parser; any other status is reported with a short form of the body.
  if (answer->status < 200 || answer->status > 299) {
    return unexpected("the Claude API refused the model list (" +
                      core::net::status_with_phrase(answer->status) +
                      "): " + core::agent::short_answer_text(answer->body));
  }
  auto value = json::parse(answer->body);
  if (!value) return unexpected("the Claude API answered something that is not JSON: " + value.error());
  // A top level that is not an object ends in the same error as a missing or mistyped "data".
  const json::Value* data = value->if_object() ? value->find("data") : nullptr;
  if (!data || !data->if_array()) return unexpected(std::string("the Claude API answer has no model list"));
  std::vector<std::string> names = names_of(*data->if_array(), "id");
  // Also reached when the array has entries but none with a text "id".
  if (names.empty()) return unexpected(std::string("the Claude API answered with no models"));
  return names;
}

expected<std::vector<std::string>, std::string> ollama_models(const std::string& address,
                                                              const ModelListOptions& options) {
  // Checked before a client is made. The comparison is case-sensitive and needs the scheme written
  // out, so "localhost:8080" is refused here.
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    return unexpected("the Ollama address " + address + " must start with http:// or https://");
  }
  NV_TRY(core::net::HttpClient client, model_list_client(options.limits));
  auto answer = client.get_or_failure(without_trailing_slashes(address) + "/api/tags");
  if (!answer) {
    if (answer.error().in_body)
      return unexpected("Ollama's answer could not be read: " + answer.error().error.text());
    return unexpected("Ollama at " + address + " could not be reached: " + answer.error().error.text());
  }
  if (answer->status < 200 || answer->status > 299) {
    return unexpected("Ollama refused the model list (" + core::net::status_with_phrase(answer->status) +
                      "): " + core::agent::short_answer_text(answer->body));
  }
  auto value = json::parse(answer->body);
  if (!value) return unexpected("Ollama answered something that is not JSON: " + value.error());
  const json::Value* models = value->if_object() ? value->find("models") : nullptr;
  if (!models || !models->if_array()) return unexpected(std::string("Ollama's answer has no model list"));
  std::vector<std::string> names = names_of(*models->if_array(), "name");
  if (names.empty()) return unexpected("Ollama at " + address + " answered with no models");
  return names;
}

}  // namespace

expected<std::vector<std::string>, std::string> list_models(const ProviderInfo& provider,
                                                            const std::optional<core::login::SecretText>& key,
                                                            const ModelListOptions& options) {
  if (provider.kind == "claude_api") {
    // A key of nothing but white space counts as none, so no request goes out with it.
    if (!key || trim_white_space(key->reveal()).empty()) {
      return unexpected(std::string("no Claude API key is set for this provider"));
    }
    return claude_api_models(*key, options);
  }
  // Answered without network or key.
  if (provider.kind == "subscription") return std::vector<std::string>{"opus", "sonnet", "haiku"};
  if (provider.kind == "ollama") {
    // The default stands in only for an absent address; one that is set is used as it is and must
    // pass the scheme check.
    return ollama_models(provider.base_url.value_or(core::agent::default_ollama_address()), options);
  }
  return unexpected("unknown provider kind " + provider.kind);
}

// Affects calls that have not yet copied the options; one already past its copy keeps the old
// ones.
void set_model_list_options_for_tests(ModelListOptions options) {
  std::lock_guard guard(options_mutex);
  command_options() = std::move(options);
}

CommandResult models_body(AppHandle& app, const CommandArgs& args) {
  const std::string& id = args.string("id");
  // A copy, because the list it comes from goes away with the block that holds the lock.
  std::optional<ProviderInfo> provider;
  {
    CoreLock lock = lock_app_state(*app.state.core());
    auto store = commands::store_of_state(*lock);
    if (!store) return commands::command_failure(store.error());
    auto providers = core::agent::read_providers(**store);
    if (!providers) return commands::command_failure(providers.error().text);
    for (const ProviderInfo& listed : *providers) {
      if (listed.id == id) {
        provider = listed;
        break;
      }
    }
  }
  if (!provider) return commands::command_failure("no such provider on this computer");
  // The key store and the provider may be slow: never under the lock.
  auto key = load_provider_key(provider_secrets(app), provider->id);
  // The key is loaded whatever the kind, so a failing key store ends the command even for a
  // provider that needs no key.
  if (!key) return commands::command_failure(key.error());
  ModelListOptions options;
  {
    // Held for the copy alone, so a slow request does not block the setter or other calls.
    std::lock_guard guard(options_mutex);
    options = command_options();
  }
  auto names = list_models(*provider, *key, options);
  if (!names) return commands::command_failure(names.error());
  json::Array out;
  for (std::string& name : *names) out.emplace_back(std::move(name));
  return CommandResult(std::in_place, json::Value(std::move(out)));
}

}  // namespace nolvane::app::agents
