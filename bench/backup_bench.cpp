// The folder backup over a store of 100,000 messages in 20 rooms, each
// beside an anchor measured in the same run: a full pass against writing
// the snapshot to a plain file and sealing (AES-256-GCM) and hashing
// (SHA-256) the same bytes (target: within 1.3x), and against gpg
// --symmetric of that file (reported); a restore into a fresh store against
// read_snapshot of the plain file (target: within 1.3x), with the peak
// resident memory of a restore at 10,000 and 100,000 messages, each in a
// process of its own (they should differ by no more than the page caches);
// a pass with nothing new over 10,000 kept copies against `find` listing
// the sizes of the same copies; and twelve passes five minutes apart over
// 50,000 messages with an edit or a reaction through the room writers
// before each (time and bytes, target at most 2 MB), then their restore.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/encoding.h"
#include "bench/memory.h"
#include "bench/messages.h"
#include "bench/scratch.h"
#include "core/backup/folder.h"
#include "core/backup/passes.h"
#include "core/backup/recovery_key.h"
#include "core/backup/restore.h"
#include "core/files/keep_times.h"
#include "core/files/sealed.h"
#include "core/files/streams.h"
#include "core/rooms/apply.h"
#include "core/snapshot/io.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "crypto/aead.h"
#include "crypto/hash.h"

namespace {

using namespace nolvane;
using namespace nolvane::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100000;
constexpr int kRooms = 20;
constexpr int kBatch = 1000;
constexpr std::int64_t kDay = 86'400'000;
const std::string kPerson(32, 'a');

fs::path temp_dir() { return nolvane::bench::temp_dir("nolvane-backup-bench"); }

template <typename T, typename E>
T must(expected<T, E> v) {
  if (!v) {
    if constexpr (std::is_same_v<E, backup::BackupError>) {
      throw std::runtime_error(v.error().to_string());
    } else if constexpr (std::is_same_v<E, std::string>) {
      throw std::runtime_error(v.error());
    } else {
      throw std::runtime_error(v.error().message());
    }
  }
  if constexpr (!std::is_void_v<T>) return std::move(*v);
}

using nolvane::bench::ms_since;

store::Store open_fresh(const fs::path& path, std::string_view device, bool make_key) {
  store::Store s = must(store::Store::open(path, Bytes(32, 7), false));
  if (make_key) must(store::make_account_key(s));
  must(store::set_identity(s, kPerson + "/" + std::string(device)));
  return s;
}

store::Store filled_store(const fs::path& dir, int messages) {
  store::Store s = open_fresh(dir / "a.db", "dev1", true);
  store::Connection& conn = s.connection();
  for (int r = 0; r < kRooms; ++r) {
    must(conn.execute("INSERT INTO rooms (id, name) VALUES (?1, ?1)", {"room" + std::to_string(r)}));
  }
  for (int start = 0; start < messages; start += kBatch) {
    must(conn.execute_batch("BEGIN IMMEDIATE"));
    for (int i = start; i < std::min(messages, start + kBatch); ++i) {
      must(store::insert_message(
          s, nolvane::bench::filler_message(i, "room" + std::to_string(i % kRooms), kPerson + "/dev1", i)));
    }
    must(conn.execute_batch("COMMIT"));
  }
  return s;
}

// The anchor: the snapshot into a plain file, then its bytes sealed and
// hashed in 64 KiB pieces.
void plain_seal_and_hash(const store::Store& s, const fs::path& plain) {
  fs::remove(plain);
  {
    auto sink = must(snapshot::FileSink::create(plain));
    must(snapshot::write_snapshot(s, sink, false, std::nullopt, {}));
    must(sink.close());
  }
  auto source = must(files::FileSource::open(plain));
  const Bytes key(32, 1), nonce(12, 2);
  crypto::Sha256Hasher hasher;
  Bytes buffer(files::kPieceSize);
  for (;;) {
    const std::size_t n = must(source.read(buffer));
    if (n == 0) break;
    hasher.update(crypto::aes_gcm_seal(key, nonce, {}, BytesView(buffer).first(n)));
  }
  benchmark::DoNotOptimize(hasher.finish());
}

// gpg's symmetric AES-256 of the plain file, with no compression.
std::string gpg_command(const fs::path& dir) {
  return "gpg --batch --yes --quiet --pinentry-mode loopback --passphrase bench --symmetric --cipher-algo "
         "AES256 "
         "--compress-algo none -o '" +
         (dir / "plain.gpg").string() + "' '" + (dir / "plain.jsonl").string() + "'";
}

struct Backup {
  fs::path folder;
  std::string recovery;
};

Backup turn_on(store::Store& s, const fs::path& place) {
  auto on = must(backup::enable_folder_backup(s, place, kDay));
  return Backup{on.folder, on.recovery_key.value()};
}

void BM_FullPass(benchmark::State& state) {
  const auto dir = temp_dir();
  store::Store s = filled_store(dir, kMessages);
  turn_on(s, dir / "place");
  std::int64_t now = kDay;
  double pass_ms = 0, anchor_ms = 0, gpg_ms = 0;
  for (auto _ : state) {
    now += kDay;  // a day on: every pass is full
    auto start = Clock::now();
    auto report = must(backup::write_backup(s, now));
    pass_ms += ms_since(start);
    if (!report || !report->full) throw std::runtime_error("the pass was not full");
    state.PauseTiming();
    start = Clock::now();
    plain_seal_and_hash(s, dir / "plain.jsonl");
    anchor_ms += ms_since(start);
    start = Clock::now();
    if (std::system(gpg_command(dir).c_str()) != 0) {
      state.SkipWithError("gpg is needed for the anchor and did not run");
      break;
    }
    gpg_ms += ms_since(start);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["anchor_ms"] = anchor_ms / n;
  state.counters["gpg_ms"] = gpg_ms / n;
  state.counters["x_anchor"] = pass_ms / anchor_ms;  // target: at most 1.3
  state.counters["x_gpg"] = pass_ms / gpg_ms;
  fs::remove_all(dir);
}
BENCHMARK(BM_FullPass)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Restore(benchmark::State& state) {
  const auto dir = temp_dir();
  Backup backup;
  {
    store::Store a = filled_store(dir, kMessages);
    backup = turn_on(a, dir / "place");
    must(backup::write_backup(a, 2 * kDay));
    auto sink = must(snapshot::FileSink::create(dir / "plain.jsonl"));
    must(snapshot::write_snapshot(a, sink, false, std::nullopt, {}));
    must(sink.close());
  }
  const backup::RecoveryKey key = must(backup::parse_recovery_key(backup.recovery));
  int round = 0;
  double restore_ms = 0, read_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::Store b = open_fresh(dir / ("b" + std::to_string(round) + ".db"), "dev2", false);
    state.ResumeTiming();
    auto start = Clock::now();
    auto report = must(backup::restore_backup_folder(b, backup.folder, key));
    restore_ms += ms_since(start);
    state.PauseTiming();
    if (report.messages_added != kMessages) throw std::runtime_error("the restore missed messages");
    // The anchor: the plain snapshot read into a store that holds the key already.
    store::Store c = open_fresh(dir / ("c" + std::to_string(round) + ".db"), "dev3", false);
    must(store::adopt_account_key(c, must(store::account_key_pair(b)).view()));
    auto source = must(snapshot::FileSource::open(dir / "plain.jsonl"));
    start = Clock::now();
    must(snapshot::read_snapshot(c, source));
    read_ms += ms_since(start);
    ++round;
    state.ResumeTiming();
  }
  state.counters["read_snapshot_ms"] = read_ms / round;
  state.counters["x_read_snapshot"] = restore_ms / read_ms;  // target: at most 1.3
  fs::remove_all(dir);
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(2);

template <typename F>
double in_child(const F& work) {
  return bench::run_in_child<double>(work);
}

void BM_RestorePeakMemory(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  double peak_mib = 0;
  for (auto _ : state) {
    const auto dir = temp_dir();
    // One process makes the backup; a fresh one restores it.
    in_child([&] {
      store::Store a = filled_store(dir, messages);
      const Backup b = turn_on(a, dir / "place");
      must(backup::write_backup(a, 2 * kDay));
      std::ofstream(dir / "key.txt") << b.recovery << "\n" << b.folder.string();
      return 0.0;
    });
    peak_mib = in_child([&] {
      std::ifstream in(dir / "key.txt");
      std::string key_text, folder;
      std::getline(in, key_text);
      std::getline(in, folder);
      store::Store b = open_fresh(dir / "b.db", "dev2", false);
      const backup::RecoveryKey key = must(backup::parse_recovery_key(key_text));
      bench::reset_peak();
      must(backup::restore_backup_folder(b, folder, key));
      return static_cast<double>(bench::status_kib("VmHWM")) / 1024.0;
    });
    fs::remove_all(dir);
  }
  state.counters["restore_peak_MiB"] = peak_mib;
}
BENCHMARK(BM_RestorePeakMemory)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

// The peak resident memory of a full pass and of its two anchors, each
// from a reset high-water mark in a process that never held the filling.
void BM_FullPassPeakMemory(benchmark::State& state) {
  double pass_mib = 0, anchor_mib = 0, gpg_mib = 0;
  for (auto _ : state) {
    const auto dir = temp_dir();
    in_child([&] {
      store::Store a = filled_store(dir, kMessages);
      turn_on(a, dir / "place");
      return 0.0;
    });
    pass_mib = in_child([&] {
      store::Store a = must(store::Store::open(dir / "a.db", Bytes(32, 7), true));
      bench::reset_peak();
      must(backup::write_backup(a, 2 * kDay));
      return static_cast<double>(bench::status_kib("VmHWM")) / 1024.0;
    });
    anchor_mib = in_child([&] {
      store::Store a = must(store::Store::open(dir / "a.db", Bytes(32, 7), true));
      bench::reset_peak();
      plain_seal_and_hash(a, dir / "plain.jsonl");
      return static_cast<double>(bench::status_kib("VmHWM")) / 1024.0;
    });
    gpg_mib = in_child([&] {
      if (std::system(gpg_command(dir).c_str()) != 0) return -1.0;
      struct rusage usage{};
      getrusage(RUSAGE_CHILDREN, &usage);
      return static_cast<double>(usage.ru_maxrss) / 1024.0;
    });
    fs::remove_all(dir);
  }
  state.counters["pass_peak_MiB"] = pass_mib;
  state.counters["anchor_peak_MiB"] = anchor_mib;
  state.counters["gpg_peak_MiB"] = gpg_mib;
  state.counters["x_anchor_peak"] = pass_mib / anchor_mib;
}
BENCHMARK(BM_FullPassPeakMemory)->Iterations(1)->Unit(benchmark::kSecond);

// Twelve passes five minutes apart (an hour) over 50,000 messages in 20
// rooms after the first full piece, an edit or a reaction through the
// room writers before each: what the passes cost in time and in bytes
// written to the folder (target: at most 2 MB in all), and a restore of
// the folder that must bring back all twelve changes.
void BM_TwelvePassesWithAnEditOrAReactionBeforeEach(benchmark::State& state) {
  constexpr int kEditMessages = 50000;
  constexpr int kPasses = 12;
  constexpr std::int64_t kFiveMinutes = 300'000;
  const std::string reader(32, 'b');
  const rooms::RoomMemberQuestions members{
      [](std::string_view) { return true; },
      [](std::string_view, std::string_view) { return std::optional<std::string>(); },
      [](std::string_view) { return true; },
  };
  double pass_ms = 0, restore_ms = 0, written = 0, pieces = 0, full = 0, restored = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = temp_dir();
    store::Store s = filled_store(dir, kEditMessages);
    const Backup b = turn_on(s, dir / "place");
    std::int64_t now = 2 * kDay;
    must(backup::write_backup(s, now));  // the first full piece
    for (int i = 0; i < kPasses; ++i) {
      const int n = 1 + i * (kEditMessages / kPasses);
      const std::string id = "m" + std::to_string(n), room = "room" + std::to_string(n % kRooms);
      records::MessageContent change =
          i % 2 == 0
              ? records::MessageContent{records::MessageContent::Edit{
                    "e" + std::to_string(i), id, "edited " + std::to_string(i), {}}}
              : records::MessageContent{records::MessageContent::React{"x" + std::to_string(i), id, "ok"}};
      const std::string author = i % 2 == 0 ? kPerson + "/dev1" : reader + "/desk";
      auto tx = must(store::Transaction::begin(s.connection()));
      must(rooms::apply_room_message(s, room, change, author, false, members, now, false));
      must(tx.commit());
      now += kFiveMinutes;
      state.ResumeTiming();
      const auto start = Clock::now();
      auto report = must(backup::write_backup(s, now));
      pass_ms += ms_since(start);
      state.PauseTiming();
      if (report && report->piece) {
        pieces += 1;
        if (report->full) full += 1;
        written += static_cast<double>(fs::file_size(backup::piece_path(b.folder, *report->piece)));
      }
    }
    store::Store later = open_fresh(dir / ("later" + std::to_string(round++) + ".db"), "dev2", false);
    const auto start = Clock::now();
    must(backup::restore_backup_folder(later, b.folder, must(backup::parse_recovery_key(b.recovery))));
    restore_ms += ms_since(start);
    const std::int64_t edits = must(
        later.connection().query_one<std::int64_t>("SELECT count(*) FROM messages WHERE text LIKE 'edited %'",
                                                   {}, [](const store::Row& r) { return r.integer(0); }));
    const std::int64_t reactions = must(
        later.connection().query_one<std::int64_t>("SELECT count(*) FROM reactions WHERE emoji = 'ok'", {},
                                                   [](const store::Row& r) { return r.integer(0); }));
    if (edits + reactions != kPasses) throw std::runtime_error("the restore missed changes");
    restored += static_cast<double>(edits + reactions);
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["twelve_passes_ms"] = pass_ms / n;
  state.counters["pieces"] = pieces / n;
  state.counters["full_pieces"] = full / n;
  state.counters["written_MB"] = written / n / 1e6;  // target: at most 2
  state.counters["restore_ms"] = restore_ms / n;
  state.counters["changes_restored"] = restored / n;
}
BENCHMARK(BM_TwelvePassesWithAnEditOrAReactionBeforeEach)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PassWithNothingNew(benchmark::State& state) {
  constexpr int kFiles = 10000;
  const auto dir = temp_dir();
  store::Store s = filled_store(dir, 1000);
  store::Connection& conn = s.connection();
  must(conn.execute_batch("BEGIN IMMEDIATE"));
  for (int i = 0; i < kFiles; ++i) {
    const std::string room = "room" + std::to_string(i % kRooms);
    const std::string id = "f" + std::to_string(i), ref = "ref" + std::to_string(i);
    store::StoredMessage m;
    m.id = id;
    m.room = room;
    m.author = kPerson + "/dev1";
    m.sent_at = 5000 + i;
    m.text = "a file";
    must(store::insert_message(s, m));
    must(store::add_message_file(
        s, id, {records::FileIn{ref, 100, "text/plain", ref, std::string(64, 'a'), std::string(64, 'b')}}));
    const fs::path kept = must(files::kept_file_path(s, room, ref));
    fs::create_directories(kept.parent_path());
    std::ofstream(kept, std::ios::binary) << std::string(files::sealed_length(100), 'x');
  }
  must(conn.execute("UPDATE message_files SET kept_at = 1", {}));
  must(conn.execute_batch("COMMIT"));
  const Backup b = turn_on(s, dir / "place");
  must(backup::write_backup(s, 2 * kDay));  // copies all 10,000
  std::int64_t now = 2 * kDay;
  double pass_ms = 0, find_ms = 0;
  const std::string find =
      "find '" + backup::files_folder(b.folder).string() + "' -type f -printf '%s\\n' > /dev/null";
  for (auto _ : state) {
    auto start = Clock::now();
    auto report = must(backup::write_backup(s, ++now));
    pass_ms += ms_since(start);
    if (report) throw std::runtime_error("the pass found something to do");
    state.PauseTiming();
    start = Clock::now();
    if (std::system(find.c_str()) != 0) {
      state.SkipWithError("find did not run");
      break;
    }
    find_ms += ms_since(start);
    state.ResumeTiming();
  }
  state.counters["find_ms"] = find_ms / static_cast<double>(state.iterations());
  state.counters["x_find"] = pass_ms / find_ms;
  fs::remove_all(dir);
}
BENCHMARK(BM_PassWithNothingNew)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
