// Relay request throughput in-process: the request decoder, placing
// application messages in a room, and reading a full page; a page read
// and an agent's post in a room of 100,000 entries against the same in a
// room of 1,000, in one run; and a read that drops aged entries beside
// 1,000,000 file references of other rooms against one beside none.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "proto/testing/wire_messages.h"
#include "relay/relay.h"
#include "relay/requests.h"
#include "relay/storage.h"

namespace {
using namespace nolvane;
using namespace nolvane::relay;

class NullHub : public Hub {
 public:
  void send(const std::string&, const std::string&, const void*) override {}
  void close_identity(const std::string&, const std::string&) override {}
  bool is_live(const std::string&) const override { return false; }
};

// A relay in a temporary folder with one person, one device and one room.
struct Fixture {
  NullHub hub;
  std::string dir;
  std::unique_ptr<Relay> relay;
  Sender sender;
  Bytes group = to_bytes("bench-group");

  Fixture() {
    dir = (std::filesystem::temp_directory_path() / "nolvane-relay-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    RelaySettings settings;
    settings.data_dir = dir;
    relay = std::make_unique<Relay>(settings, hub);
    std::string person(32, 'a');
    auto account = crypto::ed25519_from_seed(Bytes(32, 1));
    run(relay->db(),
        "INSERT INTO persons (person, nickname, account_key, created) VALUES (?1, 'bench.001', ?2, 0)",
        {person, account.public_key});
    sender.identity = person + "/bench-000000";
    sender.person = person;
    sender.device = "bench-000000";
    std::string record =
        R"({"room":"bench","n":0,"prev":"","owner":")" + person +
        R"(","admins":[],"settings":{"defaultAgents":"allowed","noAgents":[],"agentCeiling":null,)"
        R"("suspiciousOff":false,"agentFiles":"review"},"by":")" +
        person + R"(","at":1})";
    std::string sig = hex_encode(
        crypto::ed25519_sign(account.seed, concat(to_bytes("nolvane roles v1:"), to_bytes(record))).value());
    std::string escaped;
    for (char c : record) escaped += (c == '"' ? std::string("\\\"") : std::string(1, c));
    std::string open = R"({"t":"open","id":1,"room":"bench","groupInfo":")" +
                       base64_encode(proto::testing::group_info(group, 0)) + R"(","record":{"record":")" +
                       escaped + R"(","sig":")" + sig + R"("}})";
    std::string answer = handle_frame(*relay, sender, open);
    if (answer.find("\"ok\"") == std::string::npos) std::abort();
  }
  ~Fixture() {
    relay.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_DecodeUnknownRequest(benchmark::State& state) {
  Fixture f;
  const std::string frame = R"({"t":"transfer","id":7,"room":"bench","size":100,"sha256":"00"})";
  for (auto _ : state) benchmark::DoNotOptimize(handle_frame(*f.relay, f.sender, frame));
}
BENCHMARK(BM_DecodeUnknownRequest);

void BM_SendApplicationMessage(benchmark::State& state) {
  Fixture f;
  Bytes body(static_cast<std::size_t>(state.range(0)), 0x42);
  const std::string frame =
      R"({"t":"send","id":2,"room":"bench","bytes":")" +
      base64_encode(proto::testing::application_message(f.group, 0, std::string(body.begin(), body.end()))) +
      R"("})";
  for (auto _ : state) benchmark::DoNotOptimize(handle_frame(*f.relay, f.sender, frame));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendApplicationMessage)->Arg(256)->Arg(64 * 1024);

void BM_ReadFullPage(benchmark::State& state) {
  Fixture f;
  const std::string send =
      R"({"t":"send","id":2,"room":"bench","bytes":")" +
      base64_encode(proto::testing::application_message(f.group, 0, std::string(1024, 'B'))) + R"("})";
  for (int i = 0; i < 200; ++i) handle_frame(*f.relay, f.sender, send);
  const std::string read = R"({"t":"read","id":3,"room":"bench","from":50})";
  for (auto _ : state) benchmark::DoNotOptimize(handle_frame(*f.relay, f.sender, read));
}
BENCHMARK(BM_ReadFullPage);

constexpr std::int64_t kAnchorEntries = 1'000;
constexpr std::int64_t kLongEntries = 100'000;
constexpr int kTimed = 200;

// A room of `entries` entries placed over the day before, whose role record
// lets agents post 600 a minute, with the fixture's device and one agent
// (600 posts a minute) as members; written as the relay keeps them.
Sender fill_room(Fixture& f, const std::string& room, std::int64_t entries, const std::string& agent_id) {
  Db& db = f.relay->db();
  const std::string& person = f.sender.person;
  const std::int64_t day_ago = f.relay->now() - 86'400'000;
  const std::string record =
      R"({"room":")" + room + R"(","n":0,"prev":"","owner":")" + person +
      R"(","admins":[],"settings":{"defaultAgents":"allowed","noAgents":[],"agentCeiling":600,)"
      R"("suspiciousOff":false,"agentFiles":"review"},"by":")" +
      person + R"(","at":1})";
  Sender agent{
      person + "/agent." + agent_id + ".bench-000000", person, true, agent_id, "bench-000000", nullptr};
  auto tx = begin_write(db);
  run(db,
      "INSERT INTO rooms (room, private, creator, pair_a, pair_b, group_id, epoch, next_seq, open_record, "
      "open_identity) VALUES (?1, 0, ?2, '', '', ?3, 0, ?4, ?5, ?6)",
      {room, person, f.group, entries, record, f.sender.identity});
  run(db, "INSERT INTO roles (room, n, record, sig, hash) VALUES (?1, 0, ?2, '', '')", {room, record});
  for (const Sender* m : {&f.sender, &agent}) {
    run(db, "INSERT INTO members (room, identity, person) VALUES (?1, ?2, ?3)", {room, m->identity, person});
  }
  run(db, "INSERT INTO agent_limits (person, agent, per_minute) VALUES (?1, ?2, 600)", {person, agent_id});
  const Bytes bytes = proto::testing::application_message(f.group, 0, std::string(600, 'E'));
  for (std::int64_t seq = 0; seq < entries; ++seq) {
    run(db,
        "INSERT INTO entries (room, seq, at, placed, sender, bytes, group_before, epoch_before) "
        "VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, 0)",
        {room, seq, day_ago + seq * 86'400'000 / entries, f.sender.identity, bytes, f.group});
  }
  commit(tx);
  f.relay->sync_writes();
  return agent;
}

double median_us(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One request, which must be answered; in microseconds.
double time_one(Fixture& f, const Sender& sender, const std::string& frame) {
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = handle_frame(*f.relay, sender, frame);
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  if (answer.find("\"ok\"") == std::string::npos) {
    std::cerr << answer << "\n";
    std::abort();
  }
  return us;
}

// The median of kTimed requests of each room, taken in turns so that both
// rooms meet the same machine.
std::pair<double, double> timed_pair(Fixture& f, const std::string& anchor_frame, const Sender& anchor_sender,
                                     const std::string& long_frame, const Sender& long_sender) {
  std::vector<double> anchor, longer;
  for (int i = 0; i < kTimed; ++i) {
    anchor.push_back(time_one(f, anchor_sender, anchor_frame));
    longer.push_back(time_one(f, long_sender, long_frame));
  }
  return {median_us(anchor), median_us(longer)};
}

// One 100-entry page read at the start, middle and end of a room of 100,000
// entries and of its anchor of 1,000, then an agent's post in each: the
// medians in microseconds and the long room's over its anchor's (target:
// within 1.5).
void BM_LongRoomAgainstItsAnchor(benchmark::State& state) {
  for (auto _ : state) {
    Fixture f;
    const Sender anchor_agent = fill_room(f, "anchor", kAnchorEntries, "0123456789ab");
    const Sender long_agent = fill_room(f, "long", kLongEntries, "ba9876543210");
    auto read_frame = [](const std::string& room, std::int64_t from) {
      return R"({"t":"read","id":3,"room":")" + room + R"(","from":)" + std::to_string(from) + "}";
    };
    const struct {
      const char* name;
      double place;
    } places[] = {{"start", 0}, {"middle", 0.5}, {"end", 1}};
    for (const auto& p : places) {
      auto at = [&](std::int64_t entries) { return static_cast<std::int64_t>(p.place * (entries - 100)); };
      auto [anchor, longer] = timed_pair(f, read_frame("anchor", at(kAnchorEntries)), f.sender,
                                         read_frame("long", at(kLongEntries)), f.sender);
      state.counters[std::string("read_") + p.name + "_1k_us"] = anchor;
      state.counters[std::string("read_") + p.name + "_100k_us"] = longer;
      state.counters[std::string("read_") + p.name + "_ratio"] = longer / anchor;
    }
    auto post_frame = [&](const std::string& room) {
      return R"({"t":"send","id":4,"room":")" + room + R"(","bytes":")" +
             base64_encode(proto::testing::application_message(f.group, 0, std::string(600, 'A'))) + R"("})";
    };
    auto [anchor, longer] = timed_pair(f, post_frame("anchor"), anchor_agent, post_frame("long"), long_agent);
    state.counters["agent_post_1k_us"] = anchor;
    state.counters["agent_post_100k_us"] = longer;
    state.counters["agent_post_ratio"] = longer / anchor;
  }
  std::cout << "load average: " << load_average() << std::endl;
}
BENCHMARK(BM_LongRoomAgainstItsAnchor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kDropped = 5;
constexpr std::int64_t kOtherReferences = 1'000'000;

// A room whose entries each hold a file reference, beside `others` file
// references of 1,000 other rooms.
void fill_aged_room(Fixture& f, std::int64_t others) {
  fill_room(f, "aged", kTimed * kDropped + 100, "0123456789ab");
  Db& db = f.relay->db();
  auto tx = begin_write(db);
  run(db,
      "INSERT INTO entry_files (room, seq, ref) SELECT room, seq, 'ref-' || seq FROM entries WHERE room = ?1",
      {std::string_view("aged")});
  if (others > 0) {
    run(db,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
        "INSERT INTO entry_files (room, seq, ref) SELECT 'other-' || (i % 1000), i / 1000, 'ref-' || i FROM "
        "n",
        {others});
  }
  commit(tx);
  f.relay->sync_writes();
}

// A read that drops the kDropped entries at the room's front, set past the
// keep time right before it (untimed); in microseconds.
double time_dropping_read(Fixture& f, int round) {
  const std::int64_t first = std::int64_t{round} * kDropped;
  run(f.relay->db(), "UPDATE entries SET placed = 0 WHERE room = 'aged' AND seq >= ?1 AND seq < ?2",
      {first, first + kDropped});
  return time_one(f, f.sender,
                  R"({"t":"read","id":5,"room":"aged","from":)" + std::to_string(first + kDropped) + "}");
}

// A read that drops five entries past the keep time with their file
// references, with no other references stored and beside 1,000,000 of
// other rooms, in turns: the medians in microseconds and their ratio
// (target: within 3).
void BM_DroppingReadBesideOtherRoomsFiles(benchmark::State& state) {
  for (auto _ : state) {
    Fixture alone;
    Fixture beside;
    fill_aged_room(alone, 0);
    fill_aged_room(beside, kOtherReferences);
    std::vector<double> alone_us, beside_us;
    for (int round = 0; round < kTimed; ++round) {
      alone_us.push_back(time_dropping_read(alone, round));
      beside_us.push_back(time_dropping_read(beside, round));
    }
    state.counters["drop_read_alone_us"] = median_us(alone_us);
    state.counters["drop_read_1m_refs_us"] = median_us(beside_us);
    state.counters["drop_read_ratio"] = median_us(beside_us) / median_us(alone_us);
  }
  std::cout << "load average: " << load_average() << std::endl;
}
BENCHMARK(BM_DroppingReadBesideOtherRoomsFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
