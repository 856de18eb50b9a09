// Posting 32 files of 512 KiB with send_with_attachments (read each file,
// decide its type, seal it from memory, fileStart and upload, then deliver
// the post and drop the pending entries) beside an anchor of
// upload_room_file of the same files alone, from their paths. The target is
// within 1.2 times the anchor: the command adds one read into memory per
// file, the lock and one post around the same transfers.
//
// Runs against a real nolvane-relay (NOLVANE_RELAY_BIN, or the one this
// build makes) on loopback; A posts into a room that B is a member of.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/commands/attachments.h"
#include "app/commands/posting.h"
#include "app/testing/shell_harness.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/store/helpers.h"
#include "core/store/test_support.h"
#include "core/sync/deliver.h"
#include "crypto/random.h"
#include "tests/relay_driver.h"

namespace nolvane {
namespace {

using namespace core;
using e2e::Member;
namespace fs = std::filesystem;

constexpr std::string_view kRoom = "bench";
constexpr int kFiles = 32;
constexpr std::size_t kFileBytes = 512 * 1024;

std::int64_t now_of(Member& m) { return *store::now_ms(m.store()); }

struct Room {
  store::testing::TempDir dir;
  std::unique_ptr<net::live::RelayProcess> relay;
  std::string server;
  Member b;
  std::vector<fs::path> sources;
  // A's client lives in the shell's state; both benchmarks use it there.
  app::testing::ShellHarness shell;

  Room() {
    relay = std::make_unique<net::live::RelayProcess>(e2e::relay_binary());
    server = relay->address();
    if (server.empty()) throw std::runtime_error("the relay did not start");
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    fs::create_directories(dir.path() / "src");
    Member a =
        e2e::new_person_device(server, dir.path() / "a", "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    b = e2e::new_person_device(server, dir.path() / "b", "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    store::RoomRoles roles;
    roles.owner = a.person_id();
    e2e::open_room(a, kRoom, roles);
    e2e::publish_key_packages(b, 1);
    const Bytes package = e2e::take_key_package(a, b.identity);
    if (!outbox::enqueue_change(a.store(), kRoom, "add-b", {package}, {}, now_of(a)))
      throw std::runtime_error("adding B");
    e2e::flush_outbox(a, kRoom);
    e2e::read_room(a, kRoom);
    e2e::send_welcomes(a);
    e2e::join_from_welcome(b, e2e::wait_for_welcome(b, kRoom), roles, a);

    for (int i = 0; i < kFiles; ++i) {
      const Bytes bytes = crypto::random_bytes_or_throw(kFileBytes, "file");
      sources.push_back(dir.path() / "src" / fmt::format("file-{:02}.bin", i));
      std::ofstream(sources.back(), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    app::CoreState& core = shell.state->core()->state;
    core.device.emplace(std::move(*a.client));
    core.connection_up = true;
  }

  net::RelayClient& client() { return *shell.state->core()->state.device; }
};

Room& room() {
  static Room r;
  return r;
}

void set_rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles *
                          static_cast<std::int64_t>(kFileBytes));
}

void BM_SendWithAttachments32Files(benchmark::State& state) {
  Room& r = room();
  for (auto _ : state) {
    state.PauseTiming();
    json::Array ids;
    {
      std::lock_guard window(r.shell.state->window_mutex);
      auto added =
          app::add_pending_attachments(r.shell.state->window, kRoom, r.sources, app::detect_picture_kind);
      if (!added.errors.empty()) throw std::runtime_error(added.errors.front());
      for (const auto& entry : r.shell.state->window.pending[std::string(kRoom)]) ids.emplace_back(entry.id);
    }
    json::Value args = app::testing::object_of({{"room", std::string(kRoom)},
                                                {"text", "files"},
                                                {"mentions", json::Value(json::Array{})},
                                                {"files", json::Value(std::move(ids))}});
    state.ResumeTiming();

    auto sent = app::commands::send_with_attachments_body(*r.shell.handle, app::CommandArgs(args));
    if (!sent) throw std::runtime_error(sent.error());
  }
  set_rate(state);
}
BENCHMARK(BM_SendWithAttachments32Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadRoomFileOf32Files(benchmark::State& state) {
  Room& r = room();
  for (auto _ : state) {
    for (const fs::path& source : r.sources) {
      auto in = net::upload_room_file(r.client(), kRoom, source, source.filename().string(),
                                      "application/octet-stream");
      if (!in) throw std::runtime_error(in.error().to_string());
      benchmark::DoNotOptimize(in);
    }
  }
  set_rate(state);
}
BENCHMARK(BM_UploadRoomFileOf32Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the rest goes: the post of 32 uploaded files (queue, record each as
// kept, the room's send and read back) ...
void BM_DeliverPostOf32Files(benchmark::State& state) {
  Room& r = room();
  for (auto _ : state) {
    state.PauseTiming();
    net::OutgoingPost post;
    post.id = records::new_message_id();
    post.text = "files";
    for (const fs::path& source : r.sources) {
      auto in = net::upload_room_file(r.client(), kRoom, source, source.filename().string(),
                                      "application/octet-stream");
      if (!in) throw std::runtime_error(in.error().to_string());
      post.files.push_back(std::move(*in));
    }
    state.ResumeTiming();
    auto delivered = net::deliver_post(r.client(), kRoom, post);
    if (!delivered) throw std::runtime_error(delivered.error().to_string());
  }
}
BENCHMARK(BM_DeliverPostOf32Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// ... and reading and deciding the 32 files alone.
void BM_OutgoingFileOf32Files(benchmark::State& state) {
  Room& r = room();
  std::vector<app::PendingAttachment> entries;
  for (const fs::path& source : r.sources)
    entries.push_back({std::nullopt, "id", source, source.filename().string(), kFileBytes, false});
  for (auto _ : state) {
    for (const auto& entry : entries) {
      auto out = app::commands::outgoing_file(entry, app::detect_picture_kind);
      if (!out) throw std::runtime_error(out.error());
      benchmark::DoNotOptimize(out);
    }
  }
  set_rate(state);
}
BENCHMARK(BM_OutgoingFileOf32Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nolvane
