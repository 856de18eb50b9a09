// New-message notifications over 200 arrivals in 50 rooms, from the mark
// to the finished batch, against the arrival read alone on the same store
// (the anchor: the batch should stay within three times of it). The store is
// keyed and filled through its own functions, as the app fills it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/notify/notifications.h"
#include "app/state.h"
#include "app/store_key.h"
#include "bench/scratch.h"
#include "core/net/store_adapter.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/message_queries.h"
#include "core/store/messages.h"
#include "core/store/new_room.h"
#include "core/store/people.h"
#include "core/store/record_adapters.h"
#include "core/store/store.h"
#include "platform/secret_store.h"

namespace {

using namespace nolvane;
namespace store = core::store;

// Times the making of notifications for a batch of arrivals, and the read of those arrivals alone,
// on one shared fixture. The fixture fills a store, moves it into a relay client and places that
// client in the app state as the core's device, so all filling has to be done before the move.
// Both benchmarks then hold the core lock for their whole run and reach the store through that
// state.
constexpr int kRooms = 50;
constexpr int kArrivals = 200;
// As long as the ids from person(), but made of 'a' where those start with 'b', so this person is
// never one of the senders.
const std::string kMe(32, 'a');

template <typename T>
void must(const T& result, const char* step) {
  if (!result) throw std::runtime_error(step);
}

std::filesystem::path temp_dir() { return nolvane::bench::temp_dir("nolvane-notify-bench"); }

// Pads with 'b' to 32 characters: i = 3 gives 28 times 'b' followed by "1003".
std::string person(int i) {
  std::string id = std::to_string(1000 + i);
  return std::string(32 - id.size(), 'b') + id;
}

// Ten senders in fifty rooms; every fifth message mentions this person and
// every seventh carries a photo.
void fill(store::Store& s) {
  must(store::make_account_key(s), "account key");
  must(store::set_identity(s, kMe + "/desk"), "identity");
  must(store::remember_own_person(s, "ann.001"), "own person");
  // People, rooms and messages share one transaction, so they are committed once at the end and
  // not row by row.
  auto tx = store::Transaction::begin(s.connection());
  must(tx, "begin");
  for (int p = 0; p < 10; ++p) {
    // The key bytes are filled with p + 1, so the ten senders get ten different keys, from all
    // ones to all tens.
    must(store::remember_person_key_rows(s, person(p), Bytes(32, static_cast<std::uint8_t>(p + 1)),
                                         "person." + std::to_string(100 + p), 1),
         "person");
  }
  for (int r = 0; r < kRooms; ++r) {
    const std::string room = "room" + std::to_string(r);
    must(store::insert_new_room(s, room, room, store::RoomRoles{.owner = kMe}), "room");
    must(store::StoreRoomNames(s).put_room_name(room, "Room " + std::to_string(r), std::nullopt), "name");
  }
  for (int i = 0; i < kArrivals; ++i) {
    store::StoredMessage m;
    m.id = "m" + std::to_string(i);
    // Each room gets four messages, and since 10 divides 50 they share one author: room3 holds m3,
    // m53, m103 and m153, all by person(3). Changing either number can mix the senders within a
    // room.
    m.room = "room" + std::to_string(i % kRooms);
    m.author = person(i % 10) + "/phone";
    m.sent_at = 1000 + i;
    m.text = "message " + std::to_string(i) + " about the garden" +
             (i % 5 == 0 ? std::string(" [Ann](mention:0)") : std::string()) + " and the river";
    must(store::insert_message(s, m), "message");
    // Uses the same test as the mention link in the text above, so link and mention record go
    // together. That makes 40 messages, and since 5 divides 50 they are all four messages in each
    // of ten rooms (room0, room5 and so on).
    if (i % 5 == 0) {
      must(store::add_mention(s, m.id, {core::records::Mention{core::records::Mention::Person{kMe}}}),
           "mention");
    }
    // Gives 29 messages a file, m0 to m196; six of them, the multiples of 35, carry a mention as
    // well.
    if (i % 7 == 0) {
      must(store::add_message_file(
               s, m.id, {{"p.jpg", 10, "image/jpeg", "ref", std::string(64, 'a'), std::string(64, 'b')}}),
           "file");
    }
    must(store::stamp_arrival(s, m.id), "arrival");
  }
  must(tx->commit(), "commit");
}

struct Data {
  std::filesystem::path dir = temp_dir();
  platform::MemorySecretStore secrets;
  // Built from secrets, so it has to be declared after it; state comes later still and is
  // therefore destroyed before both.
  app::CredentialStoreKey keys{secrets};
  std::unique_ptr<app::AppState> state;
  Data() {
    state = app::AppState::create(dir / "profile", keys);
    auto s = store::Store::open(dir / "filled.db", Bytes(32, 7), false);
    if (!s) throw std::runtime_error(s.error().message());
    fill(*s);
    auto client =
        core::net::RelayClient::create(core::net::client_store_of(std::move(*s)), "http://127.0.0.1:9");
    if (!client) throw std::runtime_error(client.error().to_string());
    // The core lock is taken first and the window mutex second. Both are released when the
    // constructor ends, before a benchmark takes the core lock itself.
    app::CoreLock core = app::lock_app_state(*state->core());
    core->device.emplace(std::move(*client));
    std::lock_guard window(state->window_mutex);
    state->window.window_focused = false;
  }
  ~Data() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Built on the first call, which both benchmarks make ahead of their timed loop, so filling the
// store is not measured.
Data& data() {
  static Data d;
  return d;
}

void BM_NewMessageNotifications(benchmark::State& state) {
  Data& d = data();
  app::CoreLock core = app::lock_app_state(*d.state->core());
  std::size_t shown = 0;
  for (auto _ : state) {
    // Put back before each pass, so every iteration starts from the same mark whatever the
    // previous call left there.
    core->arrival_mark = 0;
    shown = app::new_message_notifications(*d.state, *core).size();
    benchmark::DoNotOptimize(shown);
  }
  state.counters["notifications"] = static_cast<double>(shown);
}
BENCHMARK(BM_NewMessageNotifications)->Unit(benchmark::kMillisecond);

// The anchor: the arrival read alone.
void BM_MessagesArrivedAfterAlone(benchmark::State& state) {
  Data& d = data();
  app::CoreLock core = app::lock_app_state(*d.state->core());
  store::Store& s = **core::net::store_of(*core->device, "bench");
  std::size_t rows = 0;
  for (auto _ : state) {
    auto got = store::messages_arrived_after(s, 0, kArrivals);
    // A failed read does not stop the run; it shows as a rows counter of zero if it was the last
    // pass.
    rows = got ? got->size() : 0;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_MessagesArrivedAfterAlone)->Unit(benchmark::kMillisecond);

}  // namespace
