// The guards every command body passes before it touches this device's store
// or the relay, and the small look-ups they share. Each gives what was asked
// for or a finished English text that the command returns unchanged.
//
// All run with the state lock held by the caller; only connect_this_device,
// connect_unless_out_of_reach and check_member_action wait (for the relay handshake, within its own time
// limits), and the forms that take the lock let it go while they wait. Order in a command:
// connect_this_device before any relay request, store_or_busy_error before each use of the store. No guard
// changes stored data; only a successful connect (connection_up) and the first device_reader (the reader it
// opens) change the state.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.h"
#include "app/support/command_context.h"
#include "base/expected.h"
#include "core/net/client.h"
#include "core/store/store.h"
#include "core/store/types.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kBackupRunning = "a backup is running; try again in a moment";
inline constexpr std::string_view kBusy = "busy; try again in a moment";
// While link_approve adds a new computer, which lets go of the lock between steps.
inline constexpr std::string_view kApprovingRefusal = "a new device is being added; wait for it to finish";
inline constexpr std::string_view kStoreNotOpen = "the local store is not open";

// This device's client, unless a backup runs, other long work runs, or the
// store is closed, in that order of precedence.
[[nodiscard]] expected<core::net::RelayClient*, std::string> store_or_busy_error(CoreState& state);
// Why the store is not open.
std::string store_error_text(const CoreState& state);
// This device's store through its client.
[[nodiscard]] expected<core::store::Store*, std::string> store_of_state(CoreState& state);
// The reader of this device's store, opened here at its first use, also
// while the client is lent once it is open; else the guard's texts as
// store_or_busy_error, or why the reader did not open.
[[nodiscard]] expected<std::shared_ptr<DeviceReader>, std::string> device_reader(CoreState& state);
// The store's writer (DeviceWriter), opened from the reader's connection while
// the client is lent.
[[nodiscard]] expected<std::shared_ptr<DeviceWriter>, std::string> device_writer(CoreState& state);

// What a reading command reads, under the held lock: this device's own
// store, or, while the client is lent to other work than a backup (a
// command or the answering waiting for the relay), the reader's, its lock
// held meanwhile, so that the page's reads go on.
struct ReadStore {
  core::store::Store* own = nullptr;
  std::shared_ptr<DeviceReader> reader;
  std::unique_lock<std::mutex> reading;
  const core::store::Store& get() const { return own ? *own : reader->store; }
};
[[nodiscard]] expected<ReadStore, std::string> read_store(CoreState& state);
// lock_for_reading for a read that waits out a backup (which leaves no
// reader to read through) but reads through any other lending.
CoreLock lock_for_reading_past_backup(SharedCore& core);

// Returns at once while connection_up is set; otherwise connects this
// device, which must be set up, and sets connection_up. A failed connect is
// worded by connect_failure_text.
[[nodiscard]] expected<void, std::string> connect_this_device(CoreState& state);
// The same from a command that holds `lock`: the relay could hold a connect
// for its whole open limit, so this waits for the loop's connect when one
// runs, or connects with connect_letting_go, with the lock let go meanwhile;
// then it waits out the sends on their way (await_parked_sends). What the
// command looked at before may have changed when it answers: it takes the
// client and the store again after.
[[nodiscard]] expected<void, std::string> connect_this_device(CoreLock& lock);

// Lets the lock go until each room's send on its way (parked_sends) has its
// answer, or can have none, so that the flush that takes it waits for
// nothing; returns at once when none is on its way. connect_this_device with
// the lock ends with it.
void await_parked_sends(CoreLock& lock);

// The same for work that can wait in the outbox: a relay out of reach
// (relay_out_of_reach) is no failure, only false (not connected); the
// background loop connects and its pass sends what waits. While the
// connection is lost (connection_lost) or the loop connects, it answers
// false without a connect of its own; else it connects with
// connect_letting_go, with the lock let go meanwhile, and takes the client
// again after. Whenever it answers false the loop is asked to connect at
// once (connect_asked).
[[nodiscard]] expected<bool, std::string> connect_unless_out_of_reach(CoreLock& lock);

// Connects this device's client, which must be there and set up, letting
// the lock go for every wait on the relay (connecting is set meanwhile):
// true once connected, by this attempt or by a command meanwhile; false
// when the client was lent or replaced meanwhile (the attempt is dropped);
// else what the connect met.
[[nodiscard]] expected<bool, core::net::NetError> connect_letting_go(CoreLock& lock);

// This device's full identity; "this device has no identity yet" before it
// has one.
[[nodiscard]] expected<std::string, std::string> require_own_identity(const core::store::Store& store);

// The person part of this device's identity.
[[nodiscard]] expected<std::string, std::string> require_identity(const core::store::Store& store);

// None when the stored identity is the given person's (it is kept), else the
// new identity "person/device part" when none is stored.
[[nodiscard]] expected<std::optional<std::string>, std::string> check_same_person(
    const std::optional<std::string>& stored_identity, std::string_view person, std::string_view device_part);

// The person id of the one member of the room whose nickname is the typed
// name, trimmed, byte for byte.
[[nodiscard]] expected<std::string, std::string> member_name_check(const core::store::Store& store,
                                                                   std::string_view room,
                                                                   std::string_view name);

// Connects (connect_this_device with the lock), then finds the member: the
// trimmed room id and the person id.
[[nodiscard]] expected<std::pair<std::string, std::string>, std::string> check_member_action(
    CoreLock& lock, std::string_view room, std::string_view name);

[[nodiscard]] expected<core::store::RoomRoles, std::string> roles_unknown_text(
    const core::store::Store& store, std::string_view room);

enum class Role { Owner, Admin, Member };
Role role_of_person(const core::store::RoomRoles& roles, std::string_view person);

// The distinct person ids of the room's members (agents count for their
// person), sorted by bytes.
[[nodiscard]] expected<std::vector<std::string>, std::string> people_of_room(const core::store::Store& store,
                                                                             std::string_view room);

// A command that failed with `text`, passed through ui_error.
CommandResult command_failure(std::string_view text);

}  // namespace nolvane::app::commands
