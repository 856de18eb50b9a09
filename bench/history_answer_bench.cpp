// Answering a history ask of another device (send_transfer) for a room of
// 10,000 and of 100,000 messages against a real nolvane-relay: the time to
// write and seal the room's snapshot and start its blob, and the client's
// peak resident memory (VmHWM) meanwhile. The snapshot streams through the
// sealed writer, so the growth over the start must stay the same few MiB at
// both sizes; a step that held the history would grow with the room.
// Needs NOLVANE_RELAY_BIN naming the relay binary. One process fills the
// store; a second, which never held the filling's memory, measures a first
// answer and then a second one from a reset peak.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/memory.h"
#include "bench/messages.h"
#include "core/files/paths.h"
#include "core/net/client.h"
#include "core/net/fixtures/live_relay.h"
#include "core/net/store_adapter.h"
#include "core/ops/ask_answers.h"
#include "core/ops/devices.h"
#include "core/store/account_key.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/store.h"
#include "core/store/sync_position.h"

namespace {

using nolvane::bench::reset_peak;
using nolvane::bench::status_kib;
using namespace nolvane;
using namespace nolvane::core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kRoom = "kitchen";
constexpr int kBatch = 1000;
// "A few MiB": more than this over the start means the history was held in memory.
constexpr long kAllowedGrowthKib = 8 * 1024;

template <typename T>
T must(expected<T, store::StoreError> v, std::string_view step) {
  if (!v) throw std::runtime_error(std::string(step) + ": " + v.error().message());
  return std::move(*v);
}
void must(expected<void, store::StoreError> v, std::string_view step) {
  if (!v) throw std::runtime_error(std::string(step) + ": " + v.error().message());
}

const Bytes kStoreKey(32, 7);

// The device's store with the room read up to `messages` and that many messages in it.
void fill(const fs::path& path, const net::live::Person& person, const std::string& identity, int messages) {
  store::Store s = must(store::Store::open(path, kStoreKey, false), "open");
  const crypto::SecretBytes pair = store::write_account_key(person.account);
  must(store::adopt_account_key(s, pair.view()), "account key");
  must(store::set_identity(s, identity), "identity");
  must(s.connection().execute("INSERT INTO rooms (id, name) VALUES (?1, ?1)", {kRoom}), "room");
  must(store::set_next_seq(s, kRoom, static_cast<std::uint64_t>(messages)), "read position");
  for (int start = 0; start < messages; start += kBatch) {
    must(s.connection().execute_batch("BEGIN IMMEDIATE"), "begin");
    for (int i = start; i < std::min(messages, start + kBatch); ++i) {
      must(store::insert_message(s, nolvane::bench::filler_message(i, std::string(kRoom), identity, i)),
           "message");
    }
    must(s.connection().execute_batch("COMMIT"), "commit");
  }
}

// What one size's measuring process found.
struct Figures {
  double first_ms = 0, again_ms = 0;
  long start = 0, first_peak = 0;
  long again_start = 0, again_peak = 0;
  std::uint64_t sealed_size = 0;
  char error[512] = {};
};

Figures measure(const std::string& server, const net::live::Person& person, const fs::path& path) {
  Figures f;
  auto opened = store::Store::open(path, kStoreKey, true);
  if (!opened) throw std::runtime_error(opened.error().message());
  auto client = net::RelayClient::create(net::client_store_of(std::move(*opened)), server);
  if (!client) throw std::runtime_error(client.error().to_string());
  if (auto published = net::publish_device_http(*client, person.session); !published) {
    throw std::runtime_error(published.error().to_string());
  }
  if (auto up = client->connect(); !up) throw std::runtime_error(up.error().to_string());
  std::this_thread::sleep_for(100ms);
  int round = 0;
  for (long* start : {&f.start, &f.again_start}) {
    client->events().push_back(net::event::Asked{net::AskHistory{0, 1'000'000},
                                                 "ask-" + std::to_string(++round), person.person + "/other",
                                                 std::string(kRoom)});
    if (!reset_peak()) throw std::runtime_error("/proc/self/clear_refs refused to reset the peak");
    *start = status_kib("VmRSS");
    const auto began = std::chrono::steady_clock::now();
    const auto problems = net::send_transfer(*client);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    (start == &f.start ? f.first_peak : f.again_peak) = status_kib("VmHWM");
    (start == &f.start ? f.first_ms : f.again_ms) = ms;
    if (!problems.empty()) throw std::runtime_error(problems.front());
    if (client->answer_uploads.size() != 1) throw std::runtime_error("no answer was prepared");
    f.sealed_size = client->answer_uploads.front().size;
    client->answer_uploads.clear();
    for (const fs::path& temp : std::exchange(client->answer_temp_files, {}))
      files::remove_file_if_present(temp);
  }
  return f;
}

// Runs `work` in a fresh process and gives what it wrote back.
template <typename F>
Figures in_child(const F& work) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(out[0]);
    Figures got;
    try {
      got = work();
    } catch (const std::exception& e) {
      std::snprintf(got.error, sizeof got.error, "%s", e.what());
    }
    [[maybe_unused]] const ssize_t written = ::write(out[1], &got, sizeof got);
    ::_exit(0);
  }
  ::close(out[1]);
  Figures f;
  std::size_t read_bytes = 0;
  auto* into = reinterpret_cast<char*>(&f);
  while (read_bytes < sizeof f) {
    const ssize_t n = ::read(out[0], into + read_bytes, sizeof f - read_bytes);
    if (n <= 0) break;
    read_bytes += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  if (read_bytes != sizeof f) std::snprintf(f.error, sizeof f.error, "a child process ended early");
  return f;
}

void BM_HistoryAnswer(benchmark::State& state) {
  const char* binary = std::getenv("NOLVANE_RELAY_BIN");
  if (binary == nullptr || *binary == '\0') {
    state.SkipWithError("NOLVANE_RELAY_BIN is not set; it names the nolvane-relay binary to start");
    return;
  }
  const int messages = static_cast<int>(state.range(0));
  std::string folder = (fs::temp_directory_path() / "nolvane-history-answer-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = folder;
  Figures f;
  for (auto _ : state) {
    net::live::RelayProcess relay(binary);
    if (relay.address().empty()) {
      state.SkipWithError("the relay did not print its address");
      break;
    }
    const net::live::Person person =
        net::live::sign_up(relay.address(), "history@example.org", "history.100");
    const std::string identity = person.person + "/bench-100000";
    f = in_child([&] {
      fill(dir / "store.db", person, identity, messages);
      return Figures{};
    });
    if (f.error[0] == '\0') f = in_child([&] { return measure(relay.address(), person, dir / "store.db"); });
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (f.error[0] != '\0') {
    state.SkipWithError(f.error);
    return;
  }
  state.counters["first_ms"] = f.first_ms;
  state.counters["again_ms"] = f.again_ms;
  state.counters["sealed_MiB"] = static_cast<double>(f.sealed_size) / (1024.0 * 1024.0);
  state.counters["start_rss_kib"] = static_cast<double>(f.start);
  state.counters["peak_rss_kib"] = static_cast<double>(f.first_peak);
  state.counters["growth_kib"] = static_cast<double>(f.first_peak - f.start);
  state.counters["again_growth_kib"] = static_cast<double>(f.again_peak - f.again_start);
  if (f.first_peak - f.start > kAllowedGrowthKib || f.again_peak - f.again_start > kAllowedGrowthKib) {
    state.SkipWithError("the answer held the history in memory");
  }
}
BENCHMARK(BM_HistoryAnswer)
    ->Arg(10000)
    ->Arg(100000)
    ->ArgName("messages")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
