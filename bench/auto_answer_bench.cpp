// Answer drafts against a real nolvane-relay on loopback.
//
// Drafts: one drafts pass of 500 drafts of 10 KiB, from a new run (nothing
// read yet). Anchors, same run: opening the same 500 sealed bodies alone
// (open_person_data, read and check), and the paging alone (the "drafts"
// requests, nothing opened), reported apart. Target: the pass within 1.5
// times the opening beyond the paging time ("x_anchor" is the pass less the
// paging, over the opening).
//
// Scan: scan_new_messages_for_agents over 200 arrivals in 20 rooms with 10
// agents of the account in every room, on a store of its own (the MLS
// double gives the rooms' members). Anchor, same run: messages_arrived_after
// (limit 200) alone. Targets: at most 20 ms, within 3 times the anchor.
//
// Sending: send_draft of a draft with two 32 KiB files. Anchor, same run:
// two upload_room_file and one deliver_post alone. Target: at most 1 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/answering/auto_starts.h"
#include "app/answering/drafts_pass.h"
#include "app/testing/shell_harness.h"
#include "base/encoding.h"
#include "core/agent/record.h"
#include "core/answering/records.h"
#include "core/net/answer.h"
#include "core/net/store_adapter.h"
#include "core/ops/room_files.h"
#include "core/records/ids.h"
#include "core/store/identity.h"
#include "core/store/message_queries.h"
#include "core/store/messages.h"
#include "core/store/people.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
#include "core/sync/deliver.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane {
namespace {

using e2e::Member;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kDrafts = 500;
constexpr std::size_t kDraftBytes = 10 * 1024;
constexpr std::size_t kFileBytes = 32 * 1024;

// The duration counts in double milliseconds, so a span shorter than one millisecond still adds
// its fraction to the sums, and the steady clock cannot jump backwards in mid-measurement.
double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Repeats a 14-byte phrase until it reaches the size, then cuts it to exactly that: 10,240 bytes
// take 732 repeats (10,248 bytes) less the last 8. The seed makes texts of the same length differ.
std::string filler(std::size_t bytes, char seed) {
  std::string out;
  while (out.size() < bytes) out += std::string("answer text ") + seed + " ";
  out.resize(bytes);
  return out;
}

// The agent and room are the ones World joins together, so the draft can really be sent there.
// `bytes` is the length of the text alone; the JSON around it and the sealing add to what the
// relay holds.
core::answering::Draft bench_draft(std::string id, std::size_t bytes,
                                   std::vector<core::agent::DraftFile> files = {}) {
  core::answering::Draft d;
  d.id = std::move(id);
  d.agent = std::string(e2e::kAgent);
  d.room = std::string(e2e::kGarden);
  d.text = filler(bytes, 'a');
  d.files = std::move(files);
  d.why = "review";
  d.at = 1'700'000'000'000;
  return d;
}

// Seals and puts the draft as `writer`'s person data; the sealed bytes.
Bytes put_draft(Member& writer, const core::answering::Draft& d) {
  // Sealing uses the writer's own store. The sealed bytes are then base64 encoded, since a JSON
  // string cannot hold raw bytes, while the draft's id also travels in the clear beside the body.
  auto sealed = core::store::seal_person_data(writer.store(), core::answering::draft_value(d));
  if (!sealed) throw std::runtime_error("sealing: " + sealed.error().message());
  json::Value body;
  body.set("draft", d.id);
  body.set("body", base64_encode(*sealed));
  auto answer = writer.client->request("putDraft", std::move(body));
  if (!answer || !answer->succeeded()) throw std::runtime_error("putDraft failed");
  // Handing back the sealed bytes lets the opening anchor work on the very bodies the pass read,
  // with no request to the relay.
  return *sealed;
}

// A's computers with X in Garden: A2 runs the commands from a test shell.
struct World {
  // Declared first and so destroyed last, after the members and the shell built on its server and
  // folders. The options give the relay a very large write allowance, so that putting 500 drafts
  // in a row is not held up by it.
  e2e::ThreeDevices world{{"--writes-per-window", "1000000", "--posting-window-ms", "1"}};
  std::unique_ptr<Member> x;
  std::unique_ptr<Member> writer;
  app::testing::ShellHarness shell;

  World() {
    Member& a1 = world.a1_;
    Member& a2 = world.a2_;
    world.open_room(a1, e2e::kGarden, "Garden");
    fs::create_directories(world.folder() / "x");
    x = std::make_unique<Member>(
        e2e::new_agent(world.server(), world.folder() / "x", "x", a1, e2e::kAgent, "desk-a1b2c3"));
    // Adding a device to an MLS group takes a key package from it, so A2 and X must both publish
    // theirs before the add below.
    e2e::publish_key_packages(a2, 2);
    e2e::publish_key_packages(*x, 2);
    world.add(a1, e2e::kGarden, {&a2, x.get()});
    // Waits until A2 has really joined. This must come before its client is moved into the shell,
    // because from then on `a2.client` points at a moved-from object.
    world.pass_until({&a2}, [&] { return world.joined(a2, e2e::kGarden); }, "A2 in Garden");
    fs::create_directories(world.folder() / "writer");
    writer = std::make_unique<Member>(
        e2e::new_device(world.server(), world.folder() / "writer", "writer", a1, "writer-a1b2c3"));
    app::CoreLock lock = app::lock_app_state(*shell.state->core());
    // From here the shell owns A2's live client, and commands run as A2. The lock is held to the
    // end of the constructor, so the device, the server and the connection flag change together.
    lock->device.emplace(std::move(*a2.client));
    lock->server = world.server();
    lock->connection_up = true;
  }
  // Runs before any member is destroyed, so A2 has its client back when the devices are torn down.
  // Moving out of an optional leaves it engaged, hence the separate reset; the lock is released
  // before the shell goes.
  ~World() {
    app::CoreLock lock = app::lock_app_state(*shell.state->core());
    if (lock->device) *world.a2_.client = std::move(*lock->device);
    lock->device.reset();
  }
  // Takes no lock itself and dereferences the device unchecked, so it is valid only while the
  // shell holds A2's client, between World's constructor and its destructor.
  core::net::RelayClient& client() { return *shell.state->core()->state.device; }
  core::store::Store& store() { return *core::net::store_of(client(), "the bench").value(); }
};

void BM_DraftsPass(benchmark::State& state) {
  World w;
  std::vector<Bytes> bodies;
  for (int i = 0; i < kDrafts; ++i)
    bodies.push_back(put_draft(*w.writer, bench_draft("d-" + std::to_string(i), kDraftBytes)));
  // Kept by hand beside the library's timer, which is paused for the anchors and so cannot report
  // the three parts separately.
  double pass_ms = 0, paging_ms = 0, opening_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // As a new run: nothing read yet.
      app::CoreLock lock = app::lock_app_state(*w.shell.state->core());
      // Without these resets the second and third iterations would start from what the first one
      // read, and would time less work. The inner scope releases the lock before the pass starts.
      lock->open_drafts.clear();
      lock->drafts_version = 0;
      lock->drafts_kept = false;
    }
    state.ResumeTiming();
    const auto started = Steady::now();
    app::answering::keep_answer_drafts(*w.shell.handle);
    pass_ms += ms_since(started);
    state.PauseTiming();
    // A pass that skipped drafts would look fast, so a wrong count stops the benchmark instead of
    // giving a number.
    if (w.shell.state->core()->state.open_drafts.size() != static_cast<std::size_t>(kDrafts))
      throw std::runtime_error("the pass did not list every draft");
    {
      app::CoreLock lock = app::lock_app_state(*w.shell.state->core());
      const auto paging = Steady::now();
      // The cursor is the highest version seen so far: after a page holding versions 1 to 100 the
      // next request asks for those after 100. Taking the maximum means the order within a page
      // does not matter.
      std::uint64_t after = 0;
      for (bool more = true; more;) {
        json::Value body;
        body.set("after", after);
        auto answer = lock->device->request("drafts", std::move(body));
        if (!answer) throw std::runtime_error("drafts: " + answer.error().to_string());
        const json::Value& ok = answer->ok;
        for (const json::Value& element : *ok.find("drafts")->if_array())
          after = std::max(after, *core::net::answer_whole_number(element, "version"));
        // A "more" that is not a boolean counts as false and ends the paging.
        more = ok.find("more")->if_bool().value_or(false);
      }
      paging_ms += ms_since(paging);
      const auto opening = Steady::now();
      for (const Bytes& sealed : bodies) {
        // The writer sealed these bodies, but they are opened with A2's store, as in the pass. The
        // core lock is already held here, and `w.store()` does not take it again.
        auto opened = core::store::open_person_data(w.store(), sealed);
        if (!opened) throw std::runtime_error("opening: " + opened.error().message());
        auto draft = core::answering::read_draft(opened->data());
        if (!draft || !core::answering::check_draft(*draft)) throw std::runtime_error("reading a draft");
        benchmark::DoNotOptimize(draft);
      }
      opening_ms += ms_since(opening);
    }
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pass_ms"] = pass_ms / n;
  state.counters["paging_ms"] = paging_ms / n;
  state.counters["open_ms"] = opening_ms / n;
  // Uses the sums, as the iteration count cancels out. For example, a pass of 900 ms with 300 ms
  // of paging and 400 ms of opening gives 1.5, just on the target.
  state.counters["x_anchor"] = (pass_ms - paging_ms) / opening_ms;
}
BENCHMARK(BM_DraftsPass)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SendDraft(benchmark::State& state) {
  World w;
  const std::vector<core::agent::DraftFile> files{{"one.md", filler(kFileBytes, 'o')},
                                                  {"two.md", filler(kFileBytes, 't')}};
  double send_ms = 0, anchor_ms = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new id for each round, since the draft of the round before has already been sent.
    const std::string id = "send-" + std::to_string(round++);
    put_draft(*w.writer, bench_draft(id, 2048, files));
    // The draft was put by another device, so A2 has to pick it up before `send_draft` can name it
    // by id. That happens while the timer is paused.
    w.shell.state->core()->state.drafts_waiting = true;
    app::answering::keep_answer_drafts(*w.shell.handle);
    state.ResumeTiming();
    const auto started = Steady::now();
    auto sent = w.shell.call(
        "send_draft",
        app::testing::object_of({{"id", id}, {"text", ""}, {"edited", false}, {"confirmed", false}}),
        std::chrono::seconds(60));
    send_ms += ms_since(started);
    state.PauseTiming();
    // Compares the whole written answer, so a send that went through with a warning stops the
    // benchmark too.
    if (!sent || !*sent || json::write(**sent) != R"({"outcome":"sent","warnings":[]})")
      throw std::runtime_error("send_draft did not send");
    {
      app::CoreLock lock = app::lock_app_state(*w.shell.state->core());
      const auto anchor = Steady::now();
      // The anchor makes the same relay calls without the command around them. The uploads come
      // first, because each returns the file entry that the post must carry when it is delivered.
      core::net::OutgoingPost post;
      post.id = core::records::new_message_id();
      post.text = "the anchor";
      post.agent_review.emplace(std::string(e2e::kAgent), core::records::Review::Reviewed);
      for (const core::agent::DraftFile& file : files) {
        // Only a view of the string's bytes, not a copy; `files` outlives the loop, so it stays
        // valid during the upload.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.text.data());
        auto in = core::net::upload_room_file(*lock->device, e2e::kGarden, BytesView(bytes, file.text.size()),
                                              file.name, "text/markdown");
        if (!in) throw std::runtime_error("upload: " + in.error().to_string());
        post.files.push_back(std::move(*in));
      }
      if (auto delivered = core::net::deliver_post(*lock->device, e2e::kGarden, post); !delivered)
        throw std::runtime_error("deliver: " + delivered.error().to_string());
      anchor_ms += ms_since(anchor);
    }
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["send_ms"] = send_ms / n;
  state.counters["anchor_ms"] = anchor_ms / n;
  state.counters["x_anchor"] = send_ms / anchor_ms;
}
BENCHMARK(BM_SendDraft)->Iterations(5)->Unit(benchmark::kMillisecond);

constexpr int kScanRooms = 20;
constexpr int kScanAgents = 10;
constexpr int kScanArrivals = 200;

// Ten agents, half "every" and half "mine", in twenty rooms; 200 arrivals
// from another person's device, every fifth mentioning an agent.
struct ScanData {
  // Declared before the store, so the folder is removed only after the store with its database
  // file in it has been closed.
  core::store::testing::TempDir dir;
  std::shared_ptr<core::store::testing::FakeMlsState> mls =
      std::make_shared<core::store::testing::FakeMlsState>();
  ManualClock clock{core::store::testing::kTestNowMs};
  std::optional<core::store::Store> store;
  ScanData() {
    namespace store_ns = core::store;
    const std::string me = core::store::testing::kMe;
    const std::string other = core::store::testing::kBob;
    std::vector<std::string> members{me + "/desk", other + "/phone"};
    std::vector<std::string> agents;
    for (int a = 0; a < kScanAgents; ++a) {
      // Twelve hex digits padded with zeros: agent 3 is "000000abc003", and its member name ends
      // in "/agent.000000abc003.desk".
      agents.push_back(fmt::format("{:012x}", 0xabc000 + a));
      members.push_back(fmt::format("{}/agent.{}.desk", me, agents.back()));
    }
    for (int r = 0; r < kScanRooms; ++r) {
      // The group is keyed by the bytes of the room's id, so this name must match the one used
      // below for the agents' rooms, the room rows and the messages. Each group has 12 members:
      // two devices and ten agents.
      mls->groups[to_bytes("room" + std::to_string(r))] = store_ns::MlsGroupView{members, true};
    }
    auto opened = store_ns::Store::open_with(dir.path() / "s.db", core::store::testing::test_key(), false,
                                             core::store::testing::fake_factory(mls), clock);
    if (!opened) throw std::runtime_error(opened.error().message());
    store.emplace(std::move(*opened));
    store_ns::Store& s = *store;
    if (!store_ns::make_account_key(s) || !store_ns::set_identity(s, me + "/desk") ||
        !store_ns::remember_own_person(s, "Me"))
      throw std::runtime_error("the identity");
    for (int a = 0; a < kScanAgents; ++a) {
      core::agent::AgentRecord record;
      record.id = agents[a];
      record.name = "Agent " + std::to_string(a);
      for (int r = 0; r < kScanRooms; ++r) {
        record.rooms["room" + std::to_string(r)] =
            core::agent::AgentRoom{std::nullopt,
                                   {},
                                   a % 2 ? core::records::Reacts::Mine : core::records::Reacts::Every,
                                   core::records::Answers::Own,
                                   true};
      }
      if (!store_ns::put_setting(s, "agent." + record.id, core::agent::agent_record_to_json(record)))
        throw std::runtime_error("an agent record");
    }
    for (int r = 0; r < kScanRooms; ++r) {
      core::store::testing::exec(s.connection(), "INSERT INTO rooms (id, name) VALUES (?1, ?1)",
                                 {"room" + std::to_string(r)});
    }
    for (int i = 0; i < kScanArrivals; ++i) {
      store_ns::StoredMessage m;
      m.id = "m" + std::to_string(i);
      // Spreads the arrivals evenly, ten to a room.
      m.room = "room" + std::to_string(i % kScanRooms);
      m.author = other + "/phone";
      // Times rise by one millisecond from 1000 ms before the test time to 801 ms before it, so no
      // message lies in the future of the scan.
      m.sent_at = core::store::testing::kTestNowMs - 1000 + i;
      m.text = "message " + std::to_string(i) + " about the garden";
      if (!store_ns::insert_message(s, m)) throw std::runtime_error("a message");
      // Gives 40 mentions. As i is a multiple of 5, `i % kScanAgents` is 0 or 5, so they fall on
      // agent 0, which reacts to every message, and agent 5, which reacts to its own, 20 each.
      // Changing either constant changes this mix.
      if (i % 5 == 0 &&
          !store_ns::add_mention(s, m.id, {{core::records::Mention::Agent{me, agents[i % kScanAgents]}}}))
        throw std::runtime_error("a mention");
      // Stamped last, once the message and its mention are both stored.
      if (!store_ns::stamp_arrival(s, m.id)) throw std::runtime_error("an arrival");
    }
  }
};

ScanData& scan_data() {
  // Built on first use and shared by both scan benchmarks, which may be called several times while
  // the library settles on an iteration count. Neither may leave changes behind in it.
  static ScanData d;
  return d;
}

// Each scan runs in a transaction rolled back after it, so that every one
// finds the same starts to decide and none held back.
void BM_Scan(benchmark::State& state) {
  ScanData& d = scan_data();
  core::store::Store& s = *d.store;
  std::size_t starts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    core::store::testing::exec(s.connection(), "BEGIN");
    // A fresh state for each iteration, with the cursor at 0 so that the scan starts from the
    // first arrival. The rollback undoes changes in the database but not those in memory.
    app::CoreState core;
    core.auto_after = 0;
    state.ResumeTiming();
    auto scan = app::answering::scan_new_messages_for_agents(s, core, core::store::testing::kTestNowMs, {});
    if (!scan) throw std::runtime_error(scan.error());
    starts = scan->starts.size();
    state.PauseTiming();
    core::store::testing::exec(s.connection(), "ROLLBACK");
    state.ResumeTiming();
  }
  state.counters["starts"] = static_cast<double>(starts);
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

// The anchor: the arrival read alone.
void BM_ScanArrivalsAlone(benchmark::State& state) {
  ScanData& d = scan_data();
  std::size_t rows = 0;
  for (auto _ : state) {
    // Starts at 0 with a limit equal to the number of arrivals, so one call covers the whole set.
    // It is a plain read and needs no rollback.
    auto got = core::store::messages_arrived_after(*d.store, 0, kScanArrivals);
    if (!got) throw std::runtime_error(got.error().message());
    rows = got->size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ScanArrivalsAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nolvane
