// The screen rows over a large store: the room list of 200 rooms holding
// 200,000 messages against one grouped MAX(sent_at) over the same store
// (target: within 3x of it, and 50 ms), search rows over 200 hits with
// 10 KiB bodies (target 10 ms), and writing 10,000 MessageView rows as JSON.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/rows/room_records.h"
#include "app/rows/rooms_rows.h"
#include "app/rows/search_hits.h"
#include "bench/scratch.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/new_room.h"
#include "core/store/people.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;
using namespace nolvane::app::rows;
namespace store = nolvane::core::store;

constexpr int kRooms = 200;
constexpr int kMessages = 200000;
const std::string kMe(32, 'a');
const std::string kBo(32, 'b');

std::filesystem::path temp_dir() { return nolvane::bench::temp_dir("nolvane-rows-bench"); }

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::string room_id(int i) { return "room" + std::to_string(i); }

// An encrypted store with its identity, a known person, kRooms rooms (every
// tenth a private chat, every fifth without a name) and kMessages messages.
struct BigStore {
  std::filesystem::path dir = temp_dir();
  std::optional<store::Store> s;

  BigStore() {
    auto opened = store::Store::open(dir / "s.db", Bytes(32, 0x5a), false);
    check(opened.has_value(), "the store did not open");
    s.emplace(std::move(*opened));
    check(store::set_identity(*s, kMe + "/laptop").has_value(), "identity");
    check(store::remember_person(*s, kBo, Bytes(32, 2), std::string("bo.311")).has_value(), "person");
    store::Connection& conn = s->connection();
    check(conn.execute_batch("BEGIN IMMEDIATE").has_value(), "begin");
    for (int r = 0; r < kRooms; ++r) {
      store::RoomRoles roles;
      if (r % 10 == 0) {
        roles.admins = {kMe, kBo};
      } else {
        roles.owner = kMe;
      }
      check(store::insert_new_room(*s, room_id(r), room_id(r), roles).has_value(), "room");
      if (r % 5 != 0)
        check(conn.execute("INSERT INTO room_names (room, name, description) VALUES (?1, ?2, 'about it')",
                           {room_id(r), "Room " + std::to_string(r % 37)})
                  .has_value(),
              "name");
    }
    for (int i = 0; i < kMessages; ++i) {
      check(
          conn.execute(
                  "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES (?1, ?2, "
                  "?3, 'person', ?4, 'hello there')",
                  {"m" + std::to_string(i), room_id(i % kRooms), kBo + "/pad", std::int64_t{i} * 7 % 1000003})
              .has_value(),
          "message");
    }
    check(conn.execute_batch("COMMIT").has_value(), "commit");
  }
  ~BigStore() {
    s.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

BigStore& big_store() {
  static BigStore* big = new BigStore();
  return *big;
}

void BM_RoomSummaries(benchmark::State& state) {
  BigStore& big = big_store();
  for (auto _ : state) {
    auto rows = room_summaries(*big.s);
    if (!rows || rows->size() != kRooms) state.SkipWithError("room_summaries failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRooms);
}
BENCHMARK(BM_RoomSummaries)->Unit(benchmark::kMillisecond);

// The anchor: every room's newest time in one statement on the same store.
void BM_GroupedMaxSentAt(benchmark::State& state) {
  BigStore& big = big_store();
  for (auto _ : state) {
    auto rows =
        big.s->connection().query_all<std::int64_t>("SELECT room, MAX(sent_at) FROM messages GROUP BY room",
                                                    {}, [](const store::Row& r) { return r.integer(1); });
    if (!rows || rows->size() != kRooms) state.SkipWithError("the grouped query failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRooms);
}
BENCHMARK(BM_GroupedMaxSentAt)->Unit(benchmark::kMillisecond);

// 200 hits with 10 KiB bodies, the searched word near each body's end and
// written in capitals; 50 rows come out.
void BM_SearchHits(benchmark::State& state) {
  BigStore& big = big_store();
  std::vector<store::SearchRow> hits;
  std::string body;
  while (body.size() < 10 * 1024 - 40) body += "Wir gießen die Blumen im Garten, früh am Morgen. ";
  body += "the ORCHARD plan";
  for (int i = 0; i < 200; ++i) {
    hits.push_back(store::SearchRow{"m" + std::to_string(i), room_id(i % kRooms), kBo + "/pad", i,
                                    std::nullopt, "the \x01orchard\x02 plan", body});
  }
  for (auto _ : state) {
    auto rows = search_hits(hits, "orchard", *big.s, kMe);
    if (!rows || rows->size() != kMaxSearchHits) state.SkipWithError("search_hits failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(hits.size()));
}
BENCHMARK(BM_SearchHits)->Unit(benchmark::kMillisecond);

// 10,000 timeline rows of a busy room, each with a file and a mention.
void BM_MessageViewJson(benchmark::State& state) {
  std::vector<MessageView> rows;
  for (int i = 0; i < 10000; ++i) {
    MessageView row;
    row.id = std::string(32, static_cast<char>('a' + i % 6));
    row.kind = "message";
    row.author = "Ann Lee";
    row.author_nickname = "ann.204";
    row.text = "Let's meet at the \"garden\" at 10; bring the plan.\nSee [@Bo](mention:0).";
    row.at = 1767225600000 + i;
    row.files.push_back(MessageFileView{0, "plan.md", 2048, "md", FileState::Kept});
    row.mentions.push_back(MentionView{0, "Bo Ek", "bo.311", false});
    row.delivery = "sent";
    rows.push_back(std::move(row));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = to_json(rows);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MessageViewJson)->Unit(benchmark::kMillisecond);

}  // namespace
