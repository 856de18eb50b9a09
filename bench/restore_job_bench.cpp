// The restore_from_backup command end to end for a backup of 100,000
// messages in 20 rooms, against a real nolvane-relay on loopback: the
// command through the dispatcher as a ratio to restore_backup_folder alone
// into a fresh store of the same backup, and, apart, what its relay steps
// cost on a device of their own: publishing the device, connecting, 2 key
// packages and the 20 rejoins.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/settings_file.h"
#include "app/testing/shell_harness.h"
#include "bench/messages.h"
#include "bench/scratch.h"
#include "core/backup/folder.h"
#include "core/backup/passes.h"
#include "core/backup/recovery_key.h"
#include "core/backup/restore.h"
#include "core/net/fixtures/live_relay.h"
#include "core/ops/devices.h"
#include "core/ops/key_package_ops.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/test_support.h"
#include "tests/relay_driver.h"

namespace nolvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using app::testing::object_of;

// Builds one backed-up store and a live relay, then times restoring that backup in two ways within
// each round: through the shell's command, and by a direct call into an empty store. The fixture
// is built before the measured loop and shared by the rounds, while each round makes and deletes
// its own profile and store folders. After the loop a further device goes through publish,
// connect, key packages and rejoins, which are reported as counters only. A failed step throws
// instead of leaving a figure.
constexpr int kMessages = 100000;
constexpr int kRooms = 20;
// Messages per transaction: 100,000 messages in batches of 1,000 make 100 commits instead of one
// per insert.
constexpr int kBatch = 1000;

using nolvane::bench::ms_since;

// Unwraps a result or throws with the step's name in front. The error types differ in how they
// give their text, so the branch is picked at compile time; a new error type needs message() or a
// branch of its own. For a void result nothing is returned.
template <typename T, typename E>
T must(expected<T, E> v, std::string_view what) {
  if (!v) {
    if constexpr (std::is_same_v<E, core::backup::BackupError> || std::is_same_v<E, core::net::NetError>) {
      throw std::runtime_error(std::string(what) + ": " + v.error().to_string());
    } else if constexpr (std::is_same_v<E, std::string>) {
      throw std::runtime_error(std::string(what) + ": " + v.error());
    } else {
      throw std::runtime_error(std::string(what) + ": " + v.error().message());
    }
  }
  if constexpr (!std::is_void_v<T>) return std::move(*v);
}

std::string room_of(int r) { return "room" + std::to_string(r); }

// A's first computer with 20 rooms open on the relay and 100,000 messages
// among them, backed up into `place`.
struct BackedUp {
  // Declared first and so destroyed last: the member, whose files lie under this folder, and the
  // relay are gone before it.
  core::store::testing::TempDir dir;
  std::unique_ptr<core::net::live::RelayProcess> relay;
  e2e::Member a;
  fs::path place;
  std::string folder_name;
  std::string recovery;

  BackedUp() {
    relay = std::make_unique<core::net::live::RelayProcess>(e2e::relay_binary());
    // An empty address is the only sign of a failed start, so it is checked before any device is
    // made.
    if (relay->address().empty()) throw std::runtime_error("the relay did not start");
    fs::create_directories(dir.path() / "a");
    a = e2e::new_person_device(relay->address(), dir.path() / "a", "a", "ann@example.org", "ann.042",
                               "desk-a1b2c3");
    core::store::RoomRoles roles;
    roles.owner = a.person_id();
    for (int r = 0; r < kRooms; ++r) e2e::open_room(a, room_of(r), roles);
    core::store::Connection& conn = a.store().connection();
    for (int start = 0; start < kMessages; start += kBatch) {
      must(conn.execute_batch("BEGIN IMMEDIATE"), "begin");
      for (int i = start; i < std::min(kMessages, start + kBatch); ++i) {
        // i % kRooms deals the messages out in turn, so each room gets 5,000; message 41, for
        // example, goes to room1.
        must(core::store::insert_message(
                 a.store(), nolvane::bench::filler_message(i, room_of(i % kRooms), a.identity, 1'000 + i)),
             "message");
      }
      must(conn.execute_batch("COMMIT"), "commit");
    }
    place = dir.path() / "place";
    fs::create_directories(place);
    const std::int64_t now = must(core::store::now_ms(a.store()), "now");
    auto on = must(core::backup::enable_folder_backup(a.store(), place, now), "backup on");
    folder_name = on.folder_name;
    // Kept as text because the command takes the key in that form; the direct restore parses it
    // once before the loop.
    recovery = on.recovery_key.value();
    must(core::backup::write_backup(a.store(), now), "backup pass");
  }
};

void BM_RestoreFromBackupEndToEnd(benchmark::State& state) {
  BackedUp b;
  const core::backup::RecoveryKey key = must(core::backup::parse_recovery_key(b.recovery), "key");
  const fs::path folder = b.place / core::backup::kBackupRoot / b.folder_name;
  double command_ms = 0, alone_ms = 0;
  int round = 0;
  for (auto _ : state) {
    // Making the profile and the shell stays out of the reported time.
    state.PauseTiming();
    const fs::path profile = b.dir.path() / ("p" + std::to_string(round));
    // Written before the shell exists, so the harness starts on a profile that already names the
    // relay.
    must(app::set_server_setting(profile, b.relay->address()), "app.json");
    auto shell = std::make_unique<app::testing::ShellHarness>(profile);
    {
      // The waiting login and the picked folder are put straight into the state, so neither a
      // login nor a folder choice is part of the round. The inner block releases the lock before
      // the command is called.
      app::CoreLock lock = app::lock_app_state(*shell->state->core());
      lock->waiting_login = app::WaitingLogin{b.a.person_id(), core::login::SecretText(b.a.person.session)};
      lock->picked_restore_folder = b.place;
    }
    state.ResumeTiming();
    auto start = Clock::now();
    auto answer =
        shell->call("restore_from_backup",
                    object_of({{"key", b.recovery}, {"place", "picked"}, {"folderName", b.folder_name}}),
                    std::chrono::minutes(10));
    command_ms += ms_since(start);
    state.PauseTiming();
    // Two failures are told apart: no answer at all within the ten minutes, and an answer that
    // carries an error.
    if (!answer || !*answer)
      throw std::runtime_error("the restore failed: " + (answer ? answer->error() : "no answer"));
    // The shell goes before the direct restore is timed, and before its profile folder is deleted
    // below.
    shell.reset();
    // The anchor: the same backup into a fresh store, alone.
    const fs::path alone = b.dir.path() / ("alone" + std::to_string(round));
    fs::create_directories(alone);
    {
      core::store::Store fresh =
          must(core::store::Store::open(alone / "store.db", Bytes(32, 7), false), "store");
      must(core::store::set_identity(fresh, b.a.person_id() + "/alone-" + std::to_string(round)), "identity");
      // The clock starts only now, so opening the store and setting its identity do not count
      // towards the direct restore.
      start = Clock::now();
      auto report = must(core::backup::restore_backup_folder(fresh, folder, key), "restore alone");
      alone_ms += ms_since(start);
      if (report.messages_added < kMessages) throw std::runtime_error("the restore missed messages");
    }
    // Each round's stores go at once: two restored copies of the history are large.
    fs::remove_all(profile);
    fs::remove_all(alone);
    ++round;
    // The timer must be running again when the loop takes its next step, since the next round
    // begins by pausing it.
    state.ResumeTiming();
  }
  state.counters["alone_ms"] = alone_ms / round;
  // Both are sums over the same rounds, so the round count cancels out: 9,000 ms against 6,000 ms
  // gives 1.5.
  state.counters["x_restore_alone"] = command_ms / alone_ms;

  // The command's relay steps, each timed on a device of their own.
  fs::create_directories(b.dir.path() / "steps");
  e2e::Member steps =
      e2e::new_device(b.relay->address(), b.dir.path() / "steps", "steps", b.a, "steps-0a1b2c");
  // Dropped so that the connect timed below starts from a device without a connection.
  steps.client->drop_connection();
  auto start = Clock::now();
  must(core::net::publish_device_http(*steps.client, b.a.person.session), "publish");
  state.counters["publish_ms"] = ms_since(start);
  start = Clock::now();
  must(steps.client->connect(), "connect");
  state.counters["connect_ms"] = ms_since(start);
  start = Clock::now();
  must(core::net::publish_key_packages(*steps.client, 2), "key packages");
  state.counters["key_packages_ms"] = ms_since(start);
  start = Clock::now();
  for (int r = 0; r < kRooms; ++r) {
    json::Value body;
    body.set("room", room_of(r));
    must(steps.client->request("rejoin", std::move(body)), "rejoin");
  }
  // One figure for all the rejoins together, sent one after another; 100 ms here means 5 ms a
  // room.
  state.counters["rejoins_20_ms"] = ms_since(start);
}
// A fixed count keeps the library from calling the function again with growing counts, each of
// which would build the whole backup anew. It also makes round 2 when the averages are taken.
BENCHMARK(BM_RestoreFromBackupEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace nolvane
