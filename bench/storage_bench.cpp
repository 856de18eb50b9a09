// Kept files and storage figures:
//   - on a store of 100,000 message files, 50,000 of them kept, the thinning
//     plan, the storage plan and the storage figures, each as a ratio to
//     listing the message files alone (target: within 1.5 times);
//   - the storage_report command through the dispatcher with 10,000 kept
//     copies on disk: the time with the state lock held, and the folder walk
//     after it as a ratio to `du -sb` of the same folder;
//   - thin_kept_files removing 10,000 copies: copies per second as a ratio
//     to `find … -delete` of the same files, and the longest lock holds of
//     the plan and of the per-file steps (target: per-file below 50 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/backup/thin_kept_files.h"
#include "app/local_data.h"
#include "app/testing/shell_harness.h"
#include "bench/scratch.h"
#include "core/files/keep_times.h"
#include "core/files/thinning.h"
#include "core/net/store_adapter.h"
#include "core/store/kept_files.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;
namespace fs = std::filesystem;
namespace store = core::store;
namespace files = core::files;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kNow = 1'700'000'000'000;

using nolvane::bench::ms_since;

fs::path temp_dir() { return nolvane::bench::temp_dir("nolvane-storage-bench"); }

void run(store::Connection& conn, std::string_view sql, sqlite::Params params = {}) {
  if (auto done = conn.execute(sql, params); !done) throw std::runtime_error(done.error().message());
}

// `count` messages of one file each over `rooms` rooms, sent over 400 days
// before kNow, photos and other files in turn; every `kept_every`th kept.
void fill(store::Store& s, int count, int rooms, int kept_every) {
  store::Connection& conn = s.connection();
  run(conn, "BEGIN IMMEDIATE");
  for (int r = 0; r < rooms; ++r)
    run(conn, "INSERT INTO rooms (id, name) VALUES (?1, ?1)", {"room" + std::to_string(r)});
  const std::string key(64, 'a');
  const std::string hash(64, 'b');
  for (int i = 0; i < count; ++i) {
    const std::string id = "m" + std::to_string(i);
    const std::int64_t sent = kNow - (static_cast<std::int64_t>(i) * 400 * files::kDayMs) / count;
    run(conn,
        "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES (?1, ?2, 'p/d', "
        "'person', ?3, "
        "'text')",
        {id, "room" + std::to_string(i % rooms), sent});
    const bool kept = i % kept_every == 0;
    run(conn,
        "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256, kept_at) VALUES "
        "(?1, ?1, ?2, ?3, ?1, ?4, ?5, ?6)",
        {id, std::int64_t{1000 + i % 5000}, i % 2 == 0 ? "image/png" : "application/pdf", key, hash,
         kept ? std::optional<std::int64_t>(1) : std::nullopt});
  }
  run(conn, "COMMIT");
}

// ---- plans over 100,000 message files ----

struct Listing {
  fs::path dir = temp_dir();
  std::optional<store::Store> s;
  Listing() {
    auto opened = store::Store::open(dir / "store.db", Bytes(32, 7), false);
    if (!opened) throw std::runtime_error(opened.error().message());
    s.emplace(std::move(*opened));
    fill(*s, 100'000, 100, 2);
    (void)files::set_keep_time(*s, files::FileKind::Photo, files::KeepTime::Days30);
    (void)files::set_keep_time(*s, files::FileKind::Other, files::KeepTime::Days90);
    for (int r = 0; r < 100; r += 10)
      (void)files::set_room_keep_time(*s, "room" + std::to_string(r), files::FileKind::Photo,
                                      files::KeepTime::Forever);
  }
};

Listing& listing() {
  static Listing* l = new Listing();
  return *l;
}

// Runs `work` each iteration on manual time, and the listing alone before
// it, so that both see the same load; reports the ratio of the two.
template <typename Work>
void versus_listing(benchmark::State& state, Work&& work) {
  store::Store& s = *listing().s;
  double work_ms = 0;
  double list_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto listed = Clock::now();
    auto rows = store::all_message_files(s);
    benchmark::DoNotOptimize(rows);
    list_ms += ms_since(listed);
    state.ResumeTiming();
    const auto start = Clock::now();
    work(s);
    const double took = ms_since(start);
    state.SetIterationTime(took / 1000.0);
    work_ms += took;
  }
  state.counters["listing_ms"] = list_ms / static_cast<double>(state.iterations());
  state.counters["ratio_to_listing"] = work_ms / list_ms;
}

void BM_ListMessageFiles(benchmark::State& state) {
  versus_listing(state, [](store::Store& s) {
    auto rows = store::all_message_files(s);
    if (!rows || rows->size() != 100'000) throw std::runtime_error("listing");
  });
}
BENCHMARK(BM_ListMessageFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void BM_MakeThinningPlan(benchmark::State& state) {
  std::uint64_t count = 0;
  versus_listing(state, [&](store::Store& s) {
    auto plan = files::make_thinning_plan(s, kNow);
    if (!plan) throw std::runtime_error(plan.error().message());
    count = plan->count;
  });
  state.counters["planned"] = static_cast<double>(count);
}
BENCHMARK(BM_MakeThinningPlan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void BM_BuildStoragePlan(benchmark::State& state) {
  std::uint64_t count = 0;
  const files::KeepProposal proposal{"room3", files::KeepTime::Days7, std::nullopt};
  versus_listing(state, [&](store::Store& s) {
    auto plan =
        files::build_storage_plan(s, kNow, files::KeepTime::Days30, files::KeepTime::Days90, proposal);
    if (!plan) throw std::runtime_error(plan.error().message());
    count = plan->count;
  });
  state.counters["planned"] = static_cast<double>(count);
}
BENCHMARK(BM_BuildStoragePlan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void BM_BuildStorageReport(benchmark::State& state) {
  versus_listing(state, [](store::Store& s) {
    auto report = files::build_storage_report(s);
    if (!report || report->size() != 100) throw std::runtime_error("report");
  });
}
BENCHMARK(BM_BuildStorageReport)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// ---- a profile with 10,000 kept copies on disk ----

constexpr int kCopies = 10'000;

// Each kept file's copy, of 1 to 4 KiB.
void write_copies(store::Store& s) {
  for (int i = 0; i < kCopies; ++i) {
    const fs::path path = *files::kept_file_path(s, "room" + std::to_string(i % 20), "m" + std::to_string(i));
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(1024 * (1 + i % 4), 'x');
  }
}

// The profile's own store with 10,000 kept files, behind a test shell.
struct Profile {
  fs::path dir = temp_dir();
  std::optional<app::testing::ShellHarness> shell;
  Profile() {
    fs::create_directories(dir / "profile");
    auto opened = store::Store::open(dir / "profile" / "store.db", Bytes(32, 7), false);
    if (!opened) throw std::runtime_error(opened.error().message());
    fill(*opened, kCopies, 20, 1);
    for (const auto kind : {files::FileKind::Photo, files::FileKind::Other})
      (void)files::set_keep_time(*opened, kind, files::KeepTime::Forever);
    write_copies(*opened);
    auto client =
        core::net::RelayClient::create(core::net::client_store_of(std::move(*opened)), "http://127.0.0.1:9");
    if (!client) throw std::runtime_error(client.error().to_string());
    // The shell cannot open a store under another key and starts without one.
    shell.emplace(dir / "profile");
    app::CoreLock core = app::lock_app_state(*shell->state->core());
    core->device.emplace(std::move(*client));
  }
  store::Store& store() {
    return **core::net::store_of(*shell->state->core()->state.device, "the benchmark");
  }
};

double du_ms(const fs::path& folder) {
  const auto start = Clock::now();
  const std::string command = "du -sb '" + folder.string() + "' >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("du failed");
  return ms_since(start);
}

void BM_StorageReportCommand(benchmark::State& state) {
  static Profile* p = new Profile();
  double locked = 0;
  double walk = 0;
  double du = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto answer = p->shell->call("storage_report", json::Object{}, std::chrono::seconds(120));
    if (!answer || !*answer) throw std::runtime_error("storage_report failed");
    const double total = ms_since(start);
    state.SetIterationTime(total / 1000.0);
    state.PauseTiming();
    const auto walked = Clock::now();
    benchmark::DoNotOptimize(app::store_file_sizes(p->shell->state->profile()));
    const double w = ms_since(walked);
    // What is left of the command once its walk is taken away: the
    // reading under the lock, the dispatch and the JSON text.
    locked += total - w;
    walk += w;
    du += du_ms(p->shell->state->profile());
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["locked_ms"] = locked / n;
  state.counters["walk_ms"] = walk / n;
  state.counters["du_ms"] = du / n;
  state.counters["walk_to_du"] = walk / du;
}
BENCHMARK(BM_StorageReportCommand)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_ThinKeptFiles(benchmark::State& state) {
  static Profile* p = new Profile();
  const fs::path folder = p->store().kept_files_folder();
  double thin_ms = 0;
  double find_ms = 0;
  double plan_hold = 0;
  double step_max = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      app::CoreLock lock = app::lock_app_state(*p->shell->state->core());
      run(p->store().connection(), "UPDATE message_files SET kept_at = 1");
      (void)files::set_keep_time(p->store(), files::FileKind::Photo, files::KeepTime::Days0);
      (void)files::set_keep_time(p->store(), files::FileKind::Other, files::KeepTime::Days0);
      write_copies(p->store());
    }
    state.ResumeTiming();

    const auto start = Clock::now();
    auto last = start;
    app::commands::ThinHooks hooks;
    hooks.after_plan = [&] {
      plan_hold = std::max(plan_hold, ms_since(start));
      last = Clock::now();
    };
    // Between two removals: the recheck's hold, the removal, the mark's hold.
    hooks.after_removal = [&](std::uint64_t) {
      step_max = std::max(step_max, ms_since(last));
      last = Clock::now();
    };
    auto thinned = app::commands::thin_kept_files(*p->shell->state->core(), hooks);
    const double took = ms_since(start);
    if (!thinned || thinned->count != kCopies) throw std::runtime_error("thinning");
    state.SetIterationTime(took / 1000.0);
    thin_ms += took;

    state.PauseTiming();
    write_copies(p->store());
    const auto found = Clock::now();
    const std::string command = "find '" + folder.string() + "' -type f -delete";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("find failed");
    find_ms += ms_since(found);
    {
      app::CoreLock lock = app::lock_app_state(*p->shell->state->core());
      (void)files::set_keep_time(p->store(), files::FileKind::Photo, files::KeepTime::Forever);
      (void)files::set_keep_time(p->store(), files::FileKind::Other, files::KeepTime::Forever);
    }
    state.ResumeTiming();
  }
  const double copies = static_cast<double>(kCopies) * static_cast<double>(state.iterations());
  state.counters["copies_per_s"] = copies / (thin_ms / 1000.0);
  state.counters["find_copies_per_s"] = copies / (find_ms / 1000.0);
  state.counters["rate_to_find"] = find_ms / thin_ms;
  state.counters["plan_hold_ms"] = plan_hold;
  state.counters["per_file_step_max_ms"] = step_max;
}
BENCHMARK(BM_ThinKeptFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace
