#include "app/support/guards.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "app/errors/error_path.h"
#include "app/open_stores.h"
#include "app/own_identity.h"
#include "app/report_hook.h"
#include "app/support/readable_texts.h"
#include "base/clock.h"
#include "base/unicode.h"
#include "core/net/store_adapter.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/welcomes.h"
#include "proto/identity.h"

namespace nolvane::app::commands {

CommandResult command_failure(std::string_view text) { return unexpected(ui_error(text)); }

expected<core::net::RelayClient*, std::string> store_or_busy_error(CoreState& state) {
  if (state.backup_running) return unexpected(std::string(kBackupRunning));
  if (state.busy) return unexpected(std::string(kBusy));
  if (state.device) return &*state.device;
  return unexpected(store_error_text(state));
}

std::string store_error_text(const CoreState& state) {
  return state.store_closed_reason ? *state.store_closed_reason : std::string(kStoreNotOpen);
}

expected<core::store::Store*, std::string> store_of_state(CoreState& state) {
  NV_TRY(core::net::RelayClient * client, store_or_busy_error(state));
  auto store = core::net::store_of(*client, "this command");
  if (!store) return unexpected(store.error().to_string());
  return *store;
}

expected<std::shared_ptr<DeviceReader>, std::string> device_reader(CoreState& state) {
  // An open reader serves while the client is lent too: whatever replaces
  // or closes the store drops it first.
  if (state.device_reader) return state.device_reader;
  NV_TRY(core::store::Store * store, store_of_state(state));
  auto opened = store->open_reader();
  if (!opened)
    return unexpected("the local store could not be opened for reading: " + opened.error().message());
  state.device_reader = std::make_shared<DeviceReader>(std::move(*opened));
  return state.device_reader;
}

expected<std::shared_ptr<DeviceWriter>, std::string> device_writer(CoreState& state) {
  if (state.device_writer) return state.device_writer;
  NV_TRY(std::shared_ptr<DeviceReader> reader, device_reader(state));
  auto opened = reader->store.open_writer();
  if (!opened)
    return unexpected("the local store could not be opened for writing: " + opened.error().message());
  state.device_writer = std::make_shared<DeviceWriter>(std::move(*opened));
  return state.device_writer;
}

namespace {

// The guards of a connect: the client of a device that is set up.
expected<core::net::RelayClient*, std::string> connect_guards(CoreState& state) {
  NV_TRY(core::net::RelayClient * client, store_or_busy_error(state));
  auto store = core::net::store_of(*client, "connecting this device");
  if (!store) return unexpected(store.error().to_string());
  NV_TRY(std::optional<std::string> person, this_device_keys(**store));
  if (!person) return unexpected(std::string("this device is not set up yet; log in first"));
  return client;
}

// A relay out of reach starts (or goes on with) an outage; a refusal or
// any other failure is no outage. A device the relay no longer knows sends
// nothing again: what waits is not sent, with the refusal's text.
void note_connect_failed(CoreState& state, const core::net::NetError& error) {
  state.connection_lost = relay_out_of_reach(error);
  if (error.close_code() != core::net::kCloseUnknownDevice || !state.device) return;
  state.device_removed = true;
  state.own_device_count.reset();
  auto store = core::net::store_of(*state.device, "failing the waiting posts");
  auto at = read_clock_ms(state.device->clock());
  if (!store || !at) return;
  auto failed = core::store::fail_every_waiting_message(**store, connect_failure_text(state, error), *at);
  if (!failed) spdlog::warn("the waiting posts could not be failed: {}", failed.error().message());
}

// The guards of a connect, then the connect: a guard's text, or what the
// connect met.
expected<expected<void, core::net::NetError>, std::string> guarded_connect(CoreState& state) {
  NV_TRY(core::net::RelayClient * client, connect_guards(state));
  auto connected = client->connect();
  if (connected) {
    note_connected(state);
  } else {
    note_connect_failed(state, connected.error());
  }
  return expected<expected<void, core::net::NetError>, std::string>(std::in_place, std::move(connected));
}

// The loop connects at once, and its sleep ends now.
void ask_loop_to_connect(CoreState& state) {
  state.connect_asked = true;
  if (state.wake_loop) state.wake_loop();
}

}  // namespace

expected<ReadStore, std::string> read_store(CoreState& state) {
  if (state.device || !state.busy || state.backup_running) {
    NV_TRY(core::store::Store * own, store_of_state(state));
    return ReadStore{own, nullptr, {}};
  }
  NV_TRY(std::shared_ptr<DeviceReader> reader, device_reader(state));
  std::unique_lock reading(reader->mutex);
  return ReadStore{nullptr, std::move(reader), std::move(reading)};
}

CoreLock lock_for_reading_past_backup(SharedCore& core) {
  CoreLock lock = lock_for_reading(core);
  // Only the backup is waited out: work that takes the client as it ends,
  // which may wait for the relay, is read through as lock_for_reading does.
  while (lock->backup_running) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock = lock_for_reading(core);
  }
  return lock;
}

expected<void, std::string> connect_this_device(CoreState& state) {
  if (state.connection_up) return {};
  NV_TRY(auto connected, guarded_connect(state));
  if (!connected) return unexpected(connect_failure_text(state, connected.error()));
  return {};
}

namespace {

// Lets the lock go for a moment, then waits for it again in turn.
void let_go_a_moment(CoreLock& lock) {
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  lock.lock();
}

}  // namespace

void await_parked_sends(CoreLock& lock) {
  const std::uint64_t generation = lock->device_generation;
  const auto settled = [&] {
    if (!lock->device || lock->device_generation != generation) return true;
    return std::ranges::all_of(lock->device->parked_sends, [&](const auto& entry) {
      return lock->device->parked_settled(entry.second.request);
    });
  };
  while (!settled()) let_go_a_moment(lock);
}

namespace {

expected<void, std::string> connect_with_lock(CoreLock& lock) {
  for (;;) {
    if (lock->connection_up) return {};
    NV_TRY_VOID(connect_guards(*lock));
    if (lock->connecting) {
      // The loop's connect serves this command too.
      // Lent or closed meanwhile: that is the answer.
      while (lock->connecting) {
        let_go_a_moment(lock);
        NV_TRY_VOID(connect_guards(*lock));
      }
      if (lock->connection_up) return {};
      // Refused: the connect of its own above says so.
      if (!lock->connection_lost) continue;
      return unexpected(std::string(kConnectionLost));
    }
    auto connected = connect_letting_go(lock);
    if (!connected) return unexpected(connect_failure_text(*lock, connected.error()));
    if (*connected) return {};
    // The client was lent or replaced meanwhile: its guards again.
  }
}

// Lets the lock go while the client is lent to other work than a backup (a
// command's or the post sender's relay work, the answering's exchange), as
// long as a person's command waits for a lent client; the guards then
// answer with the job's text.
void wait_for_lent_client(CoreLock& lock) {
  const auto give_up = std::chrono::steady_clock::now() + kLentWaitLimit;
  bool waiting = false;
  while (!lock->device && lock->busy && !lock->backup_running && std::chrono::steady_clock::now() < give_up) {
    if (!waiting) ++lock->lent_waiters;
    waiting = true;
    let_go_a_moment(lock);
  }
  if (waiting) end_lent_wait(*lock);
}

}  // namespace

expected<void, std::string> connect_this_device(CoreLock& lock) {
  // Another command may take the client out while this one waits for the
  // connect: it is waited for again, and a connection it left dead is
  // connected again, a few times at most.
  for (int round = 0; round < 3; ++round) {
    wait_for_lent_client(lock);
    // A send on its way goes first in its room's flush: its answer is waited
    // for here, with the lock let go, not in the flush; a connection lost
    // meanwhile is connected again.
    await_parked_sends(lock);
    auto connected = connect_with_lock(lock);
    if (lock->device || !lock->busy) return connected;
  }
  return connect_with_lock(lock);
}

expected<bool, std::string> connect_unless_out_of_reach(CoreLock& lock) {
  // A client lent while this connect let the lock go is waited for, as
  // connect_this_device does, a few times at most; the caller waited for it
  // before.
  for (int round = 0; round < 3; ++round) {
    if (round > 0) wait_for_lent_client(lock);
    if (lock->connection_up) return true;
    NV_TRY_VOID(connect_guards(*lock));
    if (lock->connection_lost || lock->connecting) {
      ask_loop_to_connect(*lock);
      return false;
    }
    auto connected = connect_letting_go(lock);
    if (!connected) {
      if (!relay_out_of_reach(connected.error()))
        return unexpected(connect_failure_text(*lock, connected.error()));
      ask_loop_to_connect(*lock);
      return false;
    }
    if (*connected) return true;
    // The client was lent or replaced meanwhile: its guards again.
  }
  NV_TRY_VOID(connect_guards(*lock));
  ask_loop_to_connect(*lock);
  return false;
}

expected<bool, core::net::NetError> connect_letting_go(CoreLock& lock) {
  const std::uint64_t generation = lock->device_generation;
  NV_TRY(core::net::ConnectAttempt attempt, lock->device->begin_connect());
  lock->connecting = true;
  // Whatever leaves here, leaves with the lock held and the mark gone.
  struct Mark {
    CoreLock& lock;
    ~Mark() {
      if (!lock.owns_lock()) lock.lock();
      lock->connecting = false;
    }
  } mark{lock};
  // The client this attempt is for is still there and still unconnected.
  enum class Now { Ours, Connected, Gone };
  const auto look = [&] {
    if (!lock->device || lock->device_generation != generation) return Now::Gone;
    return lock->connection_up ? Now::Connected : Now::Ours;
  };
  lock.unlock();
  auto opened = attempt.open();
  lock.lock();
  if (Now now = look(); now != Now::Ours) return now == Now::Connected;
  const auto failed = [&](core::net::NetError error) {
    note_connect_failed(*lock, error);
    return unexpected(std::move(error));
  };
  if (!opened) return failed(std::move(opened.error()));
  if (auto signed_in = lock->device->sign_connect(attempt); !signed_in)
    return failed(std::move(signed_in.error()));
  lock.unlock();
  auto ready = attempt.hello();
  lock.lock();
  if (Now now = look(); now != Now::Ours) return now == Now::Connected;
  if (!ready) return failed(std::move(ready.error()));
  lock->device->finish_connect(std::move(attempt));
  note_connected(*lock);
  return true;
}

expected<std::string, std::string> require_own_identity(const core::store::Store& store) {
  NV_TRY(std::optional<std::string> own, stored_own_identity(store));
  if (!own) return unexpected(std::string("this device has no identity yet"));
  return std::move(*own);
}

expected<std::string, std::string> require_identity(const core::store::Store& store) {
  NV_TRY(const std::string own, require_own_identity(store));
  return std::string(proto::person_of(own));
}

expected<std::optional<std::string>, std::string> check_same_person(
    const std::optional<std::string>& stored_identity, std::string_view person,
    std::string_view device_part) {
  if (stored_identity) {
    if (proto::person_of(*stored_identity) == person) return std::optional<std::string>();
    return unexpected(std::string("this computer is already set up for a different person"));
  }
  return std::optional<std::string>(fmt::format("{}/{}", person, device_part));
}

expected<std::string, std::string> member_name_check(const core::store::Store& store, std::string_view room,
                                                     std::string_view name) {
  NV_TRY(std::vector<std::string> people, people_of_room(store, room));
  const std::string_view wanted = trim_white_space(name);
  if (wanted.empty()) return unexpected(std::string("the member is empty"));
  std::optional<std::string> found;
  for (const std::string& person : people) {
    auto nickname = core::store::person_nickname(store, person);
    if (!nickname) {
      return unexpected(
          fmt::format("the nickname of a member could not be read: {}", nickname.error().message()));
    }
    if (!*nickname || **nickname != wanted) continue;
    if (found) return unexpected(fmt::format("more than one member is named {}", wanted));
    found = person;
  }
  if (!found) return unexpected(fmt::format("no member is named {}", wanted));
  return std::move(*found);
}

expected<std::pair<std::string, std::string>, std::string> check_member_action(CoreLock& lock,
                                                                               std::string_view room,
                                                                               std::string_view name) {
  const std::string trimmed(trim_white_space(room));
  if (trimmed.empty()) return unexpected(std::string("the room is empty"));
  NV_TRY_VOID(connect_this_device(lock));
  NV_TRY(core::store::Store * store, store_of_state(*lock));
  auto person = member_name_check(*store, trimmed, name);
  if (!person) return unexpected(hook::readable_error_text(*store, std::move(person.error())));
  return std::pair{trimmed, std::move(*person)};
}

expected<core::store::RoomRoles, std::string> roles_unknown_text(const core::store::Store& store,
                                                                 std::string_view room) {
  auto roles = core::store::room_roles(store, room);
  if (!roles) {
    return unexpected(fmt::format("the roles of {} could not be read: {}", room, roles.error().message()));
  }
  if (!*roles) return unexpected(std::string("this room's roles are not known yet; sync the room first"));
  return std::move(**roles);
}

Role role_of_person(const core::store::RoomRoles& roles, std::string_view person) {
  if (roles.owner == person) return Role::Owner;
  if (std::find(roles.admins.begin(), roles.admins.end(), person) != roles.admins.end()) return Role::Admin;
  return Role::Member;
}

expected<std::vector<std::string>, std::string> people_of_room(const core::store::Store& store,
                                                               std::string_view room) {
  auto members = core::store::room_members(store, room);
  if (!members) {
    return unexpected(
        fmt::format("the members of {} could not be read: {}", room, members.error().message()));
  }
  std::vector<std::string> people;
  for (const std::string& identity : *members) {
    std::string person(proto::person_of(identity));
    if (std::find(people.begin(), people.end(), person) == people.end()) people.push_back(std::move(person));
  }
  std::sort(people.begin(), people.end());
  return people;
}

}  // namespace nolvane::app::commands
