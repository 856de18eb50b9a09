// The reading commands through the dispatcher over large stores: `messages`
// for a room of 10,000 messages (1,000 files, 500 mentions, 20 authors)
// against `room_messages` of the same room alone (target: within 3x, and
// 150 ms), `rooms` over 200 rooms holding 200,000 messages (60 ms), and a
// `photo_data` cache hit for a 5 MiB picture (5 ms). The bridge round trip of
// `rooms` is in bridge_bench.
#include <benchmark/benchmark.h>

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
#include "core/records/message.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/kept_files.h"
#include "core/store/key_changes.h"
#include "core/store/messages.h"
#include "core/store/new_room.h"
#include "core/store/people.h"
#include "core/store/record_adapters.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;
namespace store = core::store;

constexpr int kRoomMessages = 10'000;
constexpr int kRooms = 200;
constexpr int kAllMessages = 200'000;
constexpr int kAuthors = 20;
const std::string kMe(32, 'a');
const std::string kBigRoom = "room0";

template <typename T>
void must(const T& result, const char* step) {
  if (!result) throw std::runtime_error(step);
}

std::string person(int i) {
  std::string id = std::to_string(1000 + i);
  return std::string(32 - id.size(), 'b') + id;
}

// Twenty authors; the first room holds 10,000 messages, every tenth with a
// file and every twentieth mentioning this person, the others share the rest.
void fill(store::Store& s) {
  must(store::make_account_key(s), "account key");
  must(store::set_identity(s, kMe + "/desk"), "identity");
  must(store::remember_own_person(s, "ann.001"), "own person");
  auto tx = store::Transaction::begin(s.connection());
  must(tx, "begin");
  for (int p = 0; p < kAuthors; ++p)
    must(store::remember_person_key_rows(s, person(p), Bytes(32, static_cast<std::uint8_t>(p + 1)),
                                         "person." + std::to_string(100 + p), 1),
         "person");
  for (int r = 0; r < kRooms; ++r) {
    const std::string room = "room" + std::to_string(r);
    must(store::insert_new_room(s, room, room, store::RoomRoles{.owner = kMe}), "room");
    must(store::StoreRoomNames(s).put_room_name(room, "Room " + std::to_string(r), std::nullopt), "name");
  }
  for (int i = 0; i < kAllMessages; ++i) {
    const bool big = i < kRoomMessages;
    store::StoredMessage m;
    m.id = "m" + std::to_string(i);
    m.room = big ? kBigRoom : "room" + std::to_string(1 + i % (kRooms - 1));
    m.author = person(i % kAuthors) + "/phone";
    m.sent_at = 1'000 + i;
    m.text = "message " + std::to_string(i) + " about the garden" +
             (big && i % 20 == 0 ? std::string(" [Ann](mention:0)") : std::string()) + " and the river";
    must(store::insert_message(s, m), "message");
    if (!big) continue;
    if (i % 20 == 0)
      must(store::add_mention(s, m.id, {core::records::Mention{core::records::Mention::Person{kMe}}}),
           "mention");
    if (i % 10 == 0)
      must(store::add_message_file(s, m.id,
                                   {{"p" + std::to_string(i) + ".jpg", 5 * 1024 * 1024, "image/jpeg", "ref",
                                     std::string(64, 'a'), std::string(64, 'b')}}),
           "file");
  }
  must(tx->commit(), "commit");
}

struct Data {
  app::testing::ShellHarness shell;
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
    if (!answer || !*answer) throw std::runtime_error(std::string(name) + " failed");
    return json::write(**answer).size();
  }
};

Data& data() {
  static Data* d = new Data();
  return *d;
}

void BM_MessagesCommand(benchmark::State& state) {
  Data& d = data();
  const json::Value args = app::testing::object_of({{"room", kBigRoom}});
  std::size_t bytes = 0;
  bench::reset_peak();
  const long before = bench::status_kib("VmRSS");
  for (auto _ : state) bytes = d.call_size("messages", args);
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rise_MiB"] = static_cast<double>(bench::status_kib("VmHWM") - before) / 1024.0;
}
BENCHMARK(BM_MessagesCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the room's messages alone, read from the same store.
void BM_RoomMessagesAlone(benchmark::State& state) {
  Data& d = data();
  app::CoreLock core = app::lock_app_state(*d.shell.state->core());
  store::Store& s = **core::net::store_of(*core->device, "bench");
  std::size_t rows = 0;
  for (auto _ : state) {
    auto got = store::room_messages(s, kBigRoom);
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
  room_read(state, [](store::Store& s) { return store::unaccepted_devices(s); });
}
// The twenty authors' names, as the rows look each up once.
void BM_AuthorNamesRead(benchmark::State& state) {
  Data& d = data();
  app::CoreLock core = app::lock_app_state(*d.shell.state->core());
  store::Store& s = **core::net::store_of(*core->device, "bench");
  for (auto _ : state) {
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
  for (auto _ : state) bytes = d.call_size("rooms", json::Object{});
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RoomsCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// A hit: the picture's data URL is already in the window's cache, as after
// the first showing.
void BM_PhotoDataCacheHit(benchmark::State& state) {
  Data& d = data();
  const std::string picture(5 * 1024 * 1024, 'x');
  const std::string key = app::checks::join_with_slashes(kBigRoom, "m0", 0);
  {
    std::lock_guard window(d.shell.state->window_mutex);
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

}  // namespace
