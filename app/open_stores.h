// Opening this computer's local stores: this device's "store.db" in the
// profile folder wrapped in its relay client, with its default keep times,
// and one store per agent in the folder "agents", each wrapped in that
// agent's client. Every store here opens with the one store key.
//
// Runs on the start-up thread inside AppState::create, or inside a command
// that holds the state lock while it reopens this device's store. Nothing
// here locks. Errors are the finished English texts.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/store_key.h"
#include "base/clock.h"
#include "base/expected.h"
#include "core/net/client.h"
#include "core/store/store.h"
#include "crypto/secret.h"

namespace nolvane::app {

// Makes the profile folder when missing, then opens "store.db" (a file that
// is not there is created, with a new store key only when none is kept; a
// file that is there needs the kept key and is never touched without it),
// makes its relay client and gives its keep times their defaults. With no
// restore unfinished ("restoreUnfinished" of "app.json"), the notes a cut
// restore kept of its own rows are dropped (a failure there is reported, not
// returned). The first failure's text is the result.
[[nodiscard]] expected<core::net::RelayClient, std::string> open_local_store(
    const std::filesystem::path& profile, std::string_view server, StoreKeySource& keys,
    const Clock& clock = default_clock());

// Gives this device's keep times ("files.keep.photos", "files.keep.files")
// the default "forever" when absent. A stored value that is not a keep time
// is replaced by "forever" too (which keeps more, never less) and reported,
// since every command that could repair it needs the open store. Other
// store failures are returned as the store error's text.
[[nodiscard]] expected<void, std::string> ensure_keep_times(core::store::Store& store);

struct AgentConnections {
  std::map<std::string, core::net::RelayClient> clients;
  std::map<std::string, std::string> errors;  // why an agent's store or client could not be made
};

// Opens every "<agent id>.db" regular file of "agents" (links and any other
// name are passed over); one agent's failure is kept under its id and the
// others open. A folder that cannot be listed gives no agents.
AgentConnections open_agent_connections(const std::filesystem::path& profile, std::string_view server,
                                        const crypto::SecretBytes& key, const Clock& clock = default_clock());

// This device's person id when both its identity and the account key are
// stored; none while it is not set up.
[[nodiscard]] expected<std::optional<std::string>, std::string> this_device_keys(
    const core::store::Store& store);

}  // namespace nolvane::app
