// The agents screen's rows: for 100 agents, the records, each setup here and
// each agent's computers, as the `agents` command reads them. Anchor, same
// run: list_agent_records alone, reported as "anchor_ms".
//
// Target: at most 50 ms for 100 agents.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/agents/agent_list.h"
#include "core/agent/store_readers.h"
#include "core/agent/texts.h"
#include "core/store/identity.h"
#include "core/store/settings.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;

struct Fixture {
  std::filesystem::path folder;
  std::optional<core::store::Store> store;

  Fixture() {
    folder = std::filesystem::temp_directory_path() / ("agents_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "agents");
    auto opened = core::store::Store::open(folder / "store.db", Bytes(32, 7), false);
    if (!opened) throw std::runtime_error("store");
    store.emplace(std::move(*opened));
    if (!core::store::make_account_key(*store)) throw std::runtime_error("account key");
    if (!core::store::set_identity(*store, std::string(32, 'a') + "/laptop-0a0bff")) {
      throw std::runtime_error("identity");
    }
    for (int i = 0; i < 100; ++i) {
      char id[13];
      std::snprintf(id, sizeof id, "%012x", i + 1);
      auto value = json::parse(R"({"name":"Agent","created":1,"perMinute":2})");
      if (auto put = core::store::put_setting(*store, std::string("agent.") + id, *value); !put) {
        throw std::runtime_error("record: " + put.error().message());
      }
      if (!core::store::put_local_setting(*store, std::string("agent_setup.") + id,
                                          *json::parse(R"({"model":"sonnet"})"))) {
        throw std::runtime_error("setup");
      }
    }
  }
  ~Fixture() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

double anchor_ms(const core::store::Store& store) {
  const auto start = std::chrono::steady_clock::now();
  auto records = core::agent::list_agent_records(store);
  benchmark::DoNotOptimize(records);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_AgentRows(benchmark::State& state) {
  Fixture fixture;
  const std::string person(32, 'a');
  const std::string home = core::agent::home_folder();
  double anchor = 0;
  for (auto _ : state) {
    auto records = core::agent::list_agent_records(*fixture.store);
    if (!records) throw std::runtime_error("records");
    for (const auto& record : *records) {
      auto setup = core::agent::read_agent_setup(*fixture.store, record.id);
      benchmark::DoNotOptimize(core::agent::agent_reach_items(*setup, home));
      auto computers =
          app::agents::agent_computers(*fixture.store, person, record.id, "laptop-0a0bff", fixture.folder);
      benchmark::DoNotOptimize(computers);
    }
    state.PauseTiming();
    anchor += anchor_ms(*fixture.store);
    state.ResumeTiming();
  }
  state.counters["anchor_ms"] = anchor / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AgentRows)->Unit(benchmark::kMillisecond);

}  // namespace
