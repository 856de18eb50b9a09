// The reading commands through the dispatcher over large stores: `messages`
// for a room of 10,000 messages (1,000 files, 500 mentions, 20 authors)
// against `room_messages` of the same room alone (target: within 3x, and
// 150 ms), `rooms` over 200 rooms holding 200,000 messages (60 ms), and a
// `photo_data` cache hit for a 5 MiB picture (5 ms), and a miss of the same
// size against a real nolvane-relay beside `fetch_room_file` of the file
// alone. The bridge round trip of `rooms` is in bridge_bench.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/checks/file_lookup.h"
#include "app/commands/files_commands.h"
#include "app/commands/room_messages.h"
#include "app/errors/readable.h"
#include "app/rows/json_writer.h"
#include "app/testing/shell_harness.h"
#include "bench/memory.h"
#include "core/net/store_adapter.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/records/message.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/kept_files.h"
#include "core/store/key_changes.h"
#include "core/store/messages.h"
#include "core/store/store.h"
#include "core/store/test_support.h"
#include "crypto/random.h"
#include "tests/host/seed/seed.h"
#include "tests/relay_driver.h"

namespace {

using namespace nolvane;
namespace store = core::store;

// Benchmarks here share two fixtures, each built on first use before a timed loop starts. One is a
// large seeded store held by a client in a shell's state, the other a live relay with two members
// and one posted picture. Command benchmarks go through the shell's dispatcher and time the whole
// answer, while their anchors take the core lock and call the underlying functions directly.
// Comparing the two shows what the dispatcher, the row building and the JSON text each add.
constexpr int kRoomMessages = 10'000;
constexpr int kAllMessages = 200'000;
constexpr int kAuthors = seed::kSeedAuthors;
const std::string kBigRoom(seed::kSeedBigRoom);

// Twenty authors; the first room holds 10,000 messages, every tenth with a
// file and every twentieth mentioning this person, the others share the rest.
void fill(store::Store& s) {
  // The total includes the big room, so 190,000 messages remain for the other 199 rooms, about 955
  // each on average.
  seed::seed_store(s, {.rooms = 200, .messages = kAllMessages, .big_room_messages = kRoomMessages});
}

std::string person(int i) { return seed::seed_person(i); }

struct Data {
  app::testing::ShellHarness shell;
  // The store is filled while this constructor still owns it, then moved into the client, and the
  // client into the core state. From then on it is reached through core->device. No relay is
  // started for this fixture, so its benchmarks must be answerable from local data.
  Data() {
    auto s = store::Store::open(shell.dir.path() / "filled.db", Bytes(32, 7), false);
    if (!s) throw std::runtime_error(s.error().message());
    fill(*s);
    auto client =
        core::net::RelayClient::create(core::net::client_store_of(std::move(*s)), "http://127.0.0.1:9");
    if (!client) throw std::runtime_error(client.error().to_string());
    app::CoreLock core = app::lock_app_state(*shell.state->core());
    core->device.emplace(std::move(*client));
  }
  std::size_t call_size(std::string_view name, const json::Value& args) {
    auto answer = shell.call(name, args, std::chrono::seconds(60));
    // The answer has two layers: the outer one is empty when nothing came back within 60 seconds,
    // the inner one holds the command's error. Both throw, so a quick failure can't pass for a
    // fast run.
    if (!answer || !*answer) throw std::runtime_error(std::string(name) + " failed");
    return std::move(**answer).text().size();
  }
};

// The pointer is static, so repeated runs of a benchmark function and the other benchmarks reuse
// one filled store. Callers fetch it before their loop, which keeps the filling out of the
// measured time.
Data& data() {
  static Data* d = new Data();
  return *d;
}

void BM_MessagesCommand(benchmark::State& state) {
  Data& d = data();
  const json::Value args = app::testing::object_of({{"room", kBigRoom}});
  std::size_t bytes = 0;
  // The peak is reset after the fixture exists, and the resident size read next is the baseline,
  // so the cost of filling the store isn't counted as a rise. Both readings are in KiB: a baseline
  // of 204,800 and a high-water mark of 256,000 give 51,200 / 1024 = 50 MiB.
  bench::reset_peak();
  const long before = bench::status_kib("VmRSS");
  for (auto _ : state) bytes = d.call_size("messages", args);
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rise_MiB"] = static_cast<double>(bench::status_kib("VmHWM") - before) / 1024.0;
}
// Wall time is used because the caller waits for the dispatcher; the CPU time of the calling
// thread would leave out work done on another thread.
BENCHMARK(BM_MessagesCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the room's messages alone, read from the same store.
void BM_RoomMessagesAlone(benchmark::State& state) {
  Data& d = data();
  // The lock is taken once and held for the whole run, so its cost stays out of the loop. The
  // store reference below points into core->device and must not outlive this lock.
  app::CoreLock core = app::lock_app_state(*d.shell.state->core());
  store::Store& s = **core::net::store_of(*core->device, "bench");
  std::size_t rows = 0;
  for (auto _ : state) {
    auto got = store::room_messages(s, kBigRoom);
    // A failed read counts as 0 rows, so the counter should read 10000 when the room was really
    // read.
    rows = got ? got->size() : 0;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_RoomMessagesAlone)->Unit(benchmark::kMillisecond);

// Where the command's time goes: the rows without the dispatcher, then
// their JSON text alone.
void BM_MessageRowsAlone(benchmark::State& state) {
  Data& d = data();
  app::CoreLock core = app::lock_app_state(*d.shell.state->core());
  store::Store& s = **core::net::store_of(*core->device, "bench");
  std::size_t rows = 0;
  for (auto _ : state) {
    // This calls the row builder directly, on the benchmark's own thread. Set against the plain
    // message read it shows the cost of files, mentions, names and the like; set against the
    // command, the cost of dispatch and JSON.
    auto got = app::commands::room_message_rows(s, kBigRoom);
    if (!got) throw std::runtime_error(got.error());
    rows = got->size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_MessageRowsAlone)->Unit(benchmark::kMillisecond);

// The room-wide reads the rows make, one at a time.
template <typename Read>
void room_read(benchmark::State& state, Read read) {
  // Read is called with the open store and must return a result whose value has a size() and whose
  // error has a message(). The lock is taken outside the loop, so an iteration times just the
  // read.
  Data& d = data();
  app::CoreLock core = app::lock_app_state(*d.shell.state->core());
  store::Store& s = **core::net::store_of(*core->device, "bench");
  for (auto _ : state) {
    auto got = read(s);
    if (!got) throw std::runtime_error(got.error().message());
    benchmark::DoNotOptimize(got->size());
  }
}
void BM_RoomFilesRead(benchmark::State& state) {
  room_read(state, [](store::Store& s) { return store::room_message_files(s, kBigRoom); });
}
void BM_RoomMentionsRead(benchmark::State& state) {
  room_read(state, [](store::Store& s) { return store::room_message_mentions(s, kBigRoom); });
}
void BM_RoomKeepStatesRead(benchmark::State& state) {
  room_read(state, [](store::Store& s) { return store::room_file_keep_states(s, kBigRoom); });
}
void BM_UnacceptedDevicesRead(benchmark::State& state) {
  // Unlike the three reads above, this one takes no room id, so its cost isn't tied to the size of
  // the big room.
  room_read(state, [](store::Store& s) { return store::unaccepted_devices(s); });
}
// The twenty authors' names, as the rows look each up once.
void BM_AuthorNamesRead(benchmark::State& state) {
  Data& d = data();
  app::CoreLock core = app::lock_app_state(*d.shell.state->core());
  store::Store& s = **core::net::store_of(*core->device, "bench");
  for (auto _ : state) {
    // One iteration looks up every author, so the reported time is for the whole set; divide it by
    // kAuthors for a single name.
    for (int p = 0; p < kAuthors; ++p) {
      auto name = app::person_display_name(s, kBigRoom, person(p));
      if (!name) throw std::runtime_error(name.error());
      benchmark::DoNotOptimize(name->name.size());
    }
  }
}
BENCHMARK(BM_UnacceptedDevicesRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuthorNamesRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomFilesRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomMentionsRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomKeepStatesRead)->Unit(benchmark::kMillisecond);

void BM_MessageRowsJsonText(benchmark::State& state) {
  Data& d = data();
  std::vector<app::rows::MessageView> rows;
  {
    // The rows are read once in their own scope, so the core lock is released before timing starts
    // and the loop measures nothing but turning them into text.
    app::CoreLock core = app::lock_app_state(*d.shell.state->core());
    store::Store& s = **core::net::store_of(*core->device, "bench");
    rows = app::commands::room_message_rows(s, kBigRoom).value();
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = app::rows::to_json(rows).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MessageRowsJsonText)->Unit(benchmark::kMillisecond);

void BM_RoomsCommand(benchmark::State& state) {
  Data& d = data();
  std::size_t bytes = 0;
  // The command takes no arguments, hence the empty object. The time includes taking the answer's
  // text to measure its size.
  for (auto _ : state) bytes = d.call_size("rooms", json::Object{});
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RoomsCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// A hit: the picture's data URL is already in the window's cache, as after
// the first showing.
void BM_PhotoDataCacheHit(benchmark::State& state) {
  Data& d = data();
  const std::string picture(5 * 1024 * 1024, 'x');
  // The key must be built from the same room, message and index as the arguments below. If they
  // differed, the command would not find the entry planted here and the run would not measure a
  // hit.
  const std::string key = app::checks::join_with_slashes(kBigRoom, "m0", 0);
  {
    std::lock_guard window(d.shell.state->window_mutex);
    // Only the picture's size matters. Base64 writes four characters for three bytes, so 5,242,880
    // bytes give 1,747,626 whole groups and 6,990,504 characters; the two bytes left over are
    // ignored. The mutex is released at the end of this scope, before the first call.
    app::commands::cache_picture(d.shell.state->window.pictures, key,
                                 "data:image/jpeg;base64," + std::string(picture.size() / 3 * 4, 'A'));
  }
  const json::Value args =
      app::testing::object_of({{"room", kBigRoom}, {"message", "m0"}, {"index", std::int64_t{0}}});
  std::size_t bytes = 0;
  for (auto _ : state) bytes = d.call_size("photo_data", args);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PhotoDataCacheHit)->Unit(benchmark::kMillisecond)->UseRealTime();

// A live room: A posts one 5 MiB picture, B reads it and its client goes
// into a shell's state, where `photo_data` finds it.
struct PictureRoom {
  static constexpr std::string_view kRoom = "pictures";
  store::testing::TempDir dir;
  std::unique_ptr<core::net::live::RelayProcess> relay;
  e2e::Member a;
  e2e::Member b;
  app::testing::ShellHarness shell;
  // The file's record as B stored it, kept so that the anchor can fetch the same file without
  // going through the command.
  store::MessageFile file;

  // The steps depend on each other: B's key package must be published before A can take it, the
  // adding change must be flushed before B can join from its welcome, and B must have joined
  // before it can read the post. Any failed step throws, so no benchmark runs on a half-built
  // room.
  PictureRoom() {
    namespace fs = std::filesystem;
    relay = std::make_unique<core::net::live::RelayProcess>(e2e::relay_binary());
    const std::string server = relay->address();
    if (server.empty()) throw std::runtime_error("the relay did not start");
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    a = e2e::new_person_device(server, dir.path() / "a", "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    b = e2e::new_person_device(server, dir.path() / "b", "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    store::RoomRoles roles;
    roles.owner = a.person_id();
    e2e::open_room(a, kRoom, roles);
    e2e::publish_key_packages(b, 1);
    const Bytes package = e2e::take_key_package(a, b.identity);
    // Enqueueing only places the change in A's outbox; the flush below sends it. B then waits for
    // the welcome and joins with the same roles A opened the room with.
    if (!core::outbox::enqueue_change(a.store(), kRoom, "add-b", {package}, {}, now_of(a)))
      throw std::runtime_error("adding B");
    e2e::flush_outbox(a, kRoom);
    e2e::read_room(a, kRoom);
    e2e::send_welcomes(a);
    e2e::join_from_welcome(b, e2e::wait_for_welcome(b, kRoom), roles, a);

    const fs::path source = dir.path() / "source.jpg";
    const Bytes bytes = crypto::random_bytes_or_throw(5 * 1024 * 1024, "picture");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the upload opens the file. The content is random bytes; only the name and type say JPEG.
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto in = core::net::upload_room_file(*a.client, kRoom, source, "garden.jpg", "image/jpeg");
    if (!in) throw std::runtime_error("upload: " + in.error().to_string());
    core::records::MessageContent content;
    // The post carries the file description returned by the upload. Its id, "pic1", is what B's
    // store is asked for below and what the photo_data arguments name.
    content.value =
        core::records::MessageContent::Post{"pic1", "the garden", std::nullopt, {*in}, {}, std::nullopt};
    if (!core::outbox::enqueue_message(a.store(), kRoom, content, now_of(a)))
      throw std::runtime_error("post");
    e2e::flush_outbox(a, kRoom);
    e2e::read_room(b, kRoom);
    auto files = store::message_files(b.store(), "pic1");
    if (!files || files->size() != 1) throw std::runtime_error("B did not store the picture");
    file = (*files)[0];
    app::CoreLock core = app::lock_app_state(*shell.state->core());
    // B's client, and its store with it, moves into the shell here, so b must not be used for
    // requests or reads afterwards.
    core->device.emplace(std::move(*b.client));
  }

  static std::int64_t now_of(e2e::Member& m) { return *store::now_ms(m.store()); }
};

// Kept apart from data() so that a run filtered to the store benchmarks starts no relay, and a run
// of the picture benchmarks alone fills no large store.
PictureRoom& picture_room() {
  static PictureRoom* r = new PictureRoom();
  return *r;
}

// A miss: the cache is emptied before each call, so every call downloads,
// opens and encodes the picture.
void BM_PhotoDataMiss(benchmark::State& state) {
  PictureRoom& r = picture_room();
  const json::Value args = app::testing::object_of(
      {{"room", std::string(PictureRoom::kRoom)}, {"message", "pic1"}, {"index", std::int64_t{0}}});
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Emptying the cache is left out of the time. The window lock ends with its scope, before the
    // clock resumes and the command is called.
    state.PauseTiming();
    {
      std::lock_guard window(r.shell.state->window_mutex);
      r.shell.state->window.pictures = {};
    }
    state.ResumeTiming();
    auto answer = r.shell.call("photo_data", args, std::chrono::seconds(60));
    if (!answer || !*answer) throw std::runtime_error("photo_data failed");
    // Writing the answer out as text happens while the clock runs, so it is part of the reported
    // time.
    bytes = json::write(**answer).size();
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PhotoDataMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

// Its anchor: fetch_room_file of the same file alone, into a plain file.
void BM_FetchRoomFileAlone(benchmark::State& state) {
  PictureRoom& r = picture_room();
  const std::filesystem::path out = r.dir.path() / "fetched.jpg";
  for (auto _ : state) {
    {
      // The lock is taken anew in each iteration and released before the clock is paused, so the
      // time covers locking and fetching.
      app::CoreLock core = app::lock_app_state(*r.shell.state->core());
      auto fetched = core::net::fetch_room_file(*core->device, PictureRoom::kRoom, out, r.file);
      if (!fetched) throw std::runtime_error("fetch_room_file: " + fetched.error().to_string());
    }
    state.PauseTiming();
    // The fetched file is removed outside the measured time so that each iteration writes to a
    // path that doesn't exist yet.
    std::filesystem::remove(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FetchRoomFileAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
