// The model names one provider of this computer offers, for the setup
// dialog: the Claude API's list (HTTPS only), an Ollama server's list, or
// the subscription's three names without any request. The `models` command
// reads the provider under the state lock and its key and the list without
// it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/agents/labels.h"
#include "app/support/app_handle.h"
#include "app/support/command_context.h"
#include "base/expected.h"
#include "core/agent/records.h"
#include "core/login/secret_text.h"

namespace nolvane::app::agents {

struct ModelListOptions {
  // Where the Claude API's "/v1/models" is asked. Always the public HTTPS
  // host in the program; tests point it at a loopback stand-in.
  std::string claude_api = "https://api.anthropic.com";
  ModelListLimits limits;
};

[[nodiscard]] expected<std::vector<std::string>, std::string> list_models(
    const core::agent::ProviderInfo& provider, const std::optional<core::login::SecretText>& key,
    const ModelListOptions& options = {});

// For tests only: the options the `models` command uses from now on.
void set_model_list_options_for_tests(ModelListOptions options);

CommandResult models_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::agents
