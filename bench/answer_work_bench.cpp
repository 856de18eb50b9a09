// Agents in a room: the rows of room_agents for 20 agents of 10 people
// (target: at most 20 ms), against the anchor of the same run, the member
// and stated-provider reads alone.
// Road latency of an answer request against a real nolvane-relay: A2 asks
// A's agent X about B's message (request_answer), A1 claims, runs the Claude
// Code stand-in (instant), keeps the draft and delivers the outcome, and A2
// reads "answered" (answer_request_status). The anchor is the same relay
// exchange from one test client alone: request, claim, answer, status. A
// proxy in front of A1 counts claims and requests per answer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/agents/sessions.h"
#include "app/answering/work.h"
#include "app/commands/room_agents.h"
#include "app/testing/scoped_env.h"
#include "app/testing/shell_harness.h"
#include "bench/members_port.h"
#include "bench/scratch.h"
#include "core/agent/record.h"
#include "core/agent/store_readers.h"
#include "core/ops/answer_requests.h"
#include "core/ops/answer_work.h"
#include "core/ops/answers.h"
#include "core/records/ids.h"
#include "core/store/identity.h"
#include "core/store/new_room.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

// The rows of room_agents against their reads alone.
namespace room_rows {

using namespace nolvane;
namespace store = core::store;

// Ten people is the ceiling for these helpers: agent_id makes its digit from '0' + person_index,
// which stops being a digit once the index passes 9.
constexpr int kPeople = 10;
constexpr int kAgentsEach = 2;
constexpr std::string_view kRoom = "garden";

// A failed step throws and nothing here catches it, so a half-built room never yields a timing.
void must(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(step);
}

std::string person(int i) { return std::string(32, static_cast<char>('a' + i)); }
// Ten copies of the person's digit, then a 0 and k: agent_id(3, 1) gives "333333333301". The
// length stays at twelve only while k has one digit.
std::string agent_id(int person_index, int k) {
  return std::string(10, static_cast<char>('0' + person_index)) + "0" + std::to_string(k);
}

// One room: this person and nine others, each with one device and two
// agents signed in on two computers; every agent has stated its provider,
// this person's own agents have a record and a setup here.
struct AgentsRoom {
  std::filesystem::path dir = bench::temp_dir("nolvane-answer-work-bench");
  std::optional<store::Store> s;
  std::vector<std::string> published;

  AgentsRoom() {
    // The factory below copies this pointer, so the member map lives on after the constructor
    // returns, for as long as the factory or a port holds it.
    auto groups = std::make_shared<std::map<std::string, store::MlsGroupView, std::less<>>>();
    std::vector<std::string> members;
    // Each person adds one desk and 2 x 2 agent identities, which makes 10 x 5 = 50 members, 40 of
    // them agents.
    for (int p = 0; p < kPeople; ++p) {
      members.push_back(person(p) + "/desk");
      for (int k = 0; k < kAgentsEach; ++k) {
        for (const char* device : {"desk", "laptop"}) {
          members.push_back(person(p) + "/agent." + agent_id(p, k) + "." + device);
        }
      }
    }
    // The loop adds a person's desk first, but "agent." sorts before "desk", so after this step
    // the four agent identities come ahead of it. The view then takes a copy, which leaves the
    // vector whole for the provider loop further down.
    std::ranges::sort(members);
    (*groups)[std::string(kRoom)] = store::MlsGroupView{members, true};
    store::MlsPortFactory factory = [groups](store::Connection& conn) {
      return std::make_unique<bench::MembersPort>(store::make_mls_port(conn), groups);
    };
    auto opened = store::Store::open_with(dir / "store.db", Bytes(32, 9), false, factory);
    must(opened.has_value(), "open");
    s.emplace(std::move(*opened));
    must(store::set_identity(*s, person(0) + "/desk").has_value(), "identity");
    must(store::make_account_key(*s).has_value(), "account key");
    store::RoomRoles roles;
    roles.owner = person(0);
    must(store::insert_new_room(*s, kRoom, "Garden", roles).has_value(), "room");
    // Starts at 1 because person 0 is the identity this store was given above; only the other nine
    // have to be remembered as people.
    for (int p = 1; p < kPeople; ++p) {
      must(store::remember_person(*s, person(p), Bytes(32, static_cast<std::uint8_t>(p)),
                                  "p" + std::to_string(p) + ".100")
               .has_value(),
           "person");
    }
    for (int k = 0; k < kAgentsEach; ++k) {
      const std::string id = agent_id(0, k);
      must(store::put_setting(*s, "agent." + id, *json::parse(R"({"name":"Helper"})")).has_value(), "record");
      must(store::put_local_setting(*s, "agent_setup." + id, *json::parse(R"({"globalClaudeMd":true})"))
               .has_value(),
           "setup");
      // "attic" is a computer that is not in the member list. Both agents are already members
      // through desk and laptop, so the check for 20 rows also demands that these two entries add
      // no row of their own.
      published.push_back(person(0) + "/agent." + id + ".attic");
    }
    // Desks are passed over, so 40 provider rows go in: one for each agent on each computer, not
    // one for each agent.
    for (const std::string& identity : members) {
      if (identity.find("/agent.") == std::string::npos) continue;
      must(s->connection()
               .execute(
                   "INSERT INTO agent_providers (room, identity, provider, model, outside, at) VALUES (?1, "
                   "?2, 'anthropic', 'sonnet', 0, 1)",
                   {kRoom, identity})
               .has_value(),
           "provider");
    }
  }
  // The store is closed before its folder is deleted; left to the member destructors, it would
  // close only after the delete, with its files still open during it.
  ~AgentsRoom() {
    s.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_RoomAgentRows(benchmark::State& state) {
  // Built before the loop, so opening the store and filling the room stay out of the measured
  // time.
  AgentsRoom room;
  for (auto _ : state) {
    auto rows = app::agents::room_agent_rows(*room.s, kRoom, room.published);
    // Expects 10 x 2 = 20 rows although 40 agent identities are members: the two computers of an
    // agent have to fold into one row.
    must(rows.has_value() && rows->size() == kPeople * kAgentsEach, "rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RoomAgentRows)->Unit(benchmark::kMillisecond);

// The anchor: the two reads every row list needs, without the rows.
void BM_RoomAgentReadsAlone(benchmark::State& state) {
  // A fresh room with the same contents as in BM_RoomAgentRows, so the difference between the two
  // times is the cost of building the rows from these reads.
  AgentsRoom room;
  for (auto _ : state) {
    auto members = store::room_members(*room.s, kRoom);
    auto stated = store::room_agent_providers(*room.s, kRoom);
    must(members.has_value() && stated.has_value(), "reads");
    benchmark::DoNotOptimize(members);
    benchmark::DoNotOptimize(stated);
  }
}
BENCHMARK(BM_RoomAgentReadsAlone)->Unit(benchmark::kMillisecond);

}  // namespace room_rows

namespace nolvane {
namespace {

using e2e::Member;
namespace fs = std::filesystem;

// Used twice in Road, as the provider of X's setup and as the id in the provider list. The two
// have to agree for the setup to point at a listed provider.
constexpr std::string_view kBenchProvider = "aaaaaaaaaaaa";

void must_ok(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The garden of A1 with B1 and X in it, B's message read by A1, and X set up
// on A1 with the stand-in's instant model.
struct Road {
  // Declared first and so destroyed last: X's files lie in a folder inside this world's folder.
  e2e::ThreeDevices world;
  Member x;
  std::string message;

  Road() {
    fs::create_directories(world.folder() / "x");
    x = e2e::new_agent(world.server(), world.folder() / "x", "x", world.a1_, e2e::kAgent, "desk-a1b2c3");
    // Adding a member to an MLS group uses up a key package of that member, so X and B1 both
    // publish theirs before A1 adds them.
    e2e::publish_key_packages(x, 2);
    e2e::publish_key_packages(world.b1_, 2);
    world.open_room(world.a1_, e2e::kGarden, "Garden");
    world.add(world.a1_, e2e::kGarden, {&world.b1_, &x});
    // B1 has to be in the room before it can post, and X before it can work there, so setup waits
    // for both.
    world.pass_until(
        {&world.b1_, &x},
        [&] { return world.joined(world.b1_, e2e::kGarden) && world.joined(x, e2e::kGarden); }, "joining");
    message = world.post(world.b1_, e2e::kGarden, "Which bulbs go in first?");
    // A1 is the device that will answer, so B's message has to be in its own view before any
    // request names it.
    world.pass_until(
        {&world.a1_}, [&] { return world.room_view(world.a1_, e2e::kGarden).size() >= 1; }, "A1 reading");
    core::agent::AgentRecord record;
    record.id = std::string(e2e::kAgent);
    record.name = "X";
    // Both of A's devices get the record, as A2 names the agent and A1 runs it. The setup and the
    // provider list below go to A1 alone.
    for (Member* m : {&world.a1_, &world.a2_}) {
      must_ok(core::store::put_setting(m->store(), "agent." + record.id,
                                       core::agent::agent_record_to_json(record))
                  .has_value(),
              "the agent record");
    }
    core::agent::AgentSetup setup;
    setup.provider = std::string(kBenchProvider);
    setup.model = "standin:instant";
    // Taken once provider and model are set. A field changed after this line would leave the
    // stored fingerprint describing a different setup.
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
  // The order of these locals matters at the end: they are destroyed in reverse, so both
  // harnesses, which hold the moved clients, go before the environment is put back, and before the
  // proxy and the relay go.
  Road road;
  e2e::RewriteProxy proxy(road.world.relay().port());
  // Has to come before A1's client is moved into the harness below; from then on world.a1_ no
  // longer holds a usable client.
  road.world.speak_through(road.world.a1_, proxy.address());
  const fs::path records = road.world.folder() / "records";
  fs::create_directories(records);
  // Replaces the whole PATH for this scope, so a program looked up by name is found there and not
  // among those installed on the machine.
  app::testing::ScopedEnv path("PATH", NOLVANE_STANDIN_BIN);
  app::testing::ScopedEnv standin("XDG_NOLVANE_STANDIN", records);
  app::testing::ShellHarness a1;
  app::testing::ShellHarness a2;
  {
    // The inner block ends the lock before the measured work begins. setAgents goes out last, once
    // the device, the connection flag and X's client are in place behind the same lock.
    app::CoreLock lock = app::lock_app_state(*a1.state->core());
    lock->device.emplace(std::move(*road.world.a1_.client));
    lock->connection_up = true;
    lock->agent_clients.emplace(std::string(e2e::kAgent), std::move(*road.x.client));
    must_ok(app::agents::send_set_agents(lock).has_value(), "setAgents");
  }
  {
    // A2 gets no agent client and sends no setAgents, since it only asks and reads the status.
    app::CoreLock lock = app::lock_app_state(*a2.state->core());
    lock->device.emplace(std::move(*road.world.a2_.client));
    lock->connection_up = true;
  }
  // Both counts start after setAgents, so setup traffic is left out and only the loop's requests
  // are spread over the answers.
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
    // The result has two layers, one from the call and one from the command; both are tested
    // before the request id is taken out.
    must_ok(asked && *asked, "request_answer");
    const std::string request = *(*asked)->if_string();
    // Runs on this thread between the question and the status read. The status is read once,
    // without a retry, so the outcome has to be delivered by the time this returns, or the check
    // below throws.
    app::answering::agent_work(*a1.handle);
    auto read = a2.call("answer_request_status",
                        app::testing::object_of({{"agent", e2e::kAgent}, {"request", request}}),
                        std::chrono::seconds(90));
    must_ok(read && *read && *(*read)->find("state") == json::Value("answered"), "answered");
    ++answers;
  }
  // Avoids a division by zero when no answer was counted. With 10 answers and 30 claims seen by
  // the proxy, claims_per_answer is 3.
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
  // Names the agent to the relay for this client before the loop, so that the claims below can be
  // given requests addressed to it.
  must_ok(a3.client->request("setAgents", std::move(body)).has_value(), "setAgents");
  for (auto _ : state) {
    core::answering::AnswerRequest record;
    record.kind = "answer";
    // A new id in each round keeps the claim, the answer and the status read tied to the request
    // just sent.
    record.request = core::records::new_message_id();
    record.agent = std::string(e2e::kAgent);
    record.room = std::string(e2e::kGarden);
    // A made-up id: this function posts no message and looks none up, so the time is that of the
    // four relay operations and not of any answering work.
    record.messages = {"m1"};
    record.mode = "review";
    record.start = "click";
    record.from = "pad-a1b2c3";
    record.at = e2e::now_of(a3);
    must_ok(core::net::send_answer_request(*a3.client, record.request, record.agent, record).has_value(),
            "request");
    auto claimed = core::net::claim_work(*a3.client, "claim-" + core::records::new_agent_id(), 300);
    // A claim can succeed and still hold something other than a request, so the alternative is
    // checked too.
    must_ok(claimed && std::holds_alternative<core::net::ClaimedRequest>(*claimed), "claim");
    // An outcome without a reply is enough to turn the status to answered, and it needs no draft.
    must_ok(core::net::write_request_answer(
                *a3.client, record.request,
                core::answering::RequestAnswer{core::answering::RequestAnswer::NoReply{}})
                .has_value(),
            "answer");
    auto read = core::net::read_request_status(*a3.client, record.request);
    must_ok(read && read->state == core::net::RelayRequestStatus::State::answered, "status");
  }
}
BENCHMARK(BM_RoadAnchor)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace nolvane
