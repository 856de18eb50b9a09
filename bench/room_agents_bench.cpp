// Agents in a room: the rows of room_agents for 20 agents of 10 people
// (target: at most 20 ms), against the anchor of the same run, the member
// and stated-provider reads alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/agents/room_agents.h"
#include "bench/members_port.h"
#include "bench/scratch.h"
#include "core/store/identity.h"
#include "core/store/new_room.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;
namespace store = core::store;

// Fills a store with one room of people and agents, then times building the agent rows and,
// separately, the two reads beneath them. Both benchmarks construct their own AgentsRoom before
// the loop, so they work on equal data and the setup is not timed. Group membership comes from a
// map handed to the store through a port factory, while names, setups and providers are written to
// the store itself. Each setup step throws on failure.
constexpr int kPeople = 10;
constexpr int kAgentsEach = 2;
constexpr std::string_view kRoom = "garden";

void must(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(step);
}

// Gives 32 equal letters: person 0 is all 'a', this store's own person, and person 9 all 'j'.
std::string person(int i) { return std::string(32, static_cast<char>('a' + i)); }
// Ten equal digits, then 0 and k: person 3's agent 1 is 333333333301. The index must stay below 10
// to give a digit.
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
    auto groups = std::make_shared<std::map<std::string, store::MlsGroupView, std::less<>>>();
    std::vector<std::string> members;
    // Each person adds five identities, one device and two agents on two computers, which makes 50
    // members, 40 of them agents.
    for (int p = 0; p < kPeople; ++p) {
      members.push_back(person(p) + "/desk");
      for (int k = 0; k < kAgentsEach; ++k) {
        for (const char* device : {"desk", "laptop"}) {
          members.push_back(person(p) + "/agent." + agent_id(p, k) + "." + device);
        }
      }
    }
    std::ranges::sort(members);
    (*groups)[std::string(kRoom)] = store::MlsGroupView{members, true};
    // The lambda holds the shared map, so every port it makes sees the same membership, and the
    // map lives as long as the factory does.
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
    // Starts at 1 because person 0 is the store's own identity, set above.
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
      // A third computer for each of this person's own agents. It is not among the group's members
      // and is passed to the row builder separately.
      published.push_back(person(0) + "/agent." + id + ".attic");
    }
    for (const std::string& identity : members) {
      // Skips the ten plain devices, which leaves 40 provider rows, one for each agent on each
      // computer.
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
  ~AgentsRoom() {
    // The store is closed before its folder is deleted.
    s.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_RoomAgentRows(benchmark::State& state) {
  AgentsRoom room;
  for (auto _ : state) {
    auto rows = app::agents::room_agent_rows(*room.s, kRoom, room.published);
    // Expects 20 rows, not 40: an agent signed in on two computers counts once, and the published
    // identities must add no row. A builder that returned too few rows would otherwise look fast.
    must(rows.has_value() && rows->size() == kPeople * kAgentsEach, "rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RoomAgentRows)->Unit(benchmark::kMillisecond);

// The anchor: the two reads every row list needs, without the rows.
void BM_RoomAgentReadsAlone(benchmark::State& state) {
  // Built afresh with the same contents as for the row benchmark, so the two times can be set
  // against each other.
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

}  // namespace
