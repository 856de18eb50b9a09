// The data export of a store of 50,000 messages in 20 rooms with 500 kept
// files of 256 KiB, beside anchors measured in the same run: the history
// written to a plain file by write_snapshot_for_export plus every kept file
// opened with open_sealed_file into plain files (target: within 2x), and
// `tar -cf` of the finished export folder (reported). The peak resident
// memory of an export at 5,000 and 50,000 messages, each in a fresh
// process, should stay flat.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "bench/memory.h"
#include "bench/messages.h"
#include "bench/scratch.h"
#include "core/export/folder.h"
#include "core/files/keep_times.h"
#include "core/files/sealed.h"
#include "core/files/streams.h"
#include "core/ops/room_files.h"
#include "core/records/settings.h"
#include "core/snapshot/io.h"
#include "core/snapshot/sealed_history.h"
#include "core/store/identity.h"
#include "core/store/kept_files.h"
#include "core/store/messages.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;
using namespace nolvane::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRooms = 20;
constexpr int kFiles = 500;
constexpr std::size_t kFileSize = 256 * 1024;
constexpr int kBatch = 1000;
// A whole number of days in milliseconds, 20,519 × 86,400,000 = 1,772,841,600,000. Being fixed
// rather than read from the clock, it gives each run the same input.
constexpr std::int64_t kNow = 20'519LL * 86'400'000;
const std::string kPerson(32, 'a');

fs::path temp_dir() { return nolvane::bench::temp_dir("nolvane-export-bench"); }

// Unwraps a result or throws its error as a runtime_error. The error types spell their text
// differently, so the branches are `if constexpr`: only the call that the given type has gets
// compiled.
template <typename T, typename E>
T must(expected<T, E> v) {
  if (!v) {
    if constexpr (std::is_same_v<E, std::string>) {
      throw std::runtime_error(v.error());
    } else if constexpr (std::is_same_v<E, exporting::ExportError>) {
      throw std::runtime_error(v.error().text());
    } else if constexpr (std::is_same_v<E, files::FileError>) {
      throw std::runtime_error(v.error().to_string());
    } else {
      throw std::runtime_error(v.error().message());
    }
  }
  // With a void T there is nothing to return and the function simply ends. Otherwise the value is
  // moved out of the by-value parameter, which lets move-only results such as a Store pass
  // through.
  if constexpr (!std::is_void_v<T>) return std::move(*v);
}

using nolvane::bench::ms_since;

store::Store open_store(const fs::path& dir) {
  // The path and the 32 key bytes have to match those fill used to create the store.
  return must(store::Store::open(dir / "a.db", Bytes(32, 7), true));
}

// `messages` messages in 20 rooms; the first 500 carry one kept file each.
void fill(const fs::path& dir, int messages) {
  store::Store s = must(store::Store::open(dir / "a.db", Bytes(32, 7), false));
  must(store::make_account_key(s));
  // The same identity is given below as the sender of every filler message.
  must(store::set_identity(s, kPerson + "/dev1"));
  store::Connection& conn = s.connection();
  for (int r = 0; r < kRooms; ++r) {
    must(conn.execute("INSERT INTO rooms (id, name) VALUES (?1, ?2)",
                      {"room" + std::to_string(r), "Room " + std::to_string(r)}));
  }
  // One transaction per 1,000 messages, so 50,000 messages take 50 commits instead of one each.
  // std::min cuts the last batch short when the count is not a multiple of 1,000.
  for (int start = 0; start < messages; start += kBatch) {
    must(conn.execute_batch("BEGIN IMMEDIATE"));
    for (int i = start; i < std::min(messages, start + kBatch); ++i) {
      must(store::insert_message(s, nolvane::bench::filler_message(i, "room" + std::to_string(i % kRooms),
                                                                   kPerson + "/dev1", kNow + i)));
    }
    must(conn.execute_batch("COMMIT"));
  }
  Bytes plain(kFileSize);
  for (int i = 0; i < kFiles && i < messages; ++i) {
    // Byte j of file i is (7j + i) mod 256: file 3 starts 3, 10, 17. Neighbouring files therefore
    // differ without any random source.
    for (std::size_t j = 0; j < plain.size(); ++j) plain[j] = static_cast<std::uint8_t>(j * 7 + i);
    // The same remainder that placed message i, so a file lands in its message's room: file 23 and
    // message 23 are both in room3.
    const std::string room = "room" + std::to_string(i % kRooms);
    const std::string ref = "ref_" + std::to_string(i);
    const fs::path path = must(files::kept_file_path(s, room, ref));
    fs::create_directories(path.parent_path());
    files::MemorySource source(plain);
    auto sink = must(files::FileSink::create(path));
    auto sealed = must(files::seal_file(source, sink));
    must(sink.close());
    // The size recorded is that of the plain bytes, not of the sealed copy. Key and digest are
    // stored as hex, which the anchor decodes again to open the file.
    must(store::add_message_file(
        s, "m" + std::to_string(i),
        {records::FileIn{"photo " + std::to_string(i) + ".bin", kFileSize, "application/octet-stream", ref,
                         hex_encode(sealed.key.view()), hex_encode(sealed.digest)}}));
    // Marked last, once the sealed copy is closed on disk and its row is in the store.
    must(store::mark_file_kept(s, room, ref, kNow, net::kept_copy_reader(s)));
  }
}

// The anchor: the history into a plain file, then every kept file opened
// into a plain file of its own.
void anchor(const store::Store& s, const fs::path& out) {
  // Clears what the previous iteration wrote, so every pass writes into an empty folder. This
  // removal counts towards the anchor's time.
  fs::remove_all(out);
  fs::create_directories(out);
  {
    auto sink = must(snapshot::FileSink::create(out / "history.jsonl"));
    must(snapshot::write_snapshot_for_export(s, sink, false, std::nullopt));
    must(sink.close());
  }
  // Output files are named by a running number, so names cannot clash whatever the refs are.
  int n = 0;
  for (const store::MessageFileState& file : must(store::all_message_files(s))) {
    auto in = must(files::FileSource::open(must(files::kept_file_path(s, file.room, file.file_ref))));
    auto plain = must(files::FileSink::create(out / std::to_string(n++)));
    must(files::open_sealed_file(in, plain, *records::settings_hex_decode(file.key),
                                 *records::settings_hex_decode(file.sha256),
                                 static_cast<std::uint64_t>(file.size)));
    must(plain.close());
  }
}

void BM_Export(benchmark::State& state) {
  const auto dir = temp_dir();
  fill(dir, static_cast<int>(state.range(0)));
  // fill has closed its own Store by now; the export and the anchor both read through this one.
  store::Store s = open_store(dir);
  const fs::path chosen = dir / "chosen";
  double export_ms = 0, anchor_ms = 0, tar_ms = 0;
  for (auto _ : state) {
    fs::remove_all(chosen);
    fs::create_directories(chosen);
    // export_ms covers the export call alone, while the benchmark's own time also includes
    // emptying and making the folder above. The ratios below use export_ms.
    auto start = Clock::now();
    const exporting::ExportSummary done = must(exporting::export_to_folder(s, chosen, "bench", kNow));
    export_ms += ms_since(start);
    state.PauseTiming();
    // A store with fewer than 500 messages has only one file per message, hence the smaller of the
    // two; for 50,000 messages it is 500.
    if (done.files_copied != static_cast<std::uint64_t>(std::min<std::int64_t>(kFiles, state.range(0))))
      throw std::runtime_error("not every file was copied");
    start = Clock::now();
    anchor(s, dir / "anchor");
    anchor_ms += ms_since(start);
    start = Clock::now();
    // The archive is written beside the chosen folder, not in it, so tar does not pack its own
    // output.
    const std::string tar = "tar -cf '" + (dir / "export.tar").string() + "' -C '" + chosen.string() + "' .";
    if (std::system(tar.c_str()) != 0) {
      state.SkipWithError("tar is needed for the anchor and did not run");
      break;
    }
    tar_ms += ms_since(start);
    fs::remove(dir / "export.tar");
    state.ResumeTiming();
  }
  // The two times are averaged per iteration; the ratios divide the sums directly, as both cover
  // the same iterations.
  const double n = static_cast<double>(state.iterations());
  state.counters["anchor_ms"] = anchor_ms / n;
  state.counters["tar_ms"] = tar_ms / n;
  state.counters["x_anchor"] = export_ms / anchor_ms;  // target: at most 2
  state.counters["x_tar"] = export_ms / tar_ms;
  fs::remove_all(dir);
}
BENCHMARK(BM_Export)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(2);

// Peak resident memory of the export and of its anchor, each from a reset
// high-water mark in a process that never held the filling.
void BM_ExportPeakMemory(benchmark::State& state) {
  double export_mib = 0, anchor_mib = 0;
  for (auto _ : state) {
    const auto dir = temp_dir();
    // Only the files in dir pass from this child to the next two. The returned 0.0 is a
    // placeholder for the double the helper carries back.
    bench::run_in_child<double>([&] {
      fill(dir, static_cast<int>(state.range(0)));
      return 0.0;
    });
    export_mib = bench::run_in_child<double>([&] {
      store::Store s = open_store(dir);
      fs::create_directories(dir / "chosen");
      // Reset after the store is open, so a higher peak from opening it is dropped. Memory still
      // resident at this point stays in the figure.
      bench::reset_peak();
      must(exporting::export_to_folder(s, dir / "chosen", "bench", kNow));
      // VmHWM is in KiB, so 20,480 would be reported as 20 MiB.
      return static_cast<double>(bench::status_kib("VmHWM")) / 1024.0;
    });
    // A process of its own again, so nothing the export left resident can raise the anchor's peak.
    anchor_mib = bench::run_in_child<double>([&] {
      store::Store s = open_store(dir);
      bench::reset_peak();
      anchor(s, dir / "anchor");
      return static_cast<double>(bench::status_kib("VmHWM")) / 1024.0;
    });
    fs::remove_all(dir);
  }
  state.counters["export_peak_MiB"] = export_mib;
  state.counters["anchor_peak_MiB"] = anchor_mib;
  state.counters["x_anchor_peak"] = export_mib / anchor_mib;
}
// Both sizes exceed 500 messages and so carry the same 500 files. Only the history grows between
// them, tenfold, and a peak that rises with it points to the history being held.
BENCHMARK(BM_ExportPeakMemory)->Arg(5000)->Arg(50000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
