// This computer's model providers: their list (local setting "providers")
// and their keys, which live only in the credential store under
// "provider-<id>". A key is saved before the list names its provider and
// removed before the list is rewritten without it. The agents' tool secrets
// live there too, under "tool-secret-<name>": saved, removed and looked for
// here, their values never read back.
#pragma once

#include "app/support/app_handle.h"
#include "app/support/command_context.h"

namespace nolvane::app::agents {

CommandResult providers_body(AppHandle& app, const CommandArgs& args);
CommandResult add_provider_body(AppHandle& app, const CommandArgs& args);
CommandResult remove_provider_body(AppHandle& app, const CommandArgs& args);
CommandResult save_tool_secret_body(AppHandle& app, const CommandArgs& args);
CommandResult remove_tool_secret_body(AppHandle& app, const CommandArgs& args);
// The given names that have a value kept, in their order.
CommandResult tool_secrets_kept_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::agents
