// One sync pass bringing 2,000 and 10,000 new entries across 20 rooms into a
// store, through a real nolvane-relay: entries per second and the growth of
// the process's peak resident memory during the pass, which must not grow
// with the number of entries. Anchor: the same pages applied with
// apply_room_entries to a copy of the store taken before the pass, the
// pages fetched beforehand, so without the relay.
//
// SQLite's page cache keeps the pages a pass touches, up to the store's
// limit (64 MiB), so it grows with the entries by design; the second
// argument, when not 0, limits both stores' caches to that many KiB to show
// the growth that is the pass's own. cache_growth_kib is the page cache's.
//
// Setting up (rooms joined through passes, posts sent by the other member)
// is not measured; each size runs once. Run each size in a fresh process
// (--benchmark_filter) to compare peaks.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/memory.h"
#include "core/outbox/apply_entries.h"
#include "core/outbox/outbox.h"
#include "core/store/helpers.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "core/sync/sync_pass.h"
#include "tests/relay_driver.h"

namespace nolvane {
namespace {

using nolvane::bench::reset_peak;
using nolvane::bench::status_kib;

using namespace core;
namespace fs = std::filesystem;
using e2e::Member;

constexpr int kRooms = 20;

std::int64_t now_of(Member& m) {
  auto now = store::now_ms(m.store());
  if (!now) throw std::runtime_error(now.error().message());
  return *now;
}

net::SyncReport pass_of(Member& m) {
  auto report = net::sync_pass(*m.client);
  if (!report) throw std::runtime_error("sync pass: " + report.error().to_string());
  return std::move(*report);
}

std::string room_name(int i) { return "room-" + std::to_string(i); }

// The owner adds the member's device; both move through passes alone.
void add_by_passes(Member& owner, const std::string& room, Member& member) {
  e2e::publish_key_packages(member, 1);
  const Bytes package = e2e::take_key_package(owner, member.identity);
  if (!outbox::enqueue_change(owner.store(), room, "add-" + room, {package}, {}, now_of(owner))) {
    throw std::runtime_error("enqueue the change");
  }
  pass_of(owner);
  for (int i = 0; i < 200; ++i) {
    pass_of(member);
    const auto rooms = store::room_ids(member.store());
    if (rooms && std::ranges::find(*rooms, room) != rooms->end()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(member.identity + " never joined " + room);
}

// A copy of an open store's files (no write in flight), opened on its own.
store::Store copy_store(const fs::path& from, const fs::path& to) {
  for (const char* suffix : {"", "-wal"}) {
    fs::path source = from;
    source += suffix;
    fs::path target = to;
    target += suffix;
    if (fs::exists(source)) fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  }
  auto opened = store::Store::open(to, Bytes(32, 0x42), true);
  if (!opened) throw std::runtime_error(opened.error().message());
  return std::move(*opened);
}

// The page cache a store's connection holds, in KiB.
long cache_kib(store::Store& s) {
  int used = 0;
  int highest = 0;
  sqlite3_db_status(s.connection().handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
  return used / 1024;
}

void limit_cache(store::Store& s, long kib) {
  if (kib == 0) return;
  if (!s.connection().execute_batch("PRAGMA cache_size = -" + std::to_string(kib) + ";"))
    throw std::runtime_error("the page cache could not be limited");
}

struct Figures {
  double pass_seconds = 0;
  long pass_growth_kib = 0;
  long pass_cache_growth_kib = 0;
  double anchor_seconds = 0;
  long anchor_growth_kib = 0;
  long anchor_cache_growth_kib = 0;
  std::uint64_t applied = 0;
};

Figures measure(int entries, long cache_limit_kib) {
  Figures f;
  store::testing::TempDir dir;
  net::live::RelayProcess relay(e2e::relay_binary());
  if (relay.address().empty()) throw std::runtime_error("the relay did not print its address");
  const std::string server = relay.address();
  for (const char* folder : {"a1", "b1", "copy"}) fs::create_directories(dir.path() / folder);
  Member a1 =
      e2e::new_person_device(server, dir.path() / "a1", "a1", "ann@example.org", "ann.042", "desk-a1b2c3");
  Member b1 =
      e2e::new_person_device(server, dir.path() / "b1", "b1", "bob@example.org", "bob.042", "phone-a7b8c9");
  store::RoomRoles roles;
  roles.owner = a1.person_id();
  for (int i = 0; i < kRooms; ++i) {
    e2e::open_room(a1, room_name(i), roles);
    add_by_passes(a1, room_name(i), b1);
  }
  pass_of(b1);

  // The other member's posts, spread over the rooms and placed by the relay.
  for (int i = 0; i < entries; ++i) {
    const std::string room = room_name(i % kRooms);
    if (!outbox::enqueue_post(a1.store(), room, "post-" + std::to_string(i),
                              "post " + std::to_string(i) + " garden river lantern copper meadow", {},
                              now_of(a1))) {
      throw std::runtime_error("enqueue a post");
    }
  }
  for (int i = 0; i < kRooms; ++i) {
    if (auto flushed = net::flush_and_confirm_room(*a1.client, room_name(i)); !flushed) {
      throw std::runtime_error("flush: " + flushed.error().to_string());
    }
  }

  // The anchor's store and pages, taken before the pass moves anything.
  store::Store copy = copy_store(dir.path() / "b1" / "b1.db", dir.path() / "copy" / "b1.db");
  std::vector<std::pair<std::string, std::vector<e2e::Page>>> pages;
  for (int i = 0; i < kRooms; ++i) {
    const std::string room = room_name(i);
    auto& listed = pages.emplace_back(room, std::vector<e2e::Page>{}).second;
    auto from = store::next_seq(copy, room);
    if (!from) throw std::runtime_error(from.error().message());
    std::uint64_t next = *from;
    for (;;) {
      e2e::Page page = e2e::read_page(b1, room, static_cast<std::int64_t>(next));
      const bool more = page.more && !page.entries.empty();
      if (!page.entries.empty()) next = page.entries.back().seq + 1;
      listed.push_back(std::move(page));
      if (!more) break;
    }
  }

  limit_cache(b1.store(), cache_limit_kib);
  limit_cache(copy, cache_limit_kib);
  long cache_start = cache_kib(b1.store());
  if (!reset_peak()) throw std::runtime_error("/proc/self/clear_refs refused to reset the peak");
  long start = status_kib("VmRSS");
  auto began = std::chrono::steady_clock::now();
  const net::SyncReport report = pass_of(b1);
  f.pass_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  f.pass_growth_kib = status_kib("VmHWM") - start;
  f.pass_cache_growth_kib = cache_kib(b1.store()) - cache_start;
  f.applied = report.new_posts;
  if (report.new_posts != static_cast<std::uint64_t>(entries)) {
    throw std::runtime_error("the pass brought " + std::to_string(report.new_posts) + " posts, not " +
                             std::to_string(entries));
  }

  const rooms::SeenPairCheck seen = [](std::string_view, BytesView, bool) { return true; };
  cache_start = cache_kib(copy);
  if (!reset_peak()) throw std::runtime_error("/proc/self/clear_refs refused to reset the peak");
  start = status_kib("VmRSS");
  began = std::chrono::steady_clock::now();
  for (const auto& [room, listed] : pages) {
    for (const e2e::Page& page : listed) {
      auto changes = outbox::apply_room_entries(copy, room, page.entries, seen);
      if (!changes) throw std::runtime_error("apply: " + changes.error().message());
    }
  }
  f.anchor_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  f.anchor_growth_kib = status_kib("VmHWM") - start;
  f.anchor_cache_growth_kib = cache_kib(copy) - cache_start;
  return f;
}

void BM_SyncPassNewEntries(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  Figures f;
  for (auto _ : state) {
    try {
      f = measure(entries, static_cast<long>(state.range(1)));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.SetIterationTime(f.pass_seconds);
  }
  state.counters["entries_per_s"] = static_cast<double>(entries) / f.pass_seconds;
  state.counters["pass_peak_growth_kib"] = static_cast<double>(f.pass_growth_kib);
  state.counters["pass_cache_growth_kib"] = static_cast<double>(f.pass_cache_growth_kib);
  state.counters["anchor_cache_growth_kib"] = static_cast<double>(f.anchor_cache_growth_kib);
  state.counters["anchor_entries_per_s"] = static_cast<double>(entries) / f.anchor_seconds;
  state.counters["anchor_peak_growth_kib"] = static_cast<double>(f.anchor_growth_kib);
  state.counters["pass_over_anchor"] = f.pass_seconds / f.anchor_seconds;
}
BENCHMARK(BM_SyncPassNewEntries)
    ->ArgNames({"entries", "cache_kib"})
    ->Args({2'000, 0})
    ->Args({10'000, 0})
    ->Args({2'000, 1'024})
    ->Args({10'000, 1'024})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace nolvane
