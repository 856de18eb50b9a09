// Road latency of an answer request against a real nolvane-relay: A2 asks
// A's agent X about B's message (request_answer), A1 claims, runs the Claude
// Code stand-in (instant), keeps the draft and delivers the outcome, and A2
// reads "answered" (answer_request_status). The anchor is the same relay
// exchange from one test client alone: request, claim, answer, status. A
// proxy in front of A1 counts claims and requests per answer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "app/agents/sessions.h"
#include "app/answering/work.h"
#include "app/testing/scoped_env.h"
#include "app/testing/shell_harness.h"
#include "core/agent/record.h"
#include "core/agent/store_readers.h"
#include "core/ops/answer_requests.h"
#include "core/ops/answer_work.h"
#include "core/ops/answers.h"
#include "core/records/ids.h"
#include "core/store/settings.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane {
namespace {

using e2e::Member;
namespace fs = std::filesystem;

constexpr std::string_view kBenchProvider = "aaaaaaaaaaaa";

void must_ok(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The garden of A1 with B1 and X in it, B's message read by A1, and X set up
// on A1 with the stand-in's instant model.
struct Road {
  e2e::ThreeDevices world;
  Member x;
  std::string message;

  Road() {
    fs::create_directories(world.folder() / "x");
    x = e2e::new_agent(world.server(), world.folder() / "x", "x", world.a1_, e2e::kAgent, "desk-a1b2c3");
    e2e::publish_key_packages(x, 2);
    e2e::publish_key_packages(world.b1_, 2);
    world.open_room(world.a1_, e2e::kGarden, "Garden");
    world.add(world.a1_, e2e::kGarden, {&world.b1_, &x});
    world.pass_until(
        {&world.b1_, &x},
        [&] { return world.joined(world.b1_, e2e::kGarden) && world.joined(x, e2e::kGarden); }, "joining");
    message = world.post(world.b1_, e2e::kGarden, "Which bulbs go in first?");
    world.pass_until(
        {&world.a1_}, [&] { return world.room_view(world.a1_, e2e::kGarden).size() >= 1; }, "A1 reading");
    core::agent::AgentRecord record;
    record.id = std::string(e2e::kAgent);
    record.name = "X";
    for (Member* m : {&world.a1_, &world.a2_}) {
      must_ok(core::store::put_setting(m->store(), "agent." + record.id,
                                       core::agent::agent_record_to_json(record))
                  .has_value(),
              "the agent record");
    }
    core::agent::AgentSetup setup;
    setup.provider = std::string(kBenchProvider);
    setup.model = "standin:instant";
    setup.test_passed = core::agent::agent_setup_fingerprint(setup);
    must_ok(
        core::store::put_local_setting(world.a1_.store(), "agent_setup." + record.id, json::to_value(setup))
            .has_value(),
        "the setup");
    must_ok(core::store::put_local_setting(
                world.a1_.store(), "providers",
                *json::parse(R"([{"id":")" + std::string(kBenchProvider) + R"(","kind":"subscription"}])"))
                .has_value(),
            "the providers");
  }
};

void BM_RoadLatency(benchmark::State& state) {
  Road road;
  e2e::RewriteProxy proxy(road.world.relay().port());
  road.world.speak_through(road.world.a1_, proxy.address());
  const fs::path records = road.world.folder() / "records";
  fs::create_directories(records);
  app::testing::ScopedEnv path("PATH", NOLVANE_STANDIN_BIN);
  app::testing::ScopedEnv standin("XDG_NOLVANE_STANDIN", records);
  app::testing::ShellHarness a1;
  app::testing::ShellHarness a2;
  {
    app::CoreLock lock = app::lock_app_state(*a1.state->core());
    lock->device.emplace(std::move(*road.world.a1_.client));
    lock->connection_up = true;
    lock->agent_clients.emplace(std::string(e2e::kAgent), std::move(*road.x.client));
    must_ok(app::agents::send_set_agents(*lock).has_value(), "setAgents");
  }
  {
    app::CoreLock lock = app::lock_app_state(*a2.state->core());
    lock->device.emplace(std::move(*road.world.a2_.client));
    lock->connection_up = true;
  }
  const std::size_t claims_before = proxy.requests_of("claim").size();
  const std::size_t requests_before = proxy.requests().size();
  std::int64_t answers = 0;
  for (auto _ : state) {
    json::Array picked{json::Value(road.message)};
    auto asked = a2.call("request_answer",
                         app::testing::object_of({{"room", e2e::kGarden},
                                                  {"agent", e2e::kAgent},
                                                  {"messages", json::Value(std::move(picked))},
                                                  {"mode", "review"}}),
                         std::chrono::seconds(90));
    must_ok(asked && *asked, "request_answer");
    const std::string request = *(*asked)->if_string();
    app::answering::agent_work(*a1.handle);
    auto read = a2.call("answer_request_status",
                        app::testing::object_of({{"agent", e2e::kAgent}, {"request", request}}),
                        std::chrono::seconds(90));
    must_ok(read && *read && *(*read)->find("state") == json::Value("answered"), "answered");
    ++answers;
  }
  const double per = answers > 0 ? static_cast<double>(answers) : 1.0;
  state.counters["claims_per_answer"] =
      static_cast<double>(proxy.requests_of("claim").size() - claims_before) / per;
  state.counters["a1_requests_per_answer"] =
      static_cast<double>(proxy.requests().size() - requests_before) / per;
}
BENCHMARK(BM_RoadLatency)->Unit(benchmark::kMillisecond)->Iterations(10);

// The anchor: the same four relay operations from A3's client alone.
void BM_RoadAnchor(benchmark::State& state) {
  e2e::ThreeDevices world;
  fs::create_directories(world.folder() / "a3");
  Member a3 = e2e::new_device(world.server(), world.folder() / "a3", "a3", world.a1_, "pad-a1b2c3");
  json::Value agents;
  agents.push(json::Value(std::string(e2e::kAgent)));
  json::Value body;
  body.set("agents", std::move(agents));
  must_ok(a3.client->request("setAgents", std::move(body)).has_value(), "setAgents");
  for (auto _ : state) {
    core::answering::AnswerRequest record;
    record.kind = "answer";
    record.request = core::records::new_message_id();
    record.agent = std::string(e2e::kAgent);
    record.room = std::string(e2e::kGarden);
    record.messages = {"m1"};
    record.mode = "review";
    record.start = "click";
    record.from = "pad-a1b2c3";
    record.at = e2e::now_of(a3);
    must_ok(core::net::send_answer_request(*a3.client, record.request, record.agent, record).has_value(),
            "request");
    auto claimed = core::net::claim_work(*a3.client, "claim-" + core::records::new_agent_id(), 300);
    must_ok(claimed && std::holds_alternative<core::net::ClaimedRequest>(*claimed), "claim");
    must_ok(core::net::write_request_answer(*a3.client, record.request,
                                            core::net::RequestAnswer{core::net::RequestAnswer::NoReply{}})
                .has_value(),
            "answer");
    auto read = core::net::read_request_status(*a3.client, record.request);
    must_ok(read && read->state == core::net::RelayRequestStatus::State::answered, "status");
  }
}
BENCHMARK(BM_RoadAnchor)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace nolvane
