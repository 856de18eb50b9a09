/*
 * Takes an agent to a running session in stages that hand state along. Over this device's lent
 * client it opens the agent's own store, gets the signature key, vouches for it and publishes it.
 * With the state lock let go, that store moves into a new relay client, which connects and
 * publishes key packages. The device's client is then lent again to add the agent to rooms, and a
 * first sync runs unlocked. CoreState gets the new client only at the end, so an earlier failure
 * returns its text and drops that client.
 */
#include "app/agents/sign_in.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>
#include <type_traits>
#include <utility>

#include "app/agents/sessions.h"
#include "app/device.h"
#include "app/store_key.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "core/net/store_adapter.h"
#include "core/ops/add_members.h"
#include "core/ops/devices.h"
#include "core/ops/key_package_ops.h"
#include "core/store/identity.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/sync/sync_pass.h"
#include "proto/identity.h"

namespace nolvane::app::agents {
namespace {

constexpr std::size_t kKeyPackages = 5;

// The agent's signature key: made with the identity in a new store, read
// from one made by an earlier try.
expected<Bytes, std::string> agent_signature_key(core::store::Store& store, const std::string& identity) {
  // Two layers: the outer one fails when the store cannot be read, the inner one is empty when the
  // store has no identity yet. Only the empty case makes a new key.
  auto own = core::store::own_identity(store);
  if (!own) return unexpected("this agent's identity could not be read: " + own.error().message());
  if (!*own) {
    auto made = core::store::set_identity(store, identity);
    if (!made) return unexpected("this agent's identity could not be made: " + made.error().message());
    return std::move(*made);
  }
  // The identity is built from the person, the agent and this device's part. If one of them has
  // changed since the store was made, the old key is refused rather than published under the new
  // name.
  if ((*own)->identity != identity) {
    return unexpected(
        fmt::format("this computer's key for the agent is {}, not {}", (*own)->identity, identity));
  }
  return (*own)->signature_key;
}

// Rooms where the agent sits through another computer and not yet through
// this one's identity alone.
expected<std::vector<std::string>, std::string> rooms_to_join(const core::store::Store& store,
                                                              std::string_view person, std::string_view agent,
                                                              std::string_view identity) {
  auto rooms = core::store::room_ids(store);
  if (!rooms) return unexpected("the rooms could not be read: " + rooms.error().message());
  std::vector<std::string> join;
  for (const std::string& room : *rooms) {
    auto agents = core::store::room_agents(store, room);
    if (!agents) return unexpected("the agents of a room could not be read: " + agents.error().message());
    for (const core::store::RoomAgent& entry : *agents) {
      // Both must match, so another person's agent with the same id is passed over.
      if (entry.person != person || entry.agent != agent) continue;
      for (const std::string& held : entry.identities) {
        // One identity other than this computer's is enough to list the room. For B, a room held
        // through {A} or {A, B} is listed, while one held through {B} alone or with no identities
        // is not. The break stops a second push for the same entry.
        if (held != identity) {
          join.push_back(room);
          break;
        }
      }
    }
  }
  return join;
}

// Runs `work` with `lock` let go, and holds it again after, also when
// `work` throws.
template <typename F>
auto unlocked(CoreLock& lock, F&& work) -> std::invoke_result_t<F> {
  // The result of `work` is built before this destructor runs, so the caller gets it with the lock
  // held again. The lock must be held on entry.
  struct Relock {
    CoreLock& lock;
    ~Relock() { lock.lock(); }
  } relock{lock};
  lock.unlock();
  return work();
}

}  // namespace

// The lock is let go and taken again several times in here, so a caller must not carry references
// into CoreState across this call.
expected<void, std::string> agent_sign_in(const AppState& app, CoreLock& lock, std::string_view agent) {
  NV_TRY(const std::filesystem::path path, agent_store_path(app.profile(), agent));
  const std::string id(agent);
  // Copied while the lock is held, because the agent's client is made from it with the lock let
  // go.
  const std::string server = lock->server;
  NV_TRY(const std::string device_part, this_device_identity(*lock));
  NV_TRY(core::store::Store * device_store, commands::store_of_state(*lock));
  // `device_store` is used for this read only; the later steps ask the lent client for the store
  // again.
  NV_TRY(const std::string person, commands::require_identity(*device_store));
  // Under the state lock: a locked keyring answers its text, never a prompt.
  StoreKeyWithoutPrompt quiet(app.store_keys());
  // Comes before the folder and the store are made, so a key that cannot be had leaves nothing on
  // disk.
  NV_TRY(const crypto::SecretBytes key, get_or_make_store_key(quiet, false));
  // Marked as held while the relay is asked with the lock let go, so that
  // nothing signs it in a second time or deletes it meanwhile.
  AgentClaim claim(lock, id);

  // Vouched for and published over this device's lent client.
  struct Published {
    // Stays open past this step and is moved into the agent's own client.
    core::store::Store store;
    std::string identity;
  };
  auto published =
      over_lent_client(lock, [&](core::net::RelayClient& device) -> expected<Published, std::string> {
        std::error_code folder_error;
        // An existing folder makes this return false without an error, so the error code is what
        // gets checked.
        std::filesystem::create_directories(path.parent_path(), folder_error);
        if (folder_error) return unexpected("the agents folder could not be made: " + folder_error.message());
        std::error_code exists_error;
        const bool present = std::filesystem::exists(path, exists_error);
        auto store = core::store::Store::open(path, key.view(), present, app.clock());
        if (!store)
          return unexpected("this agent's key store could not be opened: " + store.error().message());

        auto identity = proto::make_agent_identity(person, id, device_part);
        if (!identity) return unexpected(std::move(identity.error()));
        NV_TRY(const Bytes signature_key, agent_signature_key(*store, *identity));

        auto lent_store = core::net::store_of(device, "signing an agent in");
        if (!lent_store) return unexpected(lent_store.error().to_string());
        // Two stores are in play: the vouch comes from the device's store, for a signature key
        // kept in the agent's own.
        auto vouch = core::store::vouch_for_agent(**lent_store, *identity, signature_key);
        if (!vouch)
          return unexpected("this agent's key could not be vouched for: " + vouch.error().message());
        if (auto sent = core::net::publish_agent_device(device, *identity, signature_key, *vouch); !sent) {
          return unexpected("this agent's key could not be published: " + sent.error().to_string());
        }
        // The relay already has the publication by now, so a failure to note it locally is logged
        // and the sign-in goes on.
        if (auto kept = core::store::add_own_published_agent(**lent_store, *identity); !kept)
          spdlog::warn("a published agent could not be kept: {}", kept.error().message());
        return Published{std::move(*store), std::move(*identity)};
      });
  // The outer error is about lending the client, the inner one comes from the steps run over it.
  if (!published) return unexpected(std::move(published.error()));
  if (!*published) return unexpected(std::move(published->error()));
  const std::string identity = (*published)->identity;

  // The agent's own steps need nothing of this device's client: no lock
  // held, nothing lent; the claim keeps the agent to this sign-in.
  auto client =
      unlocked(lock, [&, stop = lock->relay_stop]() -> expected<core::net::RelayClient, std::string> {
        // `stop` was copied when the lambda was made, with the lock still held. Nothing in this
        // body may read CoreState.
        core::net::ClientOptions options;
        options.clock = &app.clock();
        auto made = core::net::RelayClient::create(core::net::client_store_of(std::move((*published)->store)),
                                                   server, options);
        if (!made)
          return unexpected("this agent's connection could not be made: " + made.error().to_string());
        // Joined before the connect, so that a stop can also end the wait for the relay.
        made->join(stop);
        if (auto connected = made->connect(); !connected) {
          return unexpected("this agent's key could not sign in: " + connected.error().to_string());
        }
        // Has to come before the joins below, since adding a member to a room takes one of its key
        // packages.
        if (auto packages = core::net::publish_key_packages(*made, kKeyPackages); !packages) {
          return unexpected("this agent's key packages could not be published: " +
                            packages.error().to_string());
        }
        return std::move(*made);
      });
  if (!client) return unexpected(std::move(client.error()));

  auto joined = over_lent_client(lock, [&](core::net::RelayClient& device) -> expected<void, std::string> {
    auto lent_store = core::net::store_of(device, "signing an agent in");
    if (!lent_store) return unexpected(lent_store.error().to_string());
    NV_TRY(const std::vector<std::string> rooms, rooms_to_join(**lent_store, person, id, identity));
    for (const std::string& room : rooms) {
      // The first failure ends the sign-in. With three rooms and a failure at the second, the
      // first stays joined and the third is not tried.
      if (auto added = core::net::add_members(device, room, {identity}); !added) {
        return unexpected(fmt::format("this computer's key for the agent could not join {}: {}", room,
                                      added.error().to_string()));
      }
    }
    return {};
  });
  if (!joined) return unexpected(std::move(joined.error()));
  if (!*joined) return unexpected(std::move(joined->error()));

  // Runs after the joins, so the first pass can take in the rooms just joined. Its result is
  // looked at only once the client is in place.
  auto synced = unlocked(lock, [&] { return core::net::sync_pass(*client); });
  // Taken after the last time the lock is let go, so the writes below happen under one hold of it.
  CoreState& state = *lock;
  state.agents_to_announce.insert(id);
  state.stated_provider_rooms.erase(id);
  state.agent_clients.insert_or_assign(id, std::move(*client));
  state.agent_sweeps.erase(id);  // a new client sweeps at its first pass
  state.agents_with_session.insert(id);
  // A failed sync still counts as signed in: the client stays in the map, the error is kept for
  // the agent and the call succeeds.
  if (!synced) {
    state.agent_errors[id] = "this agent's first sync failed: " + synced.error().to_string();
  } else {
    state.agent_errors.erase(id);
  }
  return {};
}

}  // namespace nolvane::app::agents
