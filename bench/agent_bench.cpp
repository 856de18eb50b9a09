// The agent records as the screens and the runner read them: listing 1,000
// agent records of 20 rooms each from an encrypted store (target: at most
// 20 ms, within twice the anchor of reading the same settings and their
// JSON alone), and the setup fingerprint of a setup with 50 folders and 20
// tools against hashing its already-written text.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "core/agent/records.h"
#include "core/agent/store_readers.h"
#include "core/records/fingerprint.h"
#include "core/store/settings.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;

constexpr int kAgents = 1000;
constexpr int kRoomsPerAgent = 20;

std::string agent_id(int i) {
  char buf[13];
  std::snprintf(buf, sizeof buf, "%012x", i);
  return buf;
}

json::Value agent_value(int i) {
  json::Value rooms;
  for (int r = 0; r < kRoomsPerAgent; ++r) {
    json::Value room;
    room.set("answers", "review");
    room.set("files", true);
    room.set("label", "label " + std::to_string(r));
    room.set("orders", json::Value(json::Array{json::Value("answer briefly")}));
    room.set("reacts", "mine");
    rooms.set("room" + std::to_string(i) + "-" + std::to_string(r), std::move(room));
  }
  json::Value v;
  v.set("created", 1764547200000 + i);
  v.set("name", "Agent " + std::to_string(i));
  v.set("orders", json::Value(json::Array{json::Value("be kind")}));
  v.set("perMinute", 6);
  v.set("rooms", std::move(rooms));
  return v;
}

// One store for every benchmark of this file, filled once.
struct AgentStore {
  std::filesystem::path dir;
  std::optional<core::store::Store> store;

  AgentStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nolvane-agent-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    auto s = core::store::Store::open(dir / "s.db", Bytes(32, 7), false, default_clock());
    if (!s) throw std::runtime_error(s.error().message());
    store.emplace(std::move(*s));
    auto& conn = store->connection();
    if (!conn.execute_batch("BEGIN IMMEDIATE")) throw std::runtime_error("begin failed");
    for (int i = 0; i < kAgents; ++i) {
      auto done = core::store::upsert_setting_row(conn, "agent." + agent_id(i), 1, agent_value(i), 0);
      if (!done) throw std::runtime_error(done.error().message());
    }
    if (!conn.execute_batch("COMMIT")) throw std::runtime_error("commit failed");
  }
  ~AgentStore() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

AgentStore& agent_store() {
  static AgentStore s;
  return s;
}

void BM_ListAgentRecords(benchmark::State& state) {
  auto& s = agent_store();
  for (auto _ : state) {
    auto list = core::agent::list_agent_records(*s.store);
    if (!list || list->size() != kAgents) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListAgentRecords)->Unit(benchmark::kMillisecond);

// The anchor: the same settings read from the store, with their JSON parsed.
void BM_SettingsWithPrefixAnchor(benchmark::State& state) {
  auto& s = agent_store();
  for (auto _ : state) {
    auto list = core::store::settings_with_prefix(*s.store, "agent.");
    if (!list || list->size() != kAgents) state.SkipWithError("reading failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_SettingsWithPrefixAnchor)->Unit(benchmark::kMillisecond);

core::agent::AgentSetup big_setup() {
  core::agent::AgentSetup setup;
  for (int i = 0; i < 50; ++i)
    setup.folders.push_back({"/home/ann/projects/folder-" + std::to_string(i), i % 2 == 0});
  for (int i = 0; i < 20; ++i) {
    setup.tools.push_back({"tool-" + std::to_string(i),
                           "/usr/bin/mcp-tool-" + std::to_string(i),
                           {"--ro", "--quiet"},
                           {"read", "search"}});
  }
  setup.provider = "a1b2c3d4e5f6";
  setup.model = "sonnet";
  setup.limits = {600, 2, 30};
  return setup;
}

void BM_AgentSetupFingerprint(benchmark::State& state) {
  const core::agent::AgentSetup setup = big_setup();
  for (auto _ : state) benchmark::DoNotOptimize(core::agent::agent_setup_fingerprint(setup));
}
BENCHMARK(BM_AgentSetupFingerprint)->Unit(benchmark::kMicrosecond);

// The anchor: SHA-256 of the text the fingerprint writes, already written.
void BM_Sha256OfWrittenSetup(benchmark::State& state) {
  std::string text;
  core::agent::append_json(text, big_setup());
  for (auto _ : state) benchmark::DoNotOptimize(core::records::sha256_hex(std::string_view(text)));
}
BENCHMARK(BM_Sha256OfWrittenSetup)->Unit(benchmark::kMicrosecond);

}  // namespace
