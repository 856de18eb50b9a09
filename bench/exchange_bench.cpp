// Keeping 100 room files of 64 KiB through the exchange with the person's
// own devices in one call (the device files pass in batches of four, the
// next batch's pass running while this one downloads, each download hashed
// as it arrives, then put in its kept place), beside two anchors: the same
// 100 "fileGet"s and downloads interleaved one at a time, the exchange's
// floor (the relay keeps one request in flight per connection), and
// http_download of the same files alone. The target is within 1.3 times the
// interleaved anchor. Relay and bench each on a core of their own, the
// machine loaded 9 to 13: 1.54 to 1.83 times before, 0.99 to 1.12 after.
//
// Runs against a real nolvane-relay (NOLVANE_RELAY_BIN, or the one this
// build makes); B posts the files once, device A keeps them each iteration.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/loop/exchange.h"
#include "core/files/keep_times.h"
#include "core/files/kept_place.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/net/transfers.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/records/message.h"
#include "core/store/helpers.h"
#include "core/store/kept_files.h"
#include "core/store/test_support.h"
#include "core/sync/device_files.h"
#include "crypto/random.h"
#include "tests/relay_driver.h"

namespace nolvane {
namespace {

using namespace core;
using e2e::Member;
namespace fs = std::filesystem;

constexpr std::string_view kRoom = "bench";
constexpr int kFiles = 100;
constexpr std::size_t kFileBytes = 64 * 1024;
constexpr int kFilesPerPost = 10;

std::int64_t now_of(Member& m) { return *store::now_ms(m.store()); }

struct Room {
  store::testing::TempDir dir;
  std::unique_ptr<net::live::RelayProcess> relay;
  std::string server;
  Member a;
  Member b;
  std::vector<records::FileIn> files;

  Room() {
    // B starts 100 uploads at once, more than a person's writes per minute.
    relay = std::make_unique<net::live::RelayProcess>(
        e2e::relay_binary(), std::vector<std::string>{"--writes-per-window", "1000"});
    server = relay->address();
    if (server.empty()) throw std::runtime_error("the relay did not start");
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    a = e2e::new_person_device(server, dir.path() / "a", "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    b = e2e::new_person_device(server, dir.path() / "b", "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    store::RoomRoles roles;
    roles.owner = b.person_id();
    e2e::open_room(b, kRoom, roles);
    e2e::publish_key_packages(a, 1);
    const Bytes package = e2e::take_key_package(b, a.identity);
    if (!outbox::enqueue_change(b.store(), kRoom, "add-a", {package}, {}, now_of(b)))
      throw std::runtime_error("adding A");
    e2e::flush_outbox(b, kRoom);
    e2e::read_room(b, kRoom);
    e2e::send_welcomes(b);
    e2e::join_from_welcome(a, e2e::wait_for_welcome(a, kRoom), roles, b);

    const fs::path source = dir.path() / "source.bin";
    for (int post = 0; post < kFiles / kFilesPerPost; ++post) {
      std::vector<records::FileIn> ins;
      for (int i = 0; i < kFilesPerPost; ++i) {
        const Bytes bytes = crypto::random_bytes_or_throw(kFileBytes, "file");
        std::ofstream(source, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        auto in = net::upload_room_file(*b.client, kRoom, source, "f.bin", "application/octet-stream");
        if (!in) throw std::runtime_error("upload: " + in.error().to_string());
        ins.push_back(*in);
        files.push_back(*in);
      }
      records::MessageContent content;
      content.value = records::MessageContent::Post{
          records::new_message_id(), "files", std::nullopt, ins, {}, std::nullopt};
      if (!outbox::enqueue_message(b.store(), kRoom, content, now_of(b))) throw std::runtime_error("post");
      e2e::flush_outbox(b, kRoom);
    }
    e2e::read_room(a, kRoom);
    for (const auto kind : {files::FileKind::Photo, files::FileKind::Other}) {
      if (!files::set_keep_time(a.store(), kind, files::KeepTime::Forever))
        throw std::runtime_error("keep time");
    }
  }

  // A keeps none of the files again.
  void forget_all() {
    for (const records::FileIn& in : files) {
      if (!store::drop_kept_file(a.store(), kRoom, in.ref)) throw std::runtime_error("drop_kept_file");
      files::remove_file_if_present(files::kept_file_path(a.store(), kRoom, in.ref).value());
    }
  }
};

Room& room() {
  static Room r;
  return r;
}

void BM_ExchangeKeeps100Files(benchmark::State& state) {
  Room& r = room();
  app::TaskPools pools(2);
  for (auto _ : state) {
    state.PauseTiming();
    r.forget_all();
    // The sync pass queues the first four; the exchange's batches take the rest.
    if (!net::fetch_device_files(*r.a.client).empty()) throw std::runtime_error("fetch_device_files");
    app::SharedCore core;
    core.state.device.emplace(std::move(*r.a.client));
    state.ResumeTiming();

    app::exchange_with_own_devices(core, pools);

    state.PauseTiming();
    r.a.client = std::make_unique<net::RelayClient>(std::move(*core.state.device));
    for (const records::FileIn& in : r.files) {
      if (!std::holds_alternative<store::KeepState::Kept>(
              store::file_keep_state(r.a.store(), kRoom, in.ref).value().value))
        throw std::runtime_error("a file was not kept");
    }
    state.ResumeTiming();
  }
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(kFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExchangeKeeps100Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpDownloadOf100Files(benchmark::State& state) {
  Room& r = room();
  const fs::path folder = r.dir.path() / "downloads";
  fs::create_directories(folder);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::pair<std::string, std::string>> transfers;  // address, token
    for (const records::FileIn& in : r.files) {
      json::Value body;
      body.set("room", std::string(kRoom));
      body.set("ref", in.ref);
      const json::Value payload = e2e::ok_of(*r.a.client, "fileGet", std::move(body));
      transfers.emplace_back(fmt::format("{}/files/{}/{}", r.server, kRoom, in.ref),
                             std::string(*payload.find("token")->if_string()));
    }
    fs::remove_all(folder);
    fs::create_directories(folder);
    state.ResumeTiming();

    for (std::size_t i = 0; i < transfers.size(); ++i) {
      auto done = net::http_download(*r.a.client, transfers[i].first, transfers[i].second,
                                     folder / std::to_string(i), files::sealed_length(kFileBytes));
      if (!done) throw std::runtime_error(done.error().to_string());
    }
  }
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(kFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HttpDownloadOf100Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// The exchange's floor: per file its "fileGet" on the relay connection, then
// its download, one at a time, as the exchange must.
void BM_FileGetThenDownloadOf100Files(benchmark::State& state) {
  Room& r = room();
  const fs::path folder = r.dir.path() / "interleaved";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);
    fs::create_directories(folder);
    state.ResumeTiming();

    for (std::size_t i = 0; i < r.files.size(); ++i) {
      json::Value body;
      body.set("room", std::string(kRoom));
      body.set("ref", r.files[i].ref);
      const json::Value payload = e2e::ok_of(*r.a.client, "fileGet", std::move(body));
      auto done =
          net::http_download(*r.a.client, fmt::format("{}/files/{}/{}", r.server, kRoom, r.files[i].ref),
                             std::string(*payload.find("token")->if_string()), folder / std::to_string(i),
                             files::sealed_length(kFileBytes));
      if (!done) throw std::runtime_error(done.error().to_string());
    }
  }
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(kFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileGetThenDownloadOf100Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the rest goes: the parts of the exchange the anchor leaves out, each
// alone. One "fileGet" per file (the device files pass) ...
void BM_FileGetOf100Files(benchmark::State& state) {
  Room& r = room();
  for (auto _ : state) {
    for (const records::FileIn& in : r.files) {
      json::Value body;
      body.set("room", std::string(kRoom));
      body.set("ref", in.ref);
      benchmark::DoNotOptimize(e2e::ok_of(*r.a.client, "fileGet", std::move(body)));
    }
  }
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(kFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileGetOf100Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// ... and one store commit per kept file.
void BM_MarkFileKeptOf100Files(benchmark::State& state) {
  Room& r = room();
  for (auto _ : state) {
    state.PauseTiming();
    r.forget_all();
    state.ResumeTiming();
    for (const records::FileIn& in : r.files) {
      if (!store::mark_file_kept(r.a.store(), kRoom, in.ref, 1, net::kept_copy_reader(r.a.store())))
        throw std::runtime_error("mark_file_kept");
    }
  }
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(kFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MarkFileKeptOf100Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nolvane
