// History snapshots over a store of 100,000 messages in 20 rooms: writing a
// full snapshot to a plain file and reading it into a fresh store of the same
// person (lines per second), each beside its anchor measured in the same
// run — the writer's own per-message queries without any JSON, and the
// store's batch insert of the same messages — an incremental snapshot after
// 1,000 deletions, and the peak resident memory of writing and reading at
// 10,000 and 100,000 messages, each size in a process of its own.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/memory.h"
#include "bench/messages.h"
#include "bench/scratch.h"
#include "core/snapshot/apply.h"
#include "core/snapshot/io.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/queries.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;
using namespace nolvane::core;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100000;
constexpr int kRooms = 20;
constexpr int kBatch = 1000;
const std::string kPerson(32, 'a');

std::filesystem::path temp_dir() { return nolvane::bench::temp_dir("nolvane-snapshot-bench"); }

template <typename T>
T must(expected<T, store::StoreError> v) {
  if (!v) throw std::runtime_error(v.error().message());
  return std::move(*v);
}
void must(expected<void, store::StoreError> v) {
  if (!v) throw std::runtime_error(v.error().message());
}

Bytes bench_key() { return Bytes(32, 7); }

using nolvane::bench::ms_since;

store::StoredMessage message_of(int i) {
  return nolvane::bench::filler_message(i, "room" + std::to_string(i % kRooms), kPerson + "/dev1", i);
}

store::Store open_fresh(const std::filesystem::path& path, std::string_view device,
                        const std::optional<Bytes>& pair = std::nullopt) {
  store::Store s = must(store::Store::open(path, bench_key(), false));
  if (pair) {
    must(store::adopt_account_key(s, *pair));
  } else {
    must(store::make_account_key(s));
  }
  must(store::set_identity(s, kPerson + "/" + std::string(device)));
  return s;
}

// The store's own insert in batches of 1,000, as the store benchmark does.
void insert_messages(store::Store& s, int messages) {
  store::Connection& conn = s.connection();
  for (int start = 0; start < messages; start += kBatch) {
    must(conn.execute_batch("BEGIN IMMEDIATE"));
    for (int i = start; i < std::min(messages, start + kBatch); ++i)
      must(store::insert_message(s, message_of(i)));
    must(conn.execute_batch("COMMIT"));
  }
}

store::Store filled_store(const std::filesystem::path& dir, int messages = kMessages) {
  store::Store s = open_fresh(dir / "a.db", "dev1");
  for (int r = 0; r < kRooms; ++r) {
    must(
        s.connection().execute("INSERT INTO rooms (id, name) VALUES (?1, ?1)", {"room" + std::to_string(r)}));
  }
  insert_messages(s, messages);
  return s;
}

std::uint64_t write_file(const store::Store& s, const std::filesystem::path& path) {
  std::filesystem::remove(path);
  auto sink = snapshot::FileSink::create(path);
  if (!sink) throw std::runtime_error(sink.error());
  return must(snapshot::write_snapshot(s, *sink, false, std::nullopt, {})).records + 2;
}

// What the writer asks of the store for each message, with no JSON and no
// output: the anchor the writer is held to.
std::uint64_t writer_queries(const store::Store& s) {
  std::uint64_t rows = 0;
  store::Connection& conn = s.connection();
  for (int r = 0; r < kRooms; ++r) {
    must(conn.for_each_row(
        "SELECT m.id, m.room, m.author, m.author_kind, m.sent_at, m.text, m.review, m.reply_to, "
        "m.first_text, m.deleted, m.needs_newer, m.hidden_suspicious, m.delivery, o.failed_reason "
        "FROM messages m LEFT JOIN outbox o ON o.local_id = m.id AND o.kind = 'message' "
        "WHERE m.room = ?1 AND m.rowid > ?2 AND m.delivery <> 'waiting' ORDER BY m.sent_at, m.id",
        {"room" + std::to_string(r), std::int64_t{0}},
        [&](const store::Row& row) -> expected<bool, store::StoreError> {
          NV_TRY(store::StoredMessage m, store::read_message_row(row));
          NV_TRY(auto files, store::message_files(s, m.id));
          NV_TRY(auto attachments, snapshot::attachments_of_message(s, m.id));
          NV_TRY(auto reactions, store::message_reactions(s, m.id));
          NV_TRY(bool unaccepted,
                 conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM unaccepted_devices WHERE identity = ?1)",
                                      {m.author}, [](const store::Row& x) { return x.flag(0); }));
          NV_TRY(auto mentions, store::message_mentions(s, m.id));
          benchmark::DoNotOptimize(unaccepted);
          rows += 1 + files.size() + attachments.size() + reactions.size() + mentions.size();
          return true;
        }));
  }
  return rows;
}

void BM_WriteFullSnapshot(benchmark::State& state) {
  const auto dir = temp_dir();
  store::Store s = filled_store(dir);
  double write_ms = 0, query_ms = 0;
  std::uint64_t lines = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    lines += write_file(s, dir / "history.jsonl");
    write_ms += ms_since(start);
    state.PauseTiming();
    start = Clock::now();
    benchmark::DoNotOptimize(writer_queries(s));
    query_ms += ms_since(start);
    state.ResumeTiming();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["queries_ms"] = query_ms / static_cast<double>(state.iterations());
  state.counters["x_queries"] = write_ms / query_ms;  // target: at most 1.5
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteFullSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadFullSnapshot(benchmark::State& state) {
  const auto dir = temp_dir();
  std::uint64_t lines = 0;
  Bytes pair;
  {
    store::Store a = filled_store(dir);
    lines = write_file(a, dir / "history.jsonl");
    pair = must(store::account_key_pair(a)).reveal();
  }
  int round = 0;
  double read_ms = 0, insert_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::Store b = open_fresh(dir / ("b" + std::to_string(round) + ".db"), "dev2", pair);
    auto source = snapshot::FileSource::open(dir / "history.jsonl");
    if (!source) throw std::runtime_error(source.error());
    state.ResumeTiming();
    auto start = Clock::now();
    must(snapshot::read_snapshot(b, *source));
    read_ms += ms_since(start);
    state.PauseTiming();
    // The anchor: the same messages put in a fresh store by its batch insert.
    store::Store c = open_fresh(dir / ("c" + std::to_string(round) + ".db"), "dev3", pair);
    for (int r = 0; r < kRooms; ++r) {
      must(c.connection().execute("INSERT INTO rooms (id, name) VALUES (?1, ?1)",
                                  {"room" + std::to_string(r)}));
    }
    start = Clock::now();
    insert_messages(c, kMessages);
    insert_ms += ms_since(start);
    ++round;
    state.ResumeTiming();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines) * static_cast<double>(round),
                                                 benchmark::Counter::kIsRate);
  state.counters["insert_ms"] = insert_ms / round;
  state.counters["x_insert"] = read_ms / insert_ms;  // target: at most 2
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadFullSnapshot)->Unit(benchmark::kMillisecond)->Iterations(2);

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
  std::uint64_t records = 0;
  for (auto _ : state) {
    std::string out;
    snapshot::MemorySink sink(out);
    records = must(snapshot::write_snapshot(s, sink, false, std::nullopt, since)).records;
  }
  state.counters["records"] = static_cast<double>(records);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IncrementalAfterDeletions)->Unit(benchmark::kMillisecond);

// ---- peak memory ----

// The process's resident high-water mark in KiB, after resetting it when asked.
std::int64_t peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Peaks {
  double base_mib = 0, write_mib = 0, read_mib = 0, cache_mib = 0;
};

// Runs `work` in a child process and gives what it wrote back.
template <typename F>
Peaks in_child(const F& work) {
  return bench::run_in_child<Peaks>(work);
}

// One process fills the store; a second, which never held the filling's
// memory, writes the snapshot and reads it into a fresh store, each from a
// reset high-water mark.
Peaks measure(int messages) {
  const auto dir = temp_dir();
  in_child([&] {
    filled_store(dir, messages);
    return Peaks{};
  });
  const Peaks p = in_child([&] {
    Peaks out;
    Bytes pair;
    {
      store::Store a = must(store::Store::open(dir / "a.db", bench_key(), true));
      pair = must(store::account_key_pair(a)).reveal();
      const std::int64_t pages = must(a.connection().query_one<std::int64_t>(
          "PRAGMA cache_size", {}, [](const store::Row& r) { return r.integer(0); }));
      // Negative: KiB; positive: pages of 4 KiB.
      out.cache_mib = static_cast<double>(pages < 0 ? -pages : pages * 4) / 1024.0;
      reset_peak();
      out.base_mib = static_cast<double>(peak_kib()) / 1024.0;
      write_file(a, dir / "history.jsonl");
      out.write_mib = static_cast<double>(peak_kib()) / 1024.0;
    }
    store::Store b = open_fresh(dir / "b.db", "dev2", pair);
    auto source = snapshot::FileSource::open(dir / "history.jsonl");
    if (!source) throw std::runtime_error(source.error());
    reset_peak();
    must(snapshot::read_snapshot(b, *source));
    out.read_mib = static_cast<double>(peak_kib()) / 1024.0;
    return out;
  });
  std::filesystem::remove_all(dir);
  return p;
}

void BM_PeakMemory(benchmark::State& state) {
  Peaks p;
  for (auto _ : state) p = measure(static_cast<int>(state.range(0)));
  state.counters["base_MiB"] = p.base_mib;
  state.counters["write_peak_MiB"] = p.write_mib;
  state.counters["read_peak_MiB"] = p.read_mib;
  state.counters["page_cache_MiB"] = p.cache_mib;
}
BENCHMARK(BM_PeakMemory)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
