// History snapshots over a store of 100,000 messages in 20 rooms: writing a
// full snapshot to a plain file, reading it into a fresh store of the same
// person, and an incremental snapshot after 1,000 deletions. Counters are
// lines per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/snapshot/io.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;
using namespace nolvane::core;

constexpr int kMessages = 100000;
constexpr int kRooms = 20;
const std::string kPerson(32, 'a');

std::filesystem::path temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nolvane-snapshot-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

template <typename T>
T must(expected<T, store::StoreError> v) {
  if (!v) throw std::runtime_error(v.error().message());
  return std::move(*v);
}
void must(expected<void, store::StoreError> v) {
  if (!v) throw std::runtime_error(v.error().message());
}

Bytes bench_key() { return Bytes(32, 7); }

store::Store filled_store(const std::filesystem::path& dir) {
  store::Store s = must(store::Store::open(dir / "a.db", bench_key(), false));
  must(store::make_account_key(s));
  must(store::set_identity(s, kPerson + "/dev1"));
  store::Connection& conn = s.connection();
  must(conn.execute_batch("BEGIN IMMEDIATE"));
  for (int r = 0; r < kRooms; ++r) {
    const std::string room = "room" + std::to_string(r);
    must(conn.execute("INSERT INTO rooms (id, name) VALUES (?1, ?1)", {room}));
  }
  for (int i = 0; i < kMessages; ++i) {
    store::StoredMessage m;
    m.id = "m" + std::to_string(i);
    m.room = "room" + std::to_string(i % kRooms);
    m.author = kPerson + "/dev1";
    m.sent_at = i;
    m.text = "message " + std::to_string(i) + " about the garden by the river";
    must(store::insert_message(s, m));
  }
  must(conn.execute_batch("COMMIT"));
  return s;
}

void BM_WriteFullSnapshot(benchmark::State& state) {
  const auto dir = temp_dir();
  store::Store s = filled_store(dir);
  std::uint64_t lines = 0;
  for (auto _ : state) {
    const auto path = dir / "history.jsonl";
    std::filesystem::remove(path);
    auto sink = snapshot::FileSink::create(path);
    if (!sink) throw std::runtime_error(sink.error());
    auto written = must(snapshot::write_snapshot(s, *sink, false, std::nullopt, {}));
    lines += written.records + 2;
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteFullSnapshot)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadFullSnapshot(benchmark::State& state) {
  const auto dir = temp_dir();
  std::uint64_t lines = 0;
  {
    store::Store a = filled_store(dir);
    auto sink = snapshot::FileSink::create(dir / "history.jsonl");
    if (!sink) throw std::runtime_error(sink.error());
    lines = must(snapshot::write_snapshot(a, *sink, false, std::nullopt, {})).records + 2;
  }
  auto pair = [&] {
    store::Store a = must(store::Store::open(dir / "a.db", bench_key(), true));
    return must(store::account_key_pair(a)).reveal();
  }();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::Store b =
        must(store::Store::open(dir / ("b" + std::to_string(round++) + ".db"), bench_key(), false));
    must(store::adopt_account_key(b, pair));
    must(store::set_identity(b, kPerson + "/dev2"));
    auto source = snapshot::FileSource::open(dir / "history.jsonl");
    if (!source) throw std::runtime_error(source.error());
    state.ResumeTiming();
    must(snapshot::read_snapshot(b, *source));
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines) * static_cast<double>(round),
                                                 benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadFullSnapshot)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_IncrementalAfterDeletions(benchmark::State& state) {
  const auto dir = temp_dir();
  store::Store s = filled_store(dir);
  std::string full;
  snapshot::MemorySink full_sink(full);
  const snapshot::SnapshotSince since =
      must(snapshot::write_snapshot(s, full_sink, false, std::nullopt, {})).since;
  must(s.connection().execute_batch("BEGIN IMMEDIATE"));
  for (int i = 0; i < 1000; ++i) must(store::delete_message_content(s, "m" + std::to_string(i * 97)));
  must(s.connection().execute_batch("COMMIT"));
  for (auto _ : state) {
    std::string out;
    snapshot::MemorySink sink(out);
    benchmark::DoNotOptimize(must(snapshot::write_snapshot(s, sink, false, std::nullopt, since)));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IncrementalAfterDeletions)->Unit(benchmark::kMillisecond);

}  // namespace
