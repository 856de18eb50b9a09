// Agents on this computer:
// - Rows: the agents screen's rows for 100 agents in 200 rooms, as the
//   `agents` command reads them (the records, each setup here and each
//   agent's computers). Anchor, same run: list_agent_records plus one read
//   of every room's members, reported as "anchor_ms". Target: at most 50 ms.
// - Sign-in: a first `set_agent_setup` on a loopback relay, with the relay
//   requests it made counted ("requests"). Anchor, same run: publishing a
//   fresh agent identity and its five key packages, reported as "anchor_ms"
//   and "ratio". Target: at most 1.5 s.
// - Test overhead: `test_agent` with the Claude Code stand-in answering at
//   once, against `run_agent` of the same setup alone ("anchor_ms"), the
//   difference as "overhead_ms". Target: at most 300 ms more.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/agents/run_agent.h"
#include "app/commands/agent_list.h"
#include "app/commands/test_command.h"
#include "app/settings_file.h"
#include "app/store_key.h"
#include "app/testing/shell_harness.h"
#include "core/agent/store_readers.h"
#include "core/agent/texts.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/key_package_ops.h"
#include "core/rooms/create_room.h"
#include "core/store/identity.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "proto/identity.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"

namespace {

using namespace nolvane;
namespace fs = std::filesystem;
using Millis = std::chrono::duration<double, std::milli>;

// The process id keeps two benchmark processes running at once out of each other's folders:
// process 4242 asking for "rows" gets agents_bench_rows_4242.
fs::path bench_folder(std::string_view what) {
  fs::path folder = fs::temp_directory_path() /
                    (std::string("agents_bench_") + std::string(what) + "_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  return folder;
}

// Twelve hex digits and the closing NUL fill the 13 bytes. Counting starts at one, so index 0
// gives 000000000001 and index 9 gives 00000000000a.
std::string agent_id(int i) {
  char id[13];
  std::snprintf(id, sizeof id, "%012x", i + 1);
  return id;
}

// A store with 100 agents, their setups and 200 rooms, filled once before timing. The store is
// optional so that the destructor can close it before it deletes the folder beneath it.
struct RowsFixture {
  fs::path folder = bench_folder("rows");
  std::optional<core::store::Store> store;

  RowsFixture() {
    fs::create_directories(folder / "agents");
    auto opened = core::store::Store::open(folder / "store.db", Bytes(32, 7), false);
    if (!opened) throw std::runtime_error("store");
    store.emplace(std::move(*opened));
    if (!core::store::make_account_key(*store)) throw std::runtime_error("account key");
    // The person and the device, joined by a slash. BM_AgentRows passes the same two parts
    // separately to agents_computers, so a change here has to be made there too.
    if (!core::store::set_identity(*store, std::string(32, 'a') + "/laptop-0a0bff")) {
      throw std::runtime_error("identity");
    }
    for (int i = 0; i < 100; ++i) {
      const std::string id = agent_id(i);
      auto value = json::parse(R"({"name":"Agent","created":1,"perMinute":2})");
      if (auto put = core::store::put_setting(*store, "agent." + id, *value); !put) {
        throw std::runtime_error("record: " + put.error().message());
      }
      // The record and the setup are separate settings tied together by the id in their names.
      // BM_AgentRows takes the id from the listed record and reads the setup with it, so both must
      // use the same one.
      if (!core::store::put_local_setting(*store, "agent_setup." + id,
                                          *json::parse(R"({"model":"sonnet"})"))) {
        throw std::runtime_error("setup");
      }
    }
    for (int i = 0; i < 200; ++i) {
      const std::string room = "room-" + std::to_string(i);
      if (!core::rooms::create_room(*store, room, room)) throw std::runtime_error("room");
    }
  }
  ~RowsFixture() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// Times the plain reads below the screen's rows: one listing of the records, then one member query
// for each room. It keeps its own clock, because the caller runs it while the benchmark's timer is
// paused.
double rows_anchor_ms(const core::store::Store& store) {
  const auto start = std::chrono::steady_clock::now();
  auto records = core::agent::list_agent_records(store);
  benchmark::DoNotOptimize(records);
  const std::vector<std::string> rooms = core::store::room_ids(store).value();
  for (const std::string& room : rooms) {
    benchmark::DoNotOptimize(core::store::room_members(store, room));
  }
  return Millis(std::chrono::steady_clock::now() - start).count();
}

void BM_AgentRows(benchmark::State& state) {
  RowsFixture fixture;
  const std::string person(32, 'a');
  // Looked up once outside the loop, so the measured time leaves it out.
  const std::string home = core::agent::home_folder();
  double anchor = 0;
  for (auto _ : state) {
    auto records = core::agent::list_agent_records(*fixture.store);
    if (!records) throw std::runtime_error("records");
    std::vector<std::string> ids;
    for (const auto& record : *records) {
      // One setup read per agent, 100 in a round, while the computers below are asked for in a
      // single call with the collected ids.
      auto setup = core::agent::read_agent_setup(*fixture.store, record.id);
      benchmark::DoNotOptimize(core::agent::agent_reach_items(*setup, home));
      ids.push_back(record.id);
    }
    auto computers =
        app::agents::agents_computers(*fixture.store, person, ids, "laptop-0a0bff", fixture.folder);
    if (!computers) throw std::runtime_error(computers.error());
    benchmark::DoNotOptimize(computers);
    // The anchor runs in the same round as the rows, so both see the same store and a similar
    // machine load, but the pause keeps its time out of the benchmark's result.
    state.PauseTiming();
    anchor += rows_anchor_ms(*fixture.store);
    state.ResumeTiming();
  }
  // The mean per round, which makes it comparable with the time the library reports.
  state.counters["anchor_ms"] = anchor / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AgentRows)->Unit(benchmark::kMillisecond);

// The answer's JSON text, or "error: …".
std::string call(app::testing::ShellHarness& shell, std::string_view name, const json::Value& args) {
  auto result = shell.call(name, args, std::chrono::seconds(60));
  // The result has two layers: the outer one is empty when no answer came, the inner one holds
  // either the answer or the command's error text.
  if (!result) return "no answer";
  return *result ? (*result)->text() : "error: " + result->error();
}

// Builds the arguments of a command from one field, such as {"name":"Scout"}; a caller that needs
// more fields sets them on the result.
json::Value object_with(std::string_view key, std::string_view value) {
  json::Value out = json::Object{};
  out.set(key, value);
  return out;
}

// A person's device on a loopback relay (behind a counting proxy), moved
// into a shell as the program opens it; a second device of the person for
// the anchor.
struct SignInFixture {
  fs::path folder = bench_folder("sign_in");
  std::unique_ptr<core::net::live::RelayProcess> relay;
  std::unique_ptr<e2e::RewriteProxy> proxy;
  // Talks to the relay directly and not through the proxy, so the anchor's traffic never enters
  // the request count.
  e2e::Member anchor_owner;
  std::unique_ptr<app::testing::ShellHarness> shell;

  SignInFixture() {
    relay = std::make_unique<core::net::live::RelayProcess>(e2e::relay_binary());
    if (relay->address().empty()) throw std::runtime_error("the relay did not start");
    proxy = std::make_unique<e2e::RewriteProxy>(relay->port());
    e2e::Member device =
        e2e::new_person_device(proxy->address(), folder, "a1", "ann@example.com", "ann.042", "desk-a1b2c3");
    anchor_owner = e2e::new_device(relay->address(), folder, "a2", device, "laptop-d4e5f6");
    // Copied before the client is reset, because the path is read through the device's store and
    // the files are needed after the device has let go of them.
    const fs::path from = device.store().path();
    // Ends the device's use of its store before the files are moved; a database must not be
    // renamed while a connection may still write to it.
    device.client.reset();
    const fs::path profile = folder / "profile";
    fs::create_directories(profile);
    // SQLite may keep committed pages in the -wal file that have not reached the main file, so the
    // three move together. The side files can be gone after a clean close, hence the check.
    for (const char* end : {"", "-wal", "-shm"}) {
      const fs::path file = from.string() + end;
      if (fs::exists(file)) fs::rename(file, (profile / "store.db").string() + end);
    }
    // The profile gets the proxy's address, which is what makes the shell's requests countable.
    if (!app::set_server_setting(profile, proxy->address())) throw std::runtime_error("app.json");
    shell = std::make_unique<app::testing::ShellHarness>(profile);
    if (!app::save_store_key(shell->secrets, crypto::SecretBytes(Bytes(32, 0x42)))) {
      throw std::runtime_error("the store key");
    }
    // Comes last, when the store, the server address and the key are in place for the shell to
    // start from.
    shell->restart();
  }
  ~SignInFixture() {
    // Taken down from the user to the used: the shell before the proxy it talks to, the proxy
    // before the relay behind it, and the folder after them.
    shell.reset();
    proxy.reset();
    relay.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// Performs the publishing steps by hand. The round number goes into both the agent id and the file
// name, so a repeated call gets a new identity and an empty store instead of one already
// published.
double sign_in_anchor_ms(SignInFixture& fixture, int round) {
  const std::string identity =
      *proto::make_agent_identity(fixture.anchor_owner.person_id(), agent_id(round), "laptop-d4e5f6");
  // Opened before the clock starts, so creating the encrypted file does not count towards the
  // anchor.
  auto store = core::store::Store::open(fixture.folder / ("anchor-" + std::to_string(round) + ".db"),
                                        Bytes(32, 0x42), false);
  if (!store) throw std::runtime_error("anchor store");
  const auto start = std::chrono::steady_clock::now();
  const Bytes key = core::store::set_identity(*store, identity).value();
  // The order is fixed by what each step needs: set_identity yields the key, the owner's store
  // vouches for identity and key, and the owner's client publishes them with the vouch. The
  // agent's own client connects after that.
  const Bytes vouch = core::store::vouch_for_agent(fixture.anchor_owner.store(), identity, key).value();
  if (!core::net::publish_agent_device(*fixture.anchor_owner.client, identity, key, vouch)) {
    throw std::runtime_error("anchor publish");
  }
  // The store moves into the client here, so the local variable must not be used below.
  auto client =
      core::net::RelayClient::create(core::net::client_store_of(std::move(*store)), fixture.relay->address());
  if (!client || !client->connect() || !core::net::publish_key_packages(*client, 5)) {
    throw std::runtime_error("anchor key packages");
  }
  return Millis(std::chrono::steady_clock::now() - start).count();
}

void BM_FirstSetupSignsIn(benchmark::State& state) {
  SignInFixture fixture;
  double anchor = 0;
  // Summed by hand beside the library's timer, because the ratio needs the total inside this
  // function.
  double own = 0;
  std::size_t requests = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new agent in every round, made while the timer is paused. Saving a setup for the same
    // agent again would no longer measure a first one.
    const std::string made = call(*fixture.shell, "create_agent", object_with("name", "Scout"));
    const std::string id = *json::parse(made).value().find("id")->if_string();
    json::Value args = object_with("id", id);
    args.set("setup", *json::parse(R"({"model":"sonnet"})"));
    // Read after create_agent, so requests made by that command are left out; the difference after
    // set_agent_setup is what the round adds.
    const std::size_t before = fixture.proxy->requests().size();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const std::string saved = call(*fixture.shell, "set_agent_setup", args);
    own += Millis(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (saved.starts_with("error")) throw std::runtime_error(saved);
    requests += fixture.proxy->requests().size() - before;
    // The old value of round is passed, so the first anchor gets 0 and the numbers do not repeat.
    anchor += sign_in_anchor_ms(fixture, round++);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["anchor_ms"] = anchor / n;
  // Dividing the sums equals dividing the means, as the number of rounds cancels out: 3000 ms
  // against 2000 ms over ten rounds is 1.5, like 300 against 200. Without any anchor time it is 0,
  // not a division by zero.
  state.counters["ratio"] = anchor > 0 ? own / anchor : 0;
  state.counters["requests"] = static_cast<double>(requests) / n;
}
// A fixed count, because the untimed part of a round is large: the library would choose the count
// from the timed part and could repeat the costly setup far more often.
BENCHMARK(BM_FirstSetupSignsIn)->Unit(benchmark::kMillisecond)->Iterations(10);

// A device store with the subscription as this computer's provider and one
// agent set up with it; the stand-in first on PATH answers at once.
struct TestFixture {
  fs::path folder = bench_folder("test");
  std::unique_ptr<app::testing::ShellHarness> shell;
  // Used on both sides of the comparison: stored as JSON for test_agent and passed as it is to
  // run_agent, so the two run the same setup.
  core::agent::AgentSetup setup;
  core::agent::ProviderInfo provider{"aaaaaaaaaaaa", "subscription", std::nullopt};
  const std::string agent = agent_id(0);

  TestFixture() {
    ::setenv("PATH", NOLVANE_STANDIN_BIN, 1);
    shell = std::make_unique<app::testing::ShellHarness>(folder / "profile");
    auto store = core::store::Store::open(folder / "device.db", Bytes(32, 7), false);
    if (!store || !core::store::make_account_key(*store) ||
        !core::store::set_identity(*store, std::string(32, 'a') + "/desk")) {
      throw std::runtime_error("store");
    }
    // Has to match an id in the providers setting below; the two are linked by this text alone.
    setup.provider = provider.id;
    setup.model = "sonnet";
    std::string text;
    core::agent::append_json(text, setup);
    if (!core::store::put_local_setting(*store, "providers",
                                        *json::parse(R"([{"id":"aaaaaaaaaaaa","kind":"subscription"}])")) ||
        !core::store::put_local_setting(*store, "agent_setup." + agent, *json::parse(text))) {
      throw std::runtime_error("settings");
    }
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(*store)),
                                                 "http://127.0.0.1:9", {});
    if (!client) throw std::runtime_error("client");
    // Puts the device straight into the shell's state, with no store file in the profile as in
    // SignInFixture. The temporary lock is held until the end of this statement, so the device is
    // in place before anyone else can take it.
    app::lock_app_state(*shell->state->core())->device.emplace(std::move(*client));
  }
  ~TestFixture() {
    shell.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

void BM_TestOverhead(benchmark::State& state) {
  TestFixture fixture;
  const fs::path runs = fixture.folder / "runs";
  double anchor = 0;
  double own = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = call(*fixture.shell, "test_agent", object_with("id", fixture.agent));
    own += Millis(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    // A failure can arrive in two forms: as the error text that call prefixes, or as an answer
    // whose JSON has an "error" field. Either stops the benchmark, since a failed test would give
    // a misleading time.
    if (answer.starts_with("error") || answer.find("\"error\"") != std::string::npos) {
      throw std::runtime_error(answer);
    }
    const auto alone = std::chrono::steady_clock::now();
    auto ran =
        app::run_agent(fixture.setup, runs, fixture.provider, std::nullopt, {}, app::agents::kNoFolderPrompt);
    anchor += Millis(std::chrono::steady_clock::now() - alone).count();
    if (!ran) throw std::runtime_error(ran.error());
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["anchor_ms"] = anchor / n;
  // The mean extra time per round: totals of 4500 ms and 4000 ms over ten rounds give 50 ms.
  state.counters["overhead_ms"] = (own - anchor) / n;
}
BENCHMARK(BM_TestOverhead)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
