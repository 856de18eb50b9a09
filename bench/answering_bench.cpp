// The answering checks and the run preparation. Anchors, same run: one PCRE2
// JIT scan of the same text with one literal pattern through the checks'
// Pattern, and, for the preparation, the query of the 50 newest messages
// alone. Each benchmark reports its ratio to its anchor as "x_anchor".
//
// Targets: check_answer_text of 100,000 characters with 50 secrets and 50
// personal-data items at most 20 ms, each hard input of 100 KiB within 50 ms;
// marking 50 messages of 2 KiB with one attachment each at most 5 ms;
// prepare_answer_run over a 100,000-message room with 3 picked at most 20 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/answering/prepare.h"
#include "bench/members_port.h"
#include "core/agent/record.h"
#include "core/checks/answer_checks.h"
#include "core/checks/message_checks.h"
#include "core/checks/pattern.h"
#include "core/marking/marking.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "platform/secret_store.h"

namespace {

using namespace nolvane;
namespace store = core::store;
using core::checks::Pattern;

void must(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(step);
}

// Repeats the 74-character line until there is enough, then cuts: chat_text(800) appends it 11
// times to 814 and trims to 800. The line is plain ASCII, so the cut cannot split a character.
std::string chat_text(std::size_t bytes) {
  const std::string line = "Anna: could you look at the draft for Tuesday and tell me what you think? ";
  std::string out;
  while (out.size() < bytes) out += line;
  out.resize(bytes);
  return out;
}

// Microseconds of one literal scan of `text`, the anchor of the same run.
double anchor_us(const std::string& text) {
  // Static and set up before the clock starts, so compiling the pattern is never part of the
  // measured time. The words occur in none of the texts built here, so each scan runs to the end
  // of the text and the callback is not called.
  static const Pattern literal("needle-never-there");
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRounds = 20;
  // The mean of 20 scans, because a single one is short enough for timer noise to show.
  for (int i = 0; i < kRounds; ++i) {
    auto end = literal.for_each_match(text, [](const std::size_t*) {});
    benchmark::DoNotOptimize(end);
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
         kRounds;
}

// Call it after the loop, when iterations() holds the full count. The library divides the counter
// by the elapsed seconds and then inverts it, which leaves time per iteration over the anchor.
// With an anchor of 50 µs and 1,000 iterations in 0.2 s, the value is 0.05, the rate 0.25 and the
// result 4, that is 200 µs against 50.
void report_ratio(benchmark::State& state, double anchor) {
  state.counters["x_anchor"] = benchmark::Counter(anchor * static_cast<double>(state.iterations()) * 1e-6,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Anchor(benchmark::State& state) {
  const std::string text = chat_text(64 * 1024);
  static const Pattern literal("needle-never-there");
  for (auto _ : state) {
    auto end = literal.for_each_match(text, [](const std::size_t*) {});
    benchmark::DoNotOptimize(end);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Anchor);

void BM_CheckMessageParts(benchmark::State& state) {
  const std::vector<std::string> parts{chat_text(64 * 1024)};
  // Measured on the very text under test and before the loop, so it adds nothing to the
  // benchmark's own time.
  const double anchor = anchor_us(parts[0]);
  for (auto _ : state) benchmark::DoNotOptimize(core::checks::check_message_parts(parts));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * parts[0].size()));
  report_ratio(state, anchor);
}
BENCHMARK(BM_CheckMessageParts)->Unit(benchmark::kMicrosecond);

// Each message carries `bytes` of text and one attachment a quarter that size, so 2,048 gives
// 2,560 in all. The last field is true for every tenth message from the first on: 5 of 50, or 4 of
// 32.
std::vector<core::marking::AnswerMessage> messages_of(std::size_t count, std::size_t bytes) {
  std::vector<core::marking::AnswerMessage> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({"Anna (person)", chat_text(bytes), {{"notes.txt", chat_text(bytes / 4)}}, i % 10 == 0});
  }
  return out;
}

void BM_MarkRoomMessages64KiB(benchmark::State& state) {
  const auto messages = messages_of(32, 2048);
  // 32 messages of 2,048 bytes make 65,536, the size of this text and of the byte count below;
  // both count message text without attachments.
  const double anchor = anchor_us(chat_text(64 * 1024));
  for (auto _ : state) benchmark::DoNotOptimize(core::marking::mark_room_messages("P", messages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 64 * 1024));
  report_ratio(state, anchor);
}
BENCHMARK(BM_MarkRoomMessages64KiB)->Unit(benchmark::kMicrosecond);

void BM_Marking50Messages(benchmark::State& state) {
  const auto messages = messages_of(50, 2048);
  // 2,560 is 2,048 bytes of text plus 512 of attachment, so this anchor scans as much as the 50
  // messages hold together.
  const double anchor = anchor_us(chat_text(50 * 2560));
  for (auto _ : state) benchmark::DoNotOptimize(core::marking::mark_room_messages("P", messages));
  report_ratio(state, anchor);
}
BENCHMARK(BM_Marking50Messages)->Unit(benchmark::kMillisecond);

// 100,000 characters with 50 secrets and 50 personal-data items, tokens put
// together here.
std::string answer_with_finds() {
  const std::string key = std::string("sk-") + "ant-" + std::string(30, 'Q');
  std::string out;
  // The first 50 passes add a key each, the first 25 of them a mail address and the other 25 an
  // account number. They end at 43,250 characters; plain chat fills the rest in 71 more passes to
  // 100,050, so the final cut takes only chat text and no find is lost.
  for (int i = 0; out.size() < 100'000; ++i) {
    out += chat_text(800);
    if (i < 50) out += " " + key + " ";
    if (i < 25) out += " anna.berg@bergmail.de ";
    if (i < 50 && i >= 25) out += " DE89 3704 0044 0532 0130 00 ";
  }
  out.resize(100'000);
  return out;
}

void BM_CheckAnswerText(benchmark::State& state) {
  const std::string text = answer_with_finds();
  const double anchor = anchor_us(text);
  for (auto _ : state) benchmark::DoNotOptimize(core::checks::check_answer_text(text, nullptr));
  report_ratio(state, anchor);
}
BENCHMARK(BM_CheckAnswerText)->Unit(benchmark::kMillisecond);

void BM_CheckAnswerHardInput(benchmark::State& state) {
  // The benchmark's argument is an index into this array. DenseRange(0, 4) below has to cover
  // exactly these five entries, so a new unit needs a higher upper bound.
  const std::string units[] = {"a", "sk-", "12 34 ", "@", "password="};
  const std::string& unit = units[state.range(0)];
  std::string text;
  while (text.size() < 100 * 1024) text += unit;
  // Taken anew for each unit, since the speed of a literal scan also depends on what the text
  // repeats.
  const double anchor = anchor_us(text);
  for (auto _ : state) benchmark::DoNotOptimize(core::checks::check_answer_text(text, nullptr));
  state.SetLabel(unit);
  report_ratio(state, anchor);
}
BENCHMARK(BM_CheckAnswerHardInput)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

constexpr std::string_view kMe = "0123456789abcdef0123456789abcdef";
// Also written out in the agent's member name inside BigRoom, so a change here has to be made
// there too.
constexpr std::string_view kAgent = "a1b2c3d4e5f6";

struct BigRoom {
  std::filesystem::path dir;
  // Shares its name with the namespace alias. `store::` still finds the namespace, because a
  // lookup in front of `::` passes over variables.
  std::optional<store::Store> store;
  platform::MemorySecretStore secrets;

  BigRoom() {
    // The process id keeps two runs at the same time apart. A folder left by an earlier process
    // with the same id is removed first, so the store starts empty.
    dir = std::filesystem::temp_directory_path() / ("nolvane-answering-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto groups = std::make_shared<std::map<std::string, store::MlsGroupView, std::less<>>>();
    const std::string device = std::string(kMe) + "/laptop";
    (*groups)["r"] = store::MlsGroupView{{device, std::string(kMe) + "/agent.a1b2c3d4e5f6.laptop"}, true};
    store::MlsPortFactory factory = [groups](store::Connection& conn) {
      return std::make_unique<bench::MembersPort>(store::make_mls_port(conn), groups);
    };
    auto opened = store::Store::open_with(dir / "store.db", Bytes(32, 9), false, factory);
    must(opened.has_value(), "open");
    store.emplace(std::move(*opened));
    must(store->connection().execute("INSERT INTO rooms (id, name) VALUES ('r', 'r')").has_value(), "room");
    must(store::set_identity(*store, device).has_value(), "identity");
    must(store::make_account_key(*store).has_value(), "account key");
    core::agent::AgentRecord record;
    record.id = std::string(kAgent);
    record.name = "Ada";
    must(store::put_setting(*store, "agent." + std::string(kAgent), core::agent::agent_record_to_json(record))
             .has_value(),
         "record");
    core::agent::AgentSetup setup;
    setup.provider = "p1";
    setup.model = "m";
    // Computed after provider and model are filled in, so the stored value belongs to the setup as
    // it is saved. "p1" is also the id of the one entry in the provider list below.
    setup.test_passed = core::agent::agent_setup_fingerprint(setup);
    must(store::put_local_setting(*store, "agent_setup." + std::string(kAgent), json::to_value(setup))
             .has_value(),
         "setup");
    json::Array providers{json::to_value(core::agent::ProviderInfo{"p1", "claude_api", std::nullopt})};
    must(store::put_local_setting(*store, "providers", json::Value(std::move(providers))).has_value(),
         "providers");
    // One transaction around all the inserts, so the room costs a single commit and not 100,000.
    must(store->connection().execute_batch("BEGIN").has_value(), "begin");
    for (int i = 0; i < 100'000; ++i) {
      store::StoredMessage m;
      // Starting at 100,000 gives every id six digits, so ids sort as text in the same order as by
      // number. The times rise by one with each message, so the newest 50 are never decided by a
      // tie.
      m.id = "m" + std::to_string(100'000 + i);
      m.room = "r";
      m.author = device;
      m.sent_at = 1'000 + i;
      m.text = "message number " + std::to_string(i) + " about the plan for the week";
      must(store::insert_message(*store, m).has_value(), "message");
    }
    must(store->connection().execute_batch("COMMIT").has_value(), "commit");
  }
  ~BigRoom() {
    store.reset();
    // With an error code, remove_all reports a failed delete here and does not throw, which in a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Built by whichever benchmark asks first and then shared, so the 100,000 inserts happen once.
// Callers fetch it before their loop to keep that out of the timing.
BigRoom& big_room() {
  // Destroyed at exit, which removes its folder.
  static BigRoom room;
  return room;
}

void BM_PrepareAnchorNewest50(benchmark::State& state) {
  BigRoom& room = big_room();
  for (auto _ : state)
    benchmark::DoNotOptimize(store::newest_visible_room_messages(*room.store, "r", 50, {}));
}
BENCHMARK(BM_PrepareAnchorNewest50)->Unit(benchmark::kMillisecond);

void BM_PrepareAnswerRun(benchmark::State& state) {
  BigRoom& room = big_room();
  // The newest 50 are m199950 to m199999. Of the picked messages only the last lies among them;
  // the other two have to be fetched from far back in the room.
  const core::answering::AnswerRequest request{
      "answer", "q1", std::string(kAgent), "r", {"m100010", "m150000", "m199999"}, "review", "click",
      "laptop", 1};
  // Measures the query again here, so the ratio is also there when a filter runs this benchmark
  // without BM_PrepareAnchorNewest50.
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRounds = 5;
  for (int i = 0; i < kRounds; ++i)
    benchmark::DoNotOptimize(store::newest_visible_room_messages(*room.store, "r", 50, {}));
  const double anchor =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRounds;
  for (auto _ : state) {
    auto prepared = app::answering::prepare_answer_run(*room.store, room.secrets, "q1", kAgent, request);
    if (!prepared) state.SkipWithError(prepared.error().c_str());
    benchmark::DoNotOptimize(prepared);
  }
  report_ratio(state, anchor);
}
BENCHMARK(BM_PrepareAnswerRun)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main. The BENCHMARK lines above register themselves as static objects before it starts.
BENCHMARK_MAIN();
