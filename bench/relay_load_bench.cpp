// Load on a real nolvane-relay over loopback: entries accepted and delivered
// with 100 connected devices in 10 rooms one request at a time, the relay's
// capacity with 50 devices keeping requests in flight, and its memory per
// idle connection. Needs NOLVANE_RELAY_BIN naming the relay binary.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/sqlite.h"
#include "core/net/client.h"
#include "core/net/fixtures/live_relay.h"
#include "crypto/ed25519.h"
#include "proto/texts.h"

namespace {
using namespace nolvane;
using namespace nolvane::core::net;
using namespace std::chrono_literals;

constexpr int kRooms = 10;
constexpr int kPerRoom = 10;
constexpr int kDevices = kRooms * kPerRoom;
// The relay allows 10 sign-ups a minute per address; 5 people stay clear of it.
constexpr int kPeople = 5;
constexpr int kIdle = 100;

using Relay = live::RelayProcess;

struct Member {
  live::Device device;
  std::unique_ptr<RelayClient> client;
  std::uint64_t seen = 0;  // highest up_to of a `new` notice taken so far
};

json::Value ok_of(RelayClient& client, std::string_view op, json::Value body) {
  auto answer = client.request(op, std::move(body));
  if (!answer) throw std::runtime_error(std::string(op) + ": " + answer.error().to_string());
  auto ok = answer->ok_payload();
  if (!ok) throw std::runtime_error(std::string(op) + ": " + ok.error().to_string());
  return *ok;
}

std::unique_ptr<RelayClient> connected(const std::string& server, const live::Device& device) {
  auto client = RelayClient::create(
      std::make_unique<live::DeviceStore>(live::Device{device.identity, device.key.copy()}), server);
  if (!client) throw std::runtime_error(client.error().to_string());
  auto made = std::make_unique<RelayClient>(std::move(*client));
  if (auto up = made->connect(); !up) throw std::runtime_error("connect: " + up.error().to_string());
  return made;
}

std::string room_name(int r) { return "load-" + std::to_string(r); }

// People, 100 published and connected devices, and 10 rooms of 10 members
// each: the first member opens the room and welcomes the other nine.
struct Setup {
  std::unique_ptr<Relay> relay;
  std::vector<live::Person> people;
  std::vector<Member> members;  // room r holds members [r*10, r*10+10)
  Bytes group = live::text_bytes("load-group");

  explicit Setup(const char* binary) {
    relay = std::make_unique<Relay>(binary);
    const std::string& server = relay->address();
    if (server.empty()) throw std::runtime_error("the relay did not print its address");
    for (int p = 0; p < kPeople; ++p) {
      const std::string name = "load" + std::string(1, static_cast<char>('a' + p));
      people.push_back(live::sign_up(server, name + "@example.org", name + ".100"));
    }
    for (int i = 0; i < kDevices; ++i) {
      Member m{live::publish_device(server, people[owner_of(i)], "bench-" + std::to_string(1000000 + i)),
               nullptr};
      m.client = connected(server, m.device);
      members.push_back(std::move(m));
    }
    for (int r = 0; r < kRooms; ++r) {
      RelayClient& opener = *members[r * kPerRoom].client;
      json::Value open;
      open.set("room", room_name(r));
      open.set("groupInfo", base64_encode(live::group_info(group, 0)));
      open.set("record",
               live::opening_record(room_name(r), people[owner_of(r * kPerRoom)], 1'760'000'000'000));
      ok_of(opener, "open", std::move(open));
      for (int k = 1; k < kPerRoom; ++k) {
        json::Value welcome;
        welcome.set("to", members[r * kPerRoom + k].device.identity);
        welcome.set("room", room_name(r));
        welcome.set("seq", 0);
        welcome.set("bytes", "");
        ok_of(opener, "welcome", std::move(welcome));
      }
    }
  }

  static int owner_of(int device) { return device * kPeople / kDevices; }

  // Reads notices of one member until it has heard of place `up_to`.
  void wait_for(Member& m, std::uint64_t up_to) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (m.seen < up_to) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) throw std::runtime_error(m.device.identity + " got no `new` notice in 10 s");
      RelayClient::Next next = m.client->next_incoming(left);
      auto* item = std::get_if<Incoming>(&next);
      if (item == nullptr) continue;
      m.client->handle_notice(std::move(*item));
      for (const RelayEvent& e : m.client->events()) {
        if (const auto* n = std::get_if<event::New>(&e)) m.seen = std::max(m.seen, n->up_to);
      }
      m.client->events().clear();
    }
  }
};

// Each iteration places one entry in every room, from a rotating member, and
// waits until the other nine members of each room were told.
void BM_RelayEntriesTenRooms(benchmark::State& state) {
  const char* binary = std::getenv("NOLVANE_RELAY_BIN");
  if (binary == nullptr || *binary == '\0') {
    state.SkipWithError("NOLVANE_RELAY_BIN is not set; it names the nolvane-relay binary to start");
    return;
  }
  std::unique_ptr<Setup> setup;
  try {
    setup = std::make_unique<Setup>(binary);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::uint64_t round = 0;
  std::int64_t deliveries = 0;
  const auto started = std::chrono::steady_clock::now();
  try {
    for (auto _ : state) {
      const int from = static_cast<int>(round % kPerRoom);
      std::vector<std::uint64_t> placed(kRooms);
      for (int r = 0; r < kRooms; ++r) {
        json::Value send;
        send.set("room", room_name(r));
        send.set("bytes",
                 base64_encode(live::application_message(setup->group, 0, "entry " + std::to_string(round))));
        const json::Value seq = ok_of(*setup->members[r * kPerRoom + from].client, "send", std::move(send));
        const auto* s = seq.find("seq");
        if (s == nullptr || !s->if_unsigned()) throw std::runtime_error("send answered " + json::write(seq));
        placed[r] = *s->if_unsigned();
      }
      for (int r = 0; r < kRooms; ++r) {
        for (int k = 0; k < kPerRoom; ++k) {
          if (k == from) continue;
          setup->wait_for(setup->members[r * kPerRoom + k], placed[r] + 1);
          ++deliveries;
        }
      }
      ++round;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.SetItemsProcessed(static_cast<std::int64_t>(round) * kRooms);
  state.counters["deliveries_per_second"] = benchmark::Counter(static_cast<double>(deliveries) / seconds);
  state.counters["devices"] = kDevices;
}
BENCHMARK(BM_RelayEntriesTenRooms)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// With the 100 room members connected, 100 more devices connect and stay
// idle; the relay's resident memory grows by this much per connection.
void BM_RelayMemoryPerIdleConnection(benchmark::State& state) {
  const char* binary = std::getenv("NOLVANE_RELAY_BIN");
  if (binary == nullptr || *binary == '\0') {
    state.SkipWithError("NOLVANE_RELAY_BIN is not set; it names the nolvane-relay binary to start");
    return;
  }
  std::unique_ptr<Setup> setup;
  std::vector<live::Device> idle;
  try {
    setup = std::make_unique<Setup>(binary);
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(live::publish_device(setup->relay->address(), setup->people[i % kPeople],
                                          "idle-" + std::to_string(1000000 + i)));
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // Let the relay settle after the sign-ups before the first reading.
  std::this_thread::sleep_for(300ms);
  const long before = setup->relay->rss_kib();
  std::vector<std::unique_ptr<RelayClient>> clients;
  try {
    for (auto _ : state) {
      for (const live::Device& d : idle) clients.push_back(connected(setup->relay->address(), d));
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::this_thread::sleep_for(300ms);
  const long after = setup->relay->rss_kib();
  if (before < 0 || after < 0) {
    state.SkipWithError("could not read the relay's VmRSS");
    return;
  }
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_after_kib"] = static_cast<double>(after);
  state.counters["kib_per_idle_connection"] = static_cast<double>(after - before) / kIdle;
}
BENCHMARK(BM_RelayMemoryPerIdleConnection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- capacity: many devices keeping requests in flight ----

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kCapRooms = 5;
constexpr int kCapPerRoom = 10;
constexpr int kCapDevices = kCapRooms * kCapPerRoom;
constexpr int kInFlight = 8;
constexpr int kCapEntries = 60'000;
constexpr int kPerDevice = kCapEntries / kCapDevices;
// About the size of a short sealed text message.
constexpr std::size_t kPayloadBytes = 200;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A relay held to one CPU, so that its capacity is that of one core, with
// its own CPU time readable. Stopped and its folder removed when dropped.
class PinnedRelay {
 public:
  PinnedRelay(const std::string& binary, int cpu) : relay_(binary) {
    if (relay_.address().empty()) throw std::runtime_error("the relay did not print its address");
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // Every thread it has started so far; later ones inherit the set.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(relay_.pid()) + "/task")) {
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      if (::sched_setaffinity(tid, sizeof set, &set) != 0)
        throw std::runtime_error("the relay could not be pinned");
    }
  }

  const std::string& address() const { return relay_.address(); }
  std::string host_port() const { return address().substr(std::string("http://").size()); }

  // User and system time of all its threads so far, in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(relay_.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("the relay's /proc stat cannot be read");
    // After the name: state is field 3, utime field 14 and stime field 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  live::RelayProcess relay_;
};

// What one device did during the run. Written by its connection's thread,
// read by the main thread once the run is over (counters meanwhile).
struct Outcomes {
  std::vector<std::int64_t> sent_ns;                            // by request id - 1
  std::vector<std::pair<std::uint64_t, std::uint64_t>> placed;  // (seq, request id)
  std::vector<std::pair<std::uint64_t, std::int64_t>> notices;  // (upTo, arrival)
  std::int64_t last_answer_ns = 0;
  std::atomic<int> answered{0};
  std::atomic<std::uint64_t> up_to{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
  std::string error;  // set before `failed`
};

// One device's WebSocket, spoken directly so that it can keep kInFlight
// sends waiting, which the app's client never does.
class CapConnection {
 public:
  CapConnection(asio::io_context& io, const live::Device& device, std::string room, Bytes payload)
      : ws_(io), wake_(io), device_(device), room_(std::move(room)) {
    out_.sent_ns.resize(kPerDevice);
    frame_head_ = R"({"bytes":")" + base64_encode(payload) + R"(","id":)";
    frame_tail_ = R"(,"room":")" + room_ + R"(","t":"send"})";
  }

  Outcomes& outcomes() { return out_; }

  asio::awaitable<void> connect(std::string host, std::string port) {
    tcp::resolver resolver(ws_.get_executor());
    auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    co_await asio::async_connect(ws_.next_layer(), endpoints, asio::use_awaitable);
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("nolvane-protocol", "1"); }));
    co_await ws_.async_handshake(host + ":" + port, "/connect?identity=" + device_.identity,
                                 asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws_.async_read(buffer, asio::use_awaitable);
    auto challenge = json::parse(beast::buffers_to_string(buffer.data()));
    const auto* nonce_hex = challenge ? challenge->find("nonce") : nullptr;
    auto nonce = nonce_hex && nonce_hex->if_string() ? hex_decode(*nonce_hex->if_string()) : std::nullopt;
    if (!nonce) throw std::runtime_error("no challenge");
    auto sig = crypto::ed25519_sign(device_.key.seed,
                                    proto::connect_challenge_text(device_.identity, *nonce).value());
    if (!sig) throw std::runtime_error("signing the challenge failed");
    json::Value proof;
    proof.set("identity", device_.identity);
    proof.set("sig", hex_encode(*sig));
    json::Value hello;
    hello.set("proofs", json::Array{std::move(proof)});
    hello.set("t", "hello");
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(json::write(hello)), asio::use_awaitable);
    buffer.clear();
    co_await ws_.async_read(buffer, asio::use_awaitable);
    if (beast::buffers_to_string(buffer.data()) != R"({"t":"ready"})") throw std::runtime_error("not ready");
    out_.ready = true;
    asio::co_spawn(ws_.get_executor(), read_all(), [this](std::exception_ptr e) { fail_on(e); });
  }

  void start() {
    asio::co_spawn(ws_.get_executor(), send_all(), [this](std::exception_ptr e) { fail_on(e); });
  }

  void fail(std::string why) {
    if (out_.failed) return;
    out_.error = device_.identity + ": " + std::move(why);
    out_.failed = true;
  }

  void fail_on(std::exception_ptr e) {
    if (!e || stopping_) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      fail(x.what());
    }
  }

  void stop() {
    stopping_ = true;
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  asio::awaitable<void> send_all() {
    std::string frame;
    while (next_id_ <= static_cast<std::uint64_t>(kPerDevice)) {
      if (in_flight_ >= kInFlight) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      frame = frame_head_ + std::to_string(next_id_) + frame_tail_;
      out_.sent_ns[next_id_ - 1] = now_ns();
      ++in_flight_;
      ++next_id_;
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(frame), asio::use_awaitable);
    }
  }

  asio::awaitable<void> read_all() {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      co_await ws_.async_read(buffer, asio::use_awaitable);
      const std::int64_t at = now_ns();
      auto frame = json::parse(beast::buffers_to_string(buffer.data()));
      if (!frame) throw std::runtime_error("a frame that is not JSON");
      const auto* t = frame->find("t");
      if (!t || !t->if_string()) continue;
      if (*t->if_string() == "re") {
        const auto* id = frame->find("id");
        const auto* ok = frame->find("ok");
        const auto* seq = ok ? ok->find("seq") : nullptr;
        if (!id || !seq || !seq->if_unsigned())
          throw std::runtime_error("send answered " + json::write(*frame));
        out_.placed.emplace_back(*seq->if_unsigned(), *id->if_unsigned());
        out_.last_answer_ns = at;
        --in_flight_;
        ++out_.answered;
        wake_.cancel();
      } else if (*t->if_string() == "new") {
        const auto* up_to = frame->find("upTo");
        if (!up_to || !up_to->if_unsigned()) throw std::runtime_error("a new notice without upTo");
        out_.notices.emplace_back(*up_to->if_unsigned(), at);
        out_.up_to = std::max(out_.up_to.load(), *up_to->if_unsigned());
      }
    }
  }

  websocket::stream<tcp::socket> ws_;
  asio::steady_timer wake_;
  const live::Device& device_;
  std::string room_;
  std::string frame_head_;
  std::string frame_tail_;
  std::uint64_t next_id_ = 1;
  int in_flight_ = 0;
  bool stopping_ = false;
  Outcomes out_;
};

// The CPUs this process may use; the relay takes NOLVANE_RELAY_CPU (else
// the last of them) and the devices' threads the others.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity failed");
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

double percentile_ms(std::vector<std::int64_t>& ns, double p) {
  if (ns.empty()) return 0;
  auto at = ns.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(ns.size() - 1));
  std::nth_element(ns.begin(), at, ns.end());
  return static_cast<double>(*at) / 1e6;
}

template <typename Done>
bool wait_until(Done done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The storage floor: entry rows of the run's size inserted one committed
// transaction each into a WAL database set up as the relay's (exclusive
// lock, synchronous=NORMAL), on the relay's core, per second.
double sqlite_floor_inserts_per_second(int cpu, std::size_t entry_bytes) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  double rate = 0;
  std::string failure;
  std::thread floor([&] {
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
    std::string pattern = (std::filesystem::temp_directory_path() / "nolvane-floor-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      failure = "mkdtemp failed";
      return;
    }
    const std::filesystem::path dir = pattern;
    {
      auto db = sqlite::Connection::open((dir / "floor.db").string(), true);
      if (!db) {
        failure = "the floor database did not open";
      } else if (!(*db)->execute_batch(
                     "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                     "CREATE TABLE entries (room TEXT NOT NULL, seq INTEGER NOT NULL, at INTEGER NOT NULL, "
                     "sender TEXT NOT NULL, bytes BLOB, group_before BLOB NOT NULL, epoch_before INTEGER "
                     "NOT NULL, PRIMARY KEY (room, seq));")) {
        failure = "the floor table was not made";
      } else {
        const Bytes bytes(entry_bytes, 0x5a);
        const Bytes group(32, 0x11);
        const std::string sender(64, 'b');
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kCapEntries && failure.empty(); ++i) {
          const std::string room = "cap-" + std::to_string(i % kCapRooms);
          if (!(*db)->execute(
                  "INSERT INTO entries (room, seq, at, sender, bytes, group_before, epoch_before) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)",
                  {room, std::int64_t{i / kCapRooms}, std::int64_t{1'760'000'000'000}, sender, bytes, group}))
            failure = "a floor insert failed";
        }
        rate =
            kCapEntries / std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  floor.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  return rate;
}

// 50 devices in 5 rooms of 10 each keep 8 sends in flight until 60,000
// entries are placed; every entry is announced to the other 9 members.
// Reports entries accepted and notices delivered per second beside the
// storage floor measured first in the same run, the share of
// its one core the relay used, and the time from a send to the first
// notice that covers it at each other member.
void BM_RelayCapacity(benchmark::State& state) {
  const char* binary = std::getenv("NOLVANE_RELAY_BIN");
  if (binary == nullptr || *binary == '\0') {
    state.SkipWithError("NOLVANE_RELAY_BIN is not set; it names the nolvane-relay binary to start");
    return;
  }
  std::vector<int> cpus = allowed_cpus();
  int relay_cpu = cpus.back();
  if (const char* chosen = std::getenv("NOLVANE_RELAY_CPU"); chosen != nullptr && *chosen != '\0') {
    relay_cpu = std::atoi(chosen);
  }
  std::erase(cpus, relay_cpu);
  if (cpus.empty()) {
    state.SkipWithError("no CPU is left for the devices beside the relay's");
    return;
  }
  const int threads = std::min<int>(static_cast<int>(cpus.size()), kCapRooms);
  const Bytes sample =
      live::application_message(live::text_bytes("load-group"), 0, std::string(kPayloadBytes, 'a'));
  double floor_rate = 0;
  try {
    floor_rate = sqlite_floor_inserts_per_second(relay_cpu, sample.size());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }

  std::unique_ptr<PinnedRelay> relay;
  std::vector<live::Device> devices;
  try {
    relay = std::make_unique<PinnedRelay>(binary, relay_cpu);
    const std::string server = relay->address();
    std::vector<live::Person> people;
    for (int p = 0; p < kPeople; ++p) {
      const std::string name = "cap" + std::string(1, static_cast<char>('a' + p));
      people.push_back(live::sign_up(server, name + "@example.org", name + ".100"));
    }
    auto owner = [](int device) { return device * kPeople / kCapDevices; };
    for (int i = 0; i < kCapDevices; ++i) {
      devices.push_back(live::publish_device(server, people[owner(i)], "cap-" + std::to_string(1000000 + i)));
    }
    const Bytes group = live::text_bytes("load-group");
    for (int r = 0; r < kCapRooms; ++r) {
      auto opener = connected(server, devices[r * kCapPerRoom]);
      json::Value open;
      open.set("room", "cap-" + std::to_string(r));
      open.set("groupInfo", base64_encode(live::group_info(group, 0)));
      open.set("record", live::opening_record("cap-" + std::to_string(r), people[owner(r * kCapPerRoom)],
                                              1'760'000'000'000));
      ok_of(*opener, "open", std::move(open));
      for (int k = 1; k < kCapPerRoom; ++k) {
        json::Value welcome;
        welcome.set("to", devices[r * kCapPerRoom + k].identity);
        welcome.set("room", "cap-" + std::to_string(r));
        welcome.set("seq", 0);
        welcome.set("bytes", "");
        ok_of(*opener, "welcome", std::move(welcome));
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }

  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int t = 0; t < threads; ++t) ios.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::unique_ptr<CapConnection>> connections;
  const Bytes group = live::text_bytes("load-group");
  for (int i = 0; i < kCapDevices; ++i) {
    const std::string payload(kPayloadBytes, static_cast<char>('a' + i % 26));
    connections.push_back(std::make_unique<CapConnection>(*ios[i % threads], devices[i],
                                                          "cap-" + std::to_string(i / kCapPerRoom),
                                                          live::application_message(group, 0, payload)));
  }
  const std::string host_port = relay->host_port();
  const std::string host = host_port.substr(0, host_port.rfind(':'));
  const std::string port = host_port.substr(host_port.rfind(':') + 1);
  for (int i = 0; i < kCapDevices; ++i) {
    CapConnection* c = connections[i].get();
    asio::co_spawn(*ios[i % threads], c->connect(host, port), [c](std::exception_ptr e) { c->fail_on(e); });
  }
  std::vector<std::thread> runners;
  for (int t = 0; t < threads; ++t) {
    runners.emplace_back([io = ios[t].get(), cpu = cpus[t % cpus.size()]] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
      auto work = asio::make_work_guard(*io);
      io->run();
    });
  }
  auto stop_all = [&] {
    for (int t = 0; t < threads; ++t) {
      asio::post(*ios[t], [&, t] {
        for (int i = t; i < kCapDevices; i += threads) connections[i]->stop();
        ios[t]->stop();
      });
    }
    for (auto& r : runners) r.join();
  };
  auto first_failure = [&]() -> std::optional<std::string> {
    for (auto& c : connections) {
      if (c->outcomes().failed) return c->outcomes().error;
    }
    return std::nullopt;
  };
  auto all = [&](auto done) {
    return [&, done] {
      if (first_failure()) return true;
      return std::all_of(connections.begin(), connections.end(), [&](auto& c) { return done(*c); });
    };
  };

  std::int64_t started = 0;
  std::int64_t finished = 0;
  double cpu_used = 0;
  std::string failure;
  for (auto _ : state) {
    if (!wait_until(all([](CapConnection& c) { return c.outcomes().ready.load(); }), 30s)) {
      failure = "the devices did not all connect in 30 s";
      break;
    }
    // The catch-up notices after ready go out before the run starts.
    std::this_thread::sleep_for(200ms);
    const double cpu_before = relay->cpu_seconds();
    started = now_ns();
    for (int i = 0; i < kCapDevices; ++i)
      asio::post(*ios[i % threads], [c = connections[i].get()] { c->start(); });
    if (!wait_until(all([](CapConnection& c) { return c.outcomes().answered.load() == kPerDevice; }), 300s)) {
      failure = "the sends were not all answered in 300 s";
      break;
    }
    // Every member must hear of its room's last place.
    std::vector<std::uint64_t> room_end(kCapRooms, 0);
    for (int i = 0; i < kCapDevices && !first_failure(); ++i) {
      for (auto [seq, id] : connections[i]->outcomes().placed) {
        room_end[i / kCapPerRoom] = std::max(room_end[i / kCapPerRoom], seq + 1);
      }
    }
    auto told = [&] {
      if (first_failure()) return true;
      for (int i = 0; i < kCapDevices; ++i) {
        if (connections[i]->outcomes().up_to < room_end[i / kCapPerRoom]) {
          // The sender of the room's last entry hears of it only by its answer.
          bool sent_last = false;
          for (auto [seq, id] : connections[i]->outcomes().placed)
            sent_last |= seq + 1 == room_end[i / kCapPerRoom];
          if (!sent_last) return false;
        }
      }
      return true;
    };
    if (!wait_until(told, 30s)) {
      failure = "members were not told of every entry within 30 s";
      break;
    }
    finished = now_ns();
    cpu_used = relay->cpu_seconds() - cpu_before;
  }
  stop_all();
  if (auto f = first_failure()) failure = *f;
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }

  // Each entry against the first notice at each other member that covers it.
  std::vector<std::int64_t> latencies;
  latencies.reserve(static_cast<std::size_t>(kCapEntries) * (kCapPerRoom - 1));
  std::int64_t last_answer = 0;
  std::int64_t last_notice = 0;
  std::size_t notices = 0;
  for (int r = 0; r < kCapRooms; ++r) {
    struct Placed {
      std::uint64_t seq;
      std::int64_t sent;
      int from;
    };
    std::vector<Placed> entries;
    for (int k = 0; k < kCapPerRoom; ++k) {
      const Outcomes& o = connections[r * kCapPerRoom + k]->outcomes();
      last_answer = std::max(last_answer, o.last_answer_ns);
      for (auto [seq, id] : o.placed) entries.push_back(Placed{seq, o.sent_ns[id - 1], k});
    }
    std::sort(entries.begin(), entries.end(), [](const Placed& a, const Placed& b) { return a.seq < b.seq; });
    for (int k = 0; k < kCapPerRoom; ++k) {
      const Outcomes& o = connections[r * kCapPerRoom + k]->outcomes();
      notices += o.notices.size();
      if (!o.notices.empty()) last_notice = std::max(last_notice, o.notices.back().second);
      std::size_t next = 0;
      for (const Placed& e : entries) {
        if (e.from == k) continue;
        while (next < o.notices.size() && o.notices[next].first <= e.seq) ++next;
        if (next == o.notices.size()) {
          state.SkipWithError("a member was never told of an entry");
          return;
        }
        latencies.push_back(o.notices[next].second - e.sent);
      }
    }
  }
  const double answer_seconds = static_cast<double>(last_answer - started) / 1e9;
  const double notice_seconds = static_cast<double>(last_notice - started) / 1e9;
  const double seconds = static_cast<double>(finished - started) / 1e9;
  state.SetItemsProcessed(kCapEntries);
  state.counters["entries_per_second"] = kCapEntries / answer_seconds;
  state.counters["sqlite_floor_inserts_per_second"] = floor_rate;
  state.counters["notices_per_second"] = static_cast<double>(notices) / notice_seconds;
  state.counters["members_told_per_second"] = static_cast<double>(latencies.size()) / notice_seconds;
  state.counters["relay_cpu_share"] = cpu_used / seconds;
  state.counters["notice_p50_ms"] = percentile_ms(latencies, 0.50);
  state.counters["notice_p99_ms"] = percentile_ms(latencies, 0.99);
}
BENCHMARK(BM_RelayCapacity)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
