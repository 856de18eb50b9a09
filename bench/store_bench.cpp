// The store with 100,000 messages and their search rows: inserting them in
// batches, searching them (with the store's page cache and with SQLite's
// default), and the message queries of the arrival scan, the
// automatic-post count and the storage report, on an encrypted store and,
// for comparison, the same statements on the same schema in a database
// without encryption.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/encoding.h"
#include "bench/scratch.h"
#include "core/store/db.h"
#include "core/store/message_queries.h"
#include "core/store/mls_port.h"
#include "core/store/queries.h"
#include "core/store/schema.h"
#include "core/store/search.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;
using namespace nolvane::core::store;

constexpr int kMessages = 100000;
constexpr int kBatch = 1000;

const char* const kWords[] = {"garden", "river",   "lantern", "copper",  "meadow", "harbor",
                              "violet", "thunder", "pebble",  "orchard", "falcon", "willow",
                              "ember",  "glacier", "saffron", "quartz"};

std::string text_of(int i) {
  std::string t = "message " + std::to_string(i);
  for (int k = 0; k < 8; ++k) {
    t += ' ';
    t += kWords[(i * 7 + k * 13) % 16];
  }
  return t;
}

std::filesystem::path temp_dir() { return nolvane::bench::temp_dir("nolvane-store-bench"); }

// A database at the current schema; keyed unless `key` is empty.
std::unique_ptr<Connection> make_db(const std::filesystem::path& path, const Bytes& key) {
  auto conn = Connection::open(path.native(), true);
  if (!conn) throw std::runtime_error(conn.error().message());
  if (!key.empty()) (void)(*conn)->execute_batch("PRAGMA key = \"x'" + hex_encode(key) + "'\";");
  (void)set_write_ahead_log(**conn);
  auto mls = make_mls_port(**conn);
  if (!(*conn)->execute_batch("BEGIN IMMEDIATE") ||
      !run_schema_steps(**conn, *mls, default_clock(), 0, kSchemaVersion) ||
      !(*conn)->execute_batch("COMMIT")) {
    throw std::runtime_error("schema failed");
  }
  return std::move(*conn);
}

void fill(Connection& conn) {
  for (int start = 0; start < kMessages; start += kBatch) {
    (void)conn.execute_batch("BEGIN IMMEDIATE");
    for (int i = start; i < start + kBatch; ++i) {
      const std::string id = "m" + std::to_string(i);
      const std::string text = text_of(i);
      const std::string room = "room" + std::to_string(i % 20);
      (void)conn.execute(
          "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES (?1, ?2, 'p/d', "
          "'person', ?3, ?4)",
          {id, room, std::int64_t{i}, text});
      (void)conn.execute(
          "INSERT INTO search (body, message_id, room, author, sent_at, file) VALUES (?1, ?2, ?3, 'p/d', ?4, "
          "NULL)",
          {text, id, room, std::int64_t{i}});
    }
    (void)conn.execute_batch("COMMIT");
  }
}

Bytes bench_key() { return Bytes(32, 0x5a); }

void BM_InsertMessages(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = temp_dir();
    auto conn = make_db(dir / "b.db", encrypted ? bench_key() : Bytes{});
    state.ResumeTiming();
    fill(*conn);
    state.PauseTiming();
    conn.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetLabel(encrypted ? "sqlcipher" : "plain");
}
BENCHMARK(BM_InsertMessages)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// The plain database, or the store opened as the app opens it, filled.
struct Filled {
  std::filesystem::path dir = temp_dir();
  std::unique_ptr<Connection> plain;
  std::optional<Store> store;
  explicit Filled(bool encrypted) {
    if (encrypted) {
      auto opened = Store::open(dir / "store.db", bench_key(), false);
      if (!opened) throw std::runtime_error(opened.error().message());
      store.emplace(std::move(*opened));
    } else {
      plain = make_db(dir / "b.db", Bytes{});
    }
    fill(conn());
  }
  Connection& conn() { return store ? store->connection() : *plain; }
  ~Filled() {
    plain.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The statement search() runs: two words in one room (arg 2 = 0), or one
// word that half the messages hold, over all rooms (1). Arg 1 is the page
// cache in KiB: the store's default, or SQLite's own (2,000 KiB, what the
// store had before it set one); the plain database runs with the same sizes.
void BM_Search(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  static Filled plain(false);
  static Filled keyed(true);
  Connection& conn = (encrypted ? keyed : plain).conn();
  (void)conn.execute_batch("PRAGMA cache_size = -" + std::to_string(state.range(1)));
  const bool broad = state.range(2) != 0;
  const SearchStatement statement =
      broad ? search_statement("garden", {}) : search_statement("lantern, copper!", {.room = "room3"});
  std::size_t hits = 0;
  for (auto _ : state) {
    auto rows = conn.query_all<std::string>(statement.sql, statement.params(),
                                            [](const Row& r) { return r.text(0); });
    if (!rows) state.SkipWithError(rows.error().message().c_str());
    hits = rows ? rows->size() : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetLabel(std::string(encrypted ? "sqlcipher" : "plain") + ", cache " +
                 std::to_string(state.range(1)) + " KiB" +
                 (broad ? ", one broad word" : ", two words in a room"));
}
BENCHMARK(BM_Search)
    ->Args({1, kDefaultPageCacheKib, 0})
    ->Args({1, 2000, 0})
    ->Args({0, kDefaultPageCacheKib, 0})
    ->Args({0, 2000, 0})
    ->Args({1, kDefaultPageCacheKib, 1})
    ->Args({0, kDefaultPageCacheKib, 1})
    ->Unit(benchmark::kMillisecond);

// 100,000 messages in 20 rooms stamped in arrival order, every third and the
// last 2,000 automatic agent posts, every tenth edited and with a text
// attachment, and a resume in each room a little before the end.
void fill_for_queries(Connection& conn) {
  for (int start = 0; start < kMessages; start += kBatch) {
    (void)conn.execute_batch("BEGIN IMMEDIATE");
    for (int i = start; i < start + kBatch; ++i) {
      const std::string id = "m" + std::to_string(i);
      const std::string room = "room" + std::to_string(i % 20);
      // The last 2,000 are all automatic, so each room ends in a run.
      const bool agent = i % 3 == 0 || i >= kMessages - 2000;
      const std::optional<std::string> first_text =
          i % 10 == 0 ? std::optional<std::string>("before the edit") : std::nullopt;
      (void)conn.execute(
          "INSERT INTO messages (id, room, author, author_kind, sent_at, text, review, first_text, arrived) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          {id, room, agent ? "p/agent.0123456789ab.d" : "p/d", agent ? "agent" : "person", std::int64_t{i},
           text_of(i), agent ? std::optional<std::string>("automatic") : std::nullopt, first_text,
           std::int64_t{i + 1}});
      if (i % 10 == 0) {
        (void)conn.execute("INSERT INTO attachments (message_id, name, text) VALUES (?1, 'notes.txt', ?2)",
                           {id, text_of(i + 1)});
      }
    }
    (void)conn.execute_batch("COMMIT");
  }
  for (int r = 0; r < 20; ++r) {
    (void)conn.execute("INSERT INTO resumes (room, id, at) VALUES (?1, 'res', ?2)",
                       {"room" + std::to_string(r), std::int64_t{kMessages - 500}});
  }
}

// The plain database with the rows; the store, keyed and opened as the app
// opens it, with the same rows.
struct QueryData {
  std::filesystem::path dir = temp_dir();
  std::unique_ptr<Connection> plain;
  std::optional<Store> store;
  QueryData() : plain(make_db(dir / "plain.db", Bytes{})) {
    fill_for_queries(*plain);
    auto opened = Store::open(dir / "store.db", bench_key(), false);
    if (!opened) throw std::runtime_error(opened.error().message());
    store.emplace(std::move(*opened));
    fill_for_queries(store->connection());
  }
  ~QueryData() {
    plain.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

QueryData& query_data() {
  static QueryData data;
  return data;
}

constexpr std::int64_t kNearTheEnd = kMessages - 1000;

// Arg 1: messages_arrived_after on the store; arg 0: its statement on the
// plain copy, rows read the same way.
void BM_MessagesArrivedAfter(benchmark::State& state) {
  QueryData& data = query_data();
  std::size_t rows = 0;
  for (auto _ : state) {
    if (state.range(0) != 0) {
      auto got = messages_arrived_after(*data.store, kNearTheEnd, 200);
      rows = got ? got->size() : 0;
    } else {
      auto got = data.plain->query_all<StoredMessage>(kArrivedAfterSql, {kNearTheEnd, std::int64_t{200}},
                                                      read_message_row);
      rows = got ? got->size() : 0;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel(state.range(0) != 0 ? "sqlcipher" : "plain");
}
BENCHMARK(BM_MessagesArrivedAfter)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_AutomaticPostsInARow(benchmark::State& state) {
  QueryData& data = query_data();
  std::int64_t n = 0;
  for (auto _ : state) {
    if (state.range(0) != 0) {
      auto got = automatic_posts_in_a_row(*data.store, "room3");
      n = got ? *got : -1;
    } else {
      auto got = data.plain->query_one<std::int64_t>(kAutomaticPostsSql,
                                                     {"room3", std::numeric_limits<std::int64_t>::min()},
                                                     [](const Row& r) { return r.integer(0); });
      n = got ? *got : -1;
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["count"] = static_cast<double>(n);
  state.SetLabel(state.range(0) != 0 ? "sqlcipher" : "plain");
}
BENCHMARK(BM_AutomaticPostsInARow)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_RoomTextBytes(benchmark::State& state) {
  QueryData& data = query_data();
  std::size_t rooms = 0;
  for (auto _ : state) {
    if (state.range(0) != 0) {
      auto got = room_text_bytes(*data.store);
      rooms = got ? got->size() : 0;
    } else {
      auto got = data.plain->query_all<RoomTextBytes>(kRoomTextBytesSql, {}, read_room_text_bytes_row);
      rooms = got ? got->size() : 0;
    }
    benchmark::DoNotOptimize(rooms);
  }
  state.counters["rooms"] = static_cast<double>(rooms);
  state.SetLabel(state.range(0) != 0 ? "sqlcipher" : "plain");
}
BENCHMARK(BM_RoomTextBytes)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
