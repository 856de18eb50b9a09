/*
 * Turns the files of a profile folder into relay clients. open_local_store runs a fixed chain of
 * folder, key, store, client and keep times in which the first failure ends the call with a text;
 * dropping old restore notes comes last and cannot fail it. open_agent_connections does the store
 * and client steps once per agent file and collects failures instead of stopping. Both move the
 * opened store into its client, so later steps reach it through store_of. this_device_keys only
 * reads a store that is already open.
 */
#include "app/open_stores.h"

#include <fmt/format.h>

#include <system_error>

#include "app/own_identity.h"
#include "app/report_hook.h"
#include "app/settings_file.h"
#include "core/files/keep_times.h"
#include "core/net/store_adapter.h"
#include "core/snapshot/apply.h"
#include "core/store/identity.h"
#include "proto/identity.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;
using core::files::FileKind;
using core::files::KeepTime;
using core::store::StoreError;

constexpr const char* kPhotosKey = "files.keep.photos";
constexpr const char* kFilesKey = "files.keep.files";

expected<void, std::string> ensure_keep_time(core::store::Store& store, FileKind kind, const char* name) {
  auto kept = core::files::keep_time_setting(store, kind);
  // Two layers: the outer one says whether the read worked, the inner one whether a value is
  // stored. A stored 30 days returns here unwritten, while an absent value skips the next block
  // and gets the plain set at the end.
  if (kept && *kept) return {};
  if (!kept) {
    // Only a Corrupt value is replaced. Another failure says nothing about the value itself, so it
    // returns before anything is written over it.
    if (kept.error().kind() != StoreError::Kind::Corrupt) return unexpected(kept.error().message());
    auto reset = core::files::set_keep_time(store, kind, KeepTime::Forever);
    if (!reset) return unexpected(reset.error().message());
    // Reported only after the write worked, since the text says the value is now forever.
    hook::report_error(fmt::format("the keep time {} was not a keep time and is now forever", name));
    return {};
  }
  auto set = core::files::set_keep_time(store, kind, KeepTime::Forever);
  if (!set) return unexpected(set.error().message());
  return {};
}

// A restore keeps its notes of its own rows until it is done, for a run
// again after a cut; with no restore unfinished, what a cut one left goes.
void forget_cut_restore(core::store::Store& store, const fs::path& profile) {
  auto unfinished = set_restore_unfinished_read(profile);
  // A flag that cannot be read counts as unfinished and the notes stay, because a restore run
  // again may still need them.
  if (!unfinished || *unfinished) return;
  if (auto ended = core::snapshot::end_restore(store); !ended) {
    hook::report_error("the notes of a cut restore could not be removed: " + ended.error().message());
  }
}

core::net::ClientOptions client_options(const Clock& clock) {
  core::net::ClientOptions options;
  // The options keep the clock's address, so the clock passed in must outlive whatever uses them.
  options.clock = &clock;
  return options;
}

}  // namespace

expected<void, std::string> ensure_keep_times(core::store::Store& store) {
  NV_TRY_VOID(ensure_keep_time(store, FileKind::Photo, kPhotosKey));
  NV_TRY_VOID(ensure_keep_time(store, FileKind::Other, kFilesKey));
  return {};
}

expected<core::net::RelayClient, std::string> open_local_store(const fs::path& profile,
                                                               std::string_view server, StoreKeySource& keys,
                                                               const Clock& clock) {
  NV_TRY_VOID(make_data_folder(profile));
  const fs::path path = profile / "store.db";
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  const bool present = !ec && fs::exists(status);

  // The key is settled before the store is opened. With store.db there, the second argument is
  // false, so a missing key ends the call here and the file is not opened; with no file it is true
  // and a key may be made.
  NV_TRY(crypto::SecretBytes key, get_or_make_store_key(keys, !present));
  auto store = core::store::Store::open(path, key.view(), present, clock);
  if (!store) {
    return unexpected(fmt::format("the local store {} could not be opened: {}",
                                  core::store::display_path(path), store.error().message()));
  }
  // The store moves into the client here, so `store` must not be used below. When this step fails,
  // a newly made file and key stay on disk for the next start.
  auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(*store)), server,
                                               client_options(clock));
  if (!client) {
    return unexpected(fmt::format("the client for {} could not be made: {}", server, client.error().text()));
  }
  auto opened = core::net::store_of(*client, "opening this device's store");
  if (!opened) return unexpected(opened.error().to_string());
  if (auto kept = ensure_keep_times(**opened); !kept) {
    return unexpected(fmt::format("the keep times of this device could not be written into {}: {}",
                                  core::store::display_path(path), kept.error()));
  }
  forget_cut_restore(**opened, profile);
  return std::move(*client);
}

AgentConnections open_agent_connections(const fs::path& profile, std::string_view server,
                                        const crypto::SecretBytes& key, const Clock& clock) {
  AgentConnections out;
  std::error_code ec;
  fs::directory_iterator it(profile / "agents", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that breaks off midway ends the loop, but the agents gathered so far are still
    // returned.
    if (ec) break;
    const fs::path& path = it->path();
    // Only the name is trusted, and only a regular file: a link could point
    // at another identity's store or outside the profile.
    std::error_code type_ec;
    // symlink_status looks at the entry itself and does not follow a link. It runs before type_ec
    // is tested, so that test sees its outcome.
    if (!fs::is_regular_file(fs::symlink_status(path, type_ec)) || type_ec) continue;
    // Compares the whole last extension: "0123456789ab.db-wal" has ".db-wal" and is passed over
    // here.
    if (path.extension() != ".db") continue;
    const std::string agent = path.stem().string();
    if (!proto::is_agent_id(agent)) continue;

    auto store = core::store::Store::open(path, key.view(), true, clock);
    if (!store) {
      out.errors.insert_or_assign(
          agent, fmt::format("this agent's key store could not be opened: {}", store.error().message()));
      continue;
    }
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(*store)), server,
                                                 client_options(clock));
    if (!client) {
      out.errors.insert_or_assign(
          agent, fmt::format("this agent's connection could not be made: {}", client.error().text()));
      continue;
    }
    out.clients.insert_or_assign(agent, std::move(*client));
  }
  return out;
}

expected<std::optional<std::string>, std::string> this_device_keys(const core::store::Store& store) {
  NV_TRY(const std::optional<std::string> own, stored_own_identity(store));
  if (!own) return std::optional<std::string>();
  std::string person(proto::person_of(*own));
  auto account = core::store::account_public_key(store);
  if (!account)
    return unexpected(fmt::format("the account key could not be read: {}", account.error().message()));
  // An identity without an account key is a device not yet set up, which gives none; only a failed
  // read is an error.
  if (!*account) return std::optional<std::string>();
  return std::optional<std::string>(std::move(person));
}

}  // namespace nolvane::app
