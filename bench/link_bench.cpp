// Linking a new computer. The SPAKE2 exchange (both sides, both key
// derivations) beside as many edwards25519 scalar multiplications of
// libsodium; sealing and opening 1 KiB link messages beside AES-GCM of the
// same bytes; and an approval into 20 rooms holding 1,000 or 10,000 messages
// against a real nolvane-relay, its time split into the adds, the sealed
// history and the upload, the history and upload beside seal_file_to_temp
// plus the upload of the same rooms in the same run, and the computer in
// use's peak resident memory, each size in a fresh process: the history
// goes through a sealed temporary file, so the peak must not grow with it.
// Then link_device until ready for a computer joining those 20 rooms with
// 10,000 messages, beside seal_file_to_temp, the upload, the download and
// open_history_file of the same history; and the computer in use meanwhile:
// its longest hold of the state lock, and the p99 of `rooms` during the
// approval beside its p99 on the idle computer.
// Needs NOLVANE_RELAY_BIN naming the relay binary.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/link_commands.h"
#include "app/device.h"
#include "app/settings_file.h"
#include "app/testing/shell_harness.h"
#include "bench/memory.h"
#include "bench/messages.h"
#include "core/files/paths.h"
#include "core/link/channel.h"
#include "core/link/conversation.h"
#include "core/net/fixtures/pair_client.h"
#include "core/net/store_adapter.h"
#include "core/net/transfers.h"
#include "core/ops/approve_device.h"
#include "core/ops/hello_wait.h"
#include "core/ops/pairing.h"
#include "core/snapshot/sealed_history.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/test_support.h"
#include "crypto/aead.h"
#include "tests/relay_driver.h"

namespace nolvane {
namespace {

using namespace core;
using Steady = std::chrono::steady_clock;

// Both helpers convert through a floating-point duration, so fractions are kept: 1,500 ns reads as
// 1.5 us, not 1.
double us(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- the exchange ----

// Each side draws its point and blinds it (start), then unblinds the other's
// and multiplies (finish): about two multiplications a side.
constexpr int kScalarMultsPerLinking = 4;

// Every iteration runs the exchange and then the anchor, each timed with its own pair of steady
// clock readings. The time the benchmark library reports covers both halves, so the counters are
// the figures to read.
void BM_LinkExchange(benchmark::State& state) {
  // sodium_init gives 1 when the library is already running, so only a negative result is a
  // failure.
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium did not start");
    return;
  }
  unsigned char scalar[crypto_core_ed25519_SCALARBYTES];
  unsigned char point[crypto_core_ed25519_BYTES];
  unsigned char out[crypto_core_ed25519_BYTES];
  crypto_core_ed25519_scalar_random(scalar);
  // A multiple of the base point lies on the curve and in its main group, which the anchor needs:
  // crypto_scalarmult_ed25519_noclamp returns an error for points off the curve or of small order.
  crypto_scalarmult_ed25519_base_noclamp(point, scalar);
  Steady::duration linking{};
  Steady::duration anchor{};
  for (auto _ : state) {
    const auto start = Steady::now();
    auto e = link::start_link_handshake(link::LinkSide::E, link::LinkPassword::code("123456"), "code");
    auto n = link::start_link_handshake(link::LinkSide::N, link::LinkPassword::code("123456"), "code");
    // Both first messages are taken before either finish call, because finishing consumes a
    // handshake by move and each side needs the message of the other.
    const Bytes from_e = e->first_message();
    const Bytes from_n = n->first_message();
    auto ce = link::finish_link_handshake(std::move(*e), from_n);
    auto cn = link::finish_link_handshake(std::move(*n), from_e);
    benchmark::DoNotOptimize(ce);
    benchmark::DoNotOptimize(cn);
    const auto middle = Steady::now();
    for (int i = 0; i < kScalarMultsPerLinking; ++i) {
      if (crypto_scalarmult_ed25519_noclamp(out, scalar, point) != 0)
        state.SkipWithError("scalar mult failed");
      benchmark::DoNotOptimize(out);
    }
    anchor += Steady::now() - middle;
    linking += middle - start;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["us_per_linking"] = us(linking) / runs;
  state.counters["anchor_us"] = us(anchor) / runs;
  // Dividing the totals equals dividing the means, as both halves ran equally often: 300 us of
  // linking against 200 us of anchor per iteration gives 1.5.
  state.counters["ratio"] = us(linking) / us(anchor);
}
BENCHMARK(BM_LinkExchange)->Unit(benchmark::kMicrosecond);

// ---- sealing ----

void BM_LinkMessages1KiB(benchmark::State& state) {
  // One handshake ahead of the loop yields both ends of the channel, so the exchange and its key
  // derivation stay out of the sealing figures.
  auto e = link::start_link_handshake(link::LinkSide::E, link::LinkPassword::code("123456"), "code");
  auto n = link::start_link_handshake(link::LinkSide::N, link::LinkPassword::code("123456"), "code");
  const Bytes from_e = e->first_message();
  const Bytes from_n = n->first_message();
  link::LinkChannel ce = *link::finish_link_handshake(std::move(*e), from_n);
  link::LinkChannel cn = *link::finish_link_handshake(std::move(*n), from_e);
  json::Value message;
  message.set("t", "ready");
  // The pad is 1,000 characters. Written without spaces, the rest of the object takes 22 more,
  // which makes 1,022 bytes; the size really reached is reported as `bytes`.
  message.set("pad", std::string(1024 - 24, 'x'));
  const std::string text = json::write(message);
  const BytesView plain(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The anchor works with the channel's own sending key on the already written text, so the gap
  // between the two figures is the cost of the message layer, such as turning the JSON value into
  // bytes.
  const Bytes key = ce.send_key.reveal();
  const Bytes nonce(12, 0);
  Steady::duration linking{};
  Steady::duration anchor{};
  for (auto _ : state) {
    const auto start = Steady::now();
    auto opened = link::open_link_message(cn, link::seal_link_message(ce, message));
    benchmark::DoNotOptimize(opened);
    const auto middle = Steady::now();
    auto again = crypto::aes_gcm_open(key, nonce, {}, crypto::aes_gcm_seal(key, nonce, {}, plain));
    benchmark::DoNotOptimize(again);
    anchor += Steady::now() - middle;
    linking += middle - start;
  }
  const double runs = static_cast<double>(state.iterations());
  // The totals are in microseconds, hence the division by 1e6: 1,000 runs in 20,000 us come to
  // 50,000 messages a second. One message here means one sealing plus one opening.
  state.counters["messages_per_s"] = runs / (us(linking) / 1e6);
  state.counters["anchor_per_s"] = runs / (us(anchor) / 1e6);
  state.counters["ratio"] = us(linking) / us(anchor);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LinkMessages1KiB);

// ---- the approval ----

constexpr int kRooms = 20;
// Messages per transaction when a store is filled; a commit for every single row would make the
// preparation far slower.
constexpr int kBatch = 1000;
constexpr auto kTurn = std::chrono::milliseconds(500);

// Plain numbers without pointers, so the result still means the same after it has left the child
// process that measured it.
struct Figures {
  double adds_ms = 0;
  double history_ms = 0;
  double upload_ms = 0;
  double anchor_ms = 0;  // seal_file_to_temp, blobStart and the upload of the same rooms
  long start_kib = 0;
  long peak_kib = 0;
};

// Unwraps a result or throws with the name of the step, so the long sequences below can be written
// straight down. The benchmark functions catch the exception and report it as a skipped run.
template <typename T, typename E>
T must(expected<T, E> v, std::string_view step) {
  if (!v) {
    // The branch is picked at compile time, so an error type needs to offer only the one function
    // that its branch calls.
    if constexpr (std::is_same_v<E, store::StoreError>) {
      throw std::runtime_error(std::string(step) + ": " + v.error().message());
    } else {
      throw std::runtime_error(std::string(step) + ": " + v.error().to_string());
    }
  }
  // For expected<void, E> there is no value to hand back, and the function ends here after the
  // check.
  if constexpr (!std::is_void_v<T>) return std::move(*v);
}

// Deals the messages out in turn: number 0 goes to room-0, 19 to room-19, 20 to room-0 again, so
// 1,000 messages give each room 50. `rooms` must hold at least kRooms names. The timestamps rise
// by one millisecond per message across all rooms.
void fill_messages(e2e::Member& e, const std::vector<std::string>& rooms, int messages) {
  store::Store& s = e.store();
  for (int start = 0; start < messages; start += kBatch) {
    must(s.connection().execute_batch("BEGIN IMMEDIATE"), "begin");
    // The upper bound is cut for a last batch that is not full: 2,500 messages are written as
    // 1,000, 1,000 and 500.
    for (int i = start; i < std::min(messages, start + kBatch); ++i) {
      must(store::insert_message(
               s, nolvane::bench::filler_message(i, rooms[static_cast<std::size_t>(i % kRooms)], e.identity,
                                                 1'790'000'000'000 + i)),
           "message");
    }
    must(s.connection().execute_batch("COMMIT"), "commit");
  }
}

// Opens kRooms rooms of E's own and fills them with `messages` messages in
// all; gives their names.
std::vector<std::string> open_filled_rooms(e2e::Member& e, int messages) {
  store::RoomRoles roles;
  roles.owner = e.person_id();
  std::vector<std::string> rooms;
  for (int i = 0; i < kRooms; ++i) {
    rooms.push_back("room-" + std::to_string(i));
    e2e::open_room(e, rooms.back(), roles);
  }
  fill_messages(e, rooms, messages);
  return rooms;
}

// One approval from the pairing's opening to done, in this process.
Figures approve(int messages) {
  Figures f;
  store::testing::TempDir dir;
  // Rate windows of 1 ms keep the relay from holding back the burst of room openings, key packages
  // and adds that one person causes here.
  net::live::RelayProcess relay(e2e::relay_binary(), {"--rate-window-ms", "1"});
  const std::string server = relay.address();
  if (server.empty()) throw std::runtime_error("the relay did not start");
  e2e::Member e =
      e2e::new_person_device(server, dir.path(), "e", "link@example.org", "link.042", "desk-100000");
  const std::vector<std::string> rooms = open_filled_rooms(e, messages);

  // The new computer, played here.
  const std::string identity = e.person_id() + "/laptop-100001";
  store::Store n_store = must(store::Store::open(dir.path() / "n.db", Bytes(32, 9), false), "n store");
  const Bytes n_key = must(store::set_identity(n_store, identity), "n identity");
  // The code given here must equal the one the new computer uses below. With differing codes a
  // SPAKE2 exchange leaves the two sides with different keys, and no sealed message would open.
  net::OpenPairing pairing =
      must(net::pair_open(*e.client, "code", link::LinkPassword::code("424242")), "pairOpen");
  net::testing::PairSocket socket;
  if (!socket.open(relay.port(), e.person_id(), e.person.session)) throw std::runtime_error("pair socket");
  auto handshake = must(
      link::start_link_handshake(link::LinkSide::N, link::LinkPassword::code("424242"), "code"), "start");
  // One thread plays both computers, so each message has to be sent before the other side's wait
  // is given its turn. This one lets await_new_device_hello set up pairing.channel, and only then
  // is E's own exchange message read from the socket.
  socket.send(handshake.first_message());
  // Bounded, so that a message that never arrives cannot hang the run: 20 turns of 500 ms are ten
  // seconds if each turn waits its full time.
  for (int turn = 0; turn < 20 && !pairing.channel; ++turn) {
    must(net::await_new_device_hello(*e.client, pairing, kTurn), "hello wait");
  }
  auto theirs = socket.receive();
  if (!theirs) throw std::runtime_error("no exchange message");
  link::LinkChannel channel = must(link::finish_link_handshake(std::move(handshake), *theirs), "finish");
  // The hello travels sealed, which is why the channel must be finished first. It carries the
  // identity and the key that set_identity returned, and the loop after it runs until the pairing
  // has a candidate.
  socket.send(link::seal_link_message(channel, link::hello_message(identity, n_key, "laptop")));
  for (int turn = 0; turn < 20 && !pairing.candidate; ++turn) {
    must(net::await_new_device_hello(*e.client, pairing, kTurn), "hello wait");
  }
  must(net::begin_approval(*e.client, pairing), "approval");
  std::optional<link::LinkedAccount> account;
  // An empty optional from read_account_wait means that the account has not come yet, so the loop
  // reads the next sealed message; a closed or silent socket ends it with an exception.
  while (!account) {
    auto sealed = socket.receive();
    if (!sealed) throw std::runtime_error("no account");
    account =
        must(link::read_account_wait(must(link::open_link_message(channel, *sealed), "open")), "account");
  }
  // The account key is adopted while the store is still held here, since the store moves into the
  // new client a few lines further on.
  must(store::adopt_account_key(n_store, account->key_pair.view()), "adopt");
  // Put together by hand instead of through new_person_device, because this device belongs to the
  // person who already exists: it shares E's person and session and gets its own copy of the
  // account.
  e2e::Member n;
  n.identity = identity;
  n.person.person = e.person.person;
  n.person.session = e.person.session;
  n.person.account = e.person.account.copy();
  n.client = std::make_unique<net::RelayClient>(
      must(net::RelayClient::create(net::client_store_of(std::move(n_store)), server), "n client"));
  must(n.client->connect(), "n connect");
  // A key package serves for one add, so the new computer needs one for each of the kRooms rooms.
  // They are published before the ready message, which lets the approval go on and take them.
  e2e::publish_key_packages(n, kRooms);
  socket.send(link::seal_link_message(channel, link::ready_message()));
  while (!must(net::await_ready(*e.client, pairing, kTurn), "ready wait")) {
  }

  // Filling the rooms has already pushed the peak up, so it is reset right before the measured
  // call. VmRSS then gives the level at the start, and VmHWM afterwards the highest level since
  // the reset.
  if (!bench::reset_peak()) throw std::runtime_error("/proc/self/clear_refs refused to reset the peak");
  f.start_kib = bench::status_kib("VmRSS");
  net::ApprovalTimes times;
  must(net::finish_approval(*e.client, pairing, &times), "approval");
  // Read before the anchor runs, because the anchor seals the same history in this process and
  // could raise the peak itself.
  f.peak_kib = bench::status_kib("VmHWM");
  f.adds_ms = ms(times.adds);
  f.history_ms = ms(times.history);
  f.upload_ms = ms(times.upload);

  // The anchor: the same rooms' snapshot sealed and uploaded by hand.
  const auto start = Steady::now();
  auto sealed = must(snapshot::seal_file_to_temp(e.store(), false, rooms), "seal");
  auto blob =
      must(net::start_blob_upload(*e.client, "transfer", sealed.sha256, sealed.sealed_size), "blobStart");
  must(net::http_upload(*e.client, blob.address, blob.token, sealed.path, sealed.sealed_size), "upload");
  f.anchor_ms = ms(Steady::now() - start);
  files::remove_file_if_present(sealed.path);
  return f;
}

// The work happens in a child process, so memory kept from one size cannot colour the figures of
// the next. An exception that arrives here skips this benchmark with its message and leaves the
// others to run.
void BM_ApproveInto20Rooms(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  Figures f;
  try {
    for (auto _ : state) f = bench::run_in_child<Figures>([messages] { return approve(messages); });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["adds_ms"] = f.adds_ms;
  state.counters["history_ms"] = f.history_ms;
  state.counters["upload_ms"] = f.upload_ms;
  // The adds are left out because the anchor has no counterpart to them: 300 ms of history and 200
  // ms of upload against an anchor of 400 ms give 1.25.
  state.counters["history_ratio"] = (f.history_ms + f.upload_ms) / f.anchor_ms;
  state.counters["start_rss_kib"] = static_cast<double>(f.start_kib);
  // Growth above the level at the start: 60,000 KiB at first and a peak of 68,000 KiB report
  // 8,000.
  state.counters["growth_kib"] = static_cast<double>(f.peak_kib - f.start_kib);
}
BENCHMARK(BM_ApproveInto20Rooms)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- link_device on both computers ----

struct CommandFigures {
  double link_ms = 0;
  double anchor_ms = 0;  // seal_file_to_temp, upload, download and open_history_file
  double longest_wait_ms = 0;
  double idle_rooms_p99_ms = 0;
  double busy_rooms_p99_ms = 0;
};

// Takes its own copy, as it sorts. The index is rounded down: 200 samples give index 198, the
// second largest, while 50 give index 49, which is simply the largest. No samples give 0.
double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Two layers can fail: the outer one is empty when no answer came within 600 seconds, the inner
// one holds the command's own error. Both become exceptions that name the command.
std::string command_text(app::testing::ShellHarness& shell, std::string_view name, const json::Value& args) {
  auto result = shell.call(name, args, std::chrono::seconds(600));
  if (!result) throw std::runtime_error(std::string(name) + " did not answer");
  if (!*result) throw std::runtime_error(std::string(name) + ": " + result->error());
  return (*result)->text();
}

CommandFigures link_by_commands(int messages) {
  CommandFigures f;
  store::testing::TempDir dir;
  net::live::RelayProcess relay(e2e::relay_binary(), {"--rate-window-ms", "1"});
  const std::string server = relay.address();
  if (server.empty()) throw std::runtime_error("the relay did not start");
  e2e::Member e =
      e2e::new_person_device(server, dir.path(), "e", "link@example.org", "link.042", "desk-100000");
  const std::vector<std::string> rooms = open_filled_rooms(e, messages);

  // The anchor: the same history by hand, into a store of its own.
  {
    // Runs before E's client moves into the shell below, because it still works through e.client
    // and e.store(). The measured span includes opening the second store and setting its identity.
    const auto start = Steady::now();
    auto sealed = must(snapshot::seal_file_to_temp(e.store(), false, rooms), "seal");
    auto blob =
        must(net::start_blob_upload(*e.client, "transfer", sealed.sha256, sealed.sealed_size), "blobStart");
    must(net::http_upload(*e.client, blob.address, blob.token, sealed.path, sealed.sealed_size), "upload");
    auto download = must(net::get_blob(*e.client, blob.id), "blobGet");
    const auto fetched = dir.path() / "fetched.tmp";
    must(net::http_download(*e.client, download.address, download.token, fetched, sealed.sealed_size),
         "download");
    store::Store other =
        must(store::Store::open(dir.path() / "anchor.db", Bytes(32, 7), false), "anchor store");
    must(store::set_identity(other, e.person_id() + "/anchor-100002"), "anchor identity");
    must(snapshot::open_history_file(other, fetched, sealed.key.view(), sealed.sha256, sealed.sealed_size),
         "open");
    f.anchor_ms = ms(Steady::now() - start);
    files::remove_file_if_present(sealed.path);
  }

  app::testing::ShellHarness a1(dir.path() / "a1-profile");
  {
    app::CoreLock lock = app::lock_app_state(*a1.state->core());
    // The connected client moves out of the member into the shell's state, so the commands act as
    // E's computer. The lock is confined to this block and is free again before any command runs.
    lock->device.emplace(std::move(*e.client));
    lock->server = server;
    lock->connection_up = true;
    lock->device_published = true;
  }
  const std::filesystem::path profile = dir.path() / "a2-profile";
  if (!app::set_server_setting(profile, server)) throw std::runtime_error("app.json");
  app::testing::ShellHarness a2(profile);
  // The second shell starts as signed in to the same person but without a device of its own; it
  // gets E's person id and session for that.
  app::lock_app_state(*a2.state->core())->waiting_login =
      app::WaitingLogin{e.person_id(), core::login::SecretText(e.person.session)};

  const json::Value none = json::Object{};
  std::vector<double> idle;
  // The baseline is taken before any linking starts, so that it shows `rooms` on a computer with
  // nothing else to do.
  for (int i = 0; i < 50; ++i) {
    const auto start = Steady::now();
    command_text(a1, "rooms", none);
    idle.push_back(ms(Steady::now() - start));
  }
  f.idle_rooms_p99_ms = p99(idle);

  // The answer comes back as JSON text, so it is parsed to get the bare code without its quotes.
  const auto code = json::parse(command_text(a1, "link_show_code", none));
  if (!code || !code->if_string()) throw std::runtime_error("no code");
  // This call has to answer before the new computer is even started, so it sets the waiting going
  // and does not sit through it.
  command_text(a1, "link_wait", none);
  json::Value args;
  args.set("code", *code->if_string());
  const auto start = Steady::now();
  // The callback shares ownership of the promise, so a late answer still finds it alive if this
  // function has already left by an exception.
  auto answered = std::make_shared<std::promise<app::CommandResult>>();
  auto linked = answered->get_future();
  // Dispatched without waiting, since link_device finishes only after the approval that this same
  // thread has yet to give. The loop after it holds until A1 has emitted a `link` event.
  app::dispatch(*a2.handle, "link_device", args,
                [answered](app::CommandResult r) { answered->set_value(std::move(r)); });
  while (a1.events.payloads("link").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // A1 during the approval: a prober of the lock, and `rooms` in a loop.
  std::atomic<bool> approving{true};
  // `longest` is written only by the prober and `busy` only by the reader. This thread reads them
  // after both joins, so neither needs a lock.
  double longest = 0;
  std::vector<double> busy;
  std::thread prober([&] {
    while (approving) {
      const auto asked = Steady::now();
      {
        app::CoreLock lock = app::lock_app_state(*a1.state->core());
      }
      // Measures the wait for the lock, which is at most the hold itself: a hold of 30 ms that
      // begins 1 ms before the next probe shows as 29 ms. The short pause between probes keeps
      // that loss small.
      longest = std::max(longest, ms(Steady::now() - asked));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread reader([&] {
    while (approving) {
      const auto asked = Steady::now();
      command_text(a1, "rooms", none);
      busy.push_back(ms(Steady::now() - asked));
    }
  });
  // A std::thread destroyed while still joinable ends the process, so a failed approval must stop
  // and join both threads before its exception travels on.
  const std::string approved = [&] {
    try {
      return command_text(a1, "link_approve", none);
    } catch (...) {
      approving = false;
      prober.join();
      reader.join();
      throw;
    }
  }();
  // The flag has to fall before the joins, because both loops run until they see it.
  approving = false;
  prober.join();
  reader.join();
  if (linked.wait_for(std::chrono::seconds(600)) != std::future_status::ready)
    throw std::runtime_error("link_device");
  auto result = linked.get();
  if (!result) throw std::runtime_error("link_device: " + result.error());
  // Spans everything from the dispatch of link_device to its answer, so the handshake, the wait
  // for the approval and the adds count as well as the history.
  f.link_ms = ms(Steady::now() - start);
  f.longest_wait_ms = longest;
  f.busy_rooms_p99_ms = p99(busy);
  (void)approved;
  // The client goes back to its member before the folders go.
  *e.client = std::move(*a1.state->core()->state.device);
  // After the move the optional still holds an emptied client; the reset removes it, so the shell
  // is torn down without a device.
  a1.state->core()->state.device.reset();
  return f;
}

void BM_LinkDeviceUntilReady(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  CommandFigures f;
  try {
    for (auto _ : state)
      f = bench::run_in_child<CommandFigures>([messages] { return link_by_commands(messages); });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["link_ms"] = f.link_ms;
  // The work by hand covers only the history, so the ratio also carries the exchange and the adds:
  // 1,500 ms against 1,000 ms gives 1.5.
  state.counters["ratio_to_by_hand"] = f.link_ms / f.anchor_ms;
  state.counters["longest_lock_wait_ms"] = f.longest_wait_ms;
  state.counters["rooms_p99_ratio"] = f.busy_rooms_p99_ms / f.idle_rooms_p99_ms;
}
BENCHMARK(BM_LinkDeviceUntilReady)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nolvane
