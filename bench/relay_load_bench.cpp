// Load on a real nolvane-relay over loopback: entries accepted and delivered
// with 100 connected devices in 10 rooms one request at a time, the relay's
// capacity with 50 devices keeping requests in flight, its latency with 500
// devices offered sends at a fixed rate, and its memory per idle
// connection. Needs NOLVANE_RELAY_BIN naming the relay binary.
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
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

// Opens the WebSocket of `device` and answers its challenge, up to ready.
asio::awaitable<void> sign_in(websocket::stream<tcp::socket>& ws, const std::string& host,
                              const std::string& port, const live::Device& device) {
  tcp::resolver resolver(ws.get_executor());
  auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
  co_await asio::async_connect(ws.next_layer(), endpoints, asio::use_awaitable);
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set("nolvane-protocol", "1"); }));
  co_await ws.async_handshake(host + ":" + port, "/connect?identity=" + device.identity, asio::use_awaitable);
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  auto challenge = json::parse(beast::buffers_to_string(buffer.data()));
  const auto* nonce_hex = challenge ? challenge->find("nonce") : nullptr;
  auto nonce = nonce_hex && nonce_hex->if_string() ? hex_decode(*nonce_hex->if_string()) : std::nullopt;
  if (!nonce) throw std::runtime_error("no challenge");
  auto sig =
      crypto::ed25519_sign(device.key.seed, proto::connect_challenge_text(device.identity, *nonce).value());
  if (!sig) throw std::runtime_error("signing the challenge failed");
  json::Value proof;
  proof.set("identity", device.identity);
  proof.set("sig", hex_encode(*sig));
  json::Value hello;
  hello.set("proofs", json::Array{std::move(proof)});
  hello.set("t", "hello");
  ws.text(true);
  co_await ws.async_write(asio::buffer(json::write(hello)), asio::use_awaitable);
  buffer.clear();
  co_await ws.async_read(buffer, asio::use_awaitable);
  if (beast::buffers_to_string(buffer.data()) != R"({"t":"ready"})") throw std::runtime_error("not ready");
}

// What one device heard during a run. Written by its connection's thread,
// read by the main thread once the run is over (atomics meanwhile).
struct Outcomes {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> placed;  // (seq, request id)
  std::vector<std::pair<std::uint64_t, std::int64_t>> notices;  // (upTo, arrival)
  std::atomic<int> answered{0};
  std::atomic<std::uint64_t> up_to{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
  std::string error;  // set before `failed`
};

// One device's WebSocket, spoken directly so that a run sends as it
// chooses, which the app's client never does: signed in, then reading
// answers and `new` notices until stopped.
class DeviceSocket {
 public:
  DeviceSocket(asio::io_context& io, const live::Device& device, Outcomes& heard)
      : ws_(io), device_(device), heard_(heard) {}
  virtual ~DeviceSocket() = default;

  asio::awaitable<void> connect(std::string host, std::string port) {
    co_await sign_in(ws_, host, port, device_);
    heard_.ready = true;
    asio::co_spawn(ws_.get_executor(), read_all(), [this](std::exception_ptr e) { fail_on(e); });
  }

  void fail(std::string why) {
    if (heard_.failed) return;
    heard_.error = device_.identity + ": " + std::move(why);
    heard_.failed = true;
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

 protected:
  // An answer to request `id` that arrived at `at`, with its seq when placed.
  virtual void answered(std::uint64_t id, std::optional<std::uint64_t> seq, std::int64_t at) = 0;

  websocket::stream<tcp::socket> ws_;

 private:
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
        if (!id || !id->if_unsigned())
          throw std::runtime_error("an answer without id: " + json::write(*frame));
        const auto* ok = frame->find("ok");
        const auto* seq = ok ? ok->find("seq") : nullptr;
        std::optional<std::uint64_t> placed;
        if (seq && seq->if_unsigned()) {
          placed = *seq->if_unsigned();
          heard_.placed.emplace_back(*placed, *id->if_unsigned());
        }
        answered(*id->if_unsigned(), placed, at);
        ++heard_.answered;
      } else if (*t->if_string() == "new") {
        const auto* up_to = frame->find("upTo");
        if (!up_to || !up_to->if_unsigned()) throw std::runtime_error("a new notice without upTo");
        heard_.notices.emplace_back(*up_to->if_unsigned(), at);
        heard_.up_to = std::max(heard_.up_to.load(), *up_to->if_unsigned());
      }
    }
  }

  const live::Device& device_;
  Outcomes& heard_;
  bool stopping_ = false;
};

struct CapOutcomes : Outcomes {
  std::vector<std::int64_t> sent_ns;  // by request id - 1
  std::int64_t last_answer_ns = 0;
};

// A device of the capacity run, keeping kInFlight sends waiting.
class CapConnection : public DeviceSocket {
 public:
  CapConnection(asio::io_context& io, const live::Device& device, std::string room, Bytes payload)
      : DeviceSocket(io, device, out_), wake_(io) {
    out_.sent_ns.resize(kPerDevice);
    frame_head_ = R"({"bytes":")" + base64_encode(payload) + R"(","id":)";
    frame_tail_ = R"(,"room":")" + room + R"(","t":"send"})";
  }

  CapOutcomes& outcomes() { return out_; }

  void start() {
    asio::co_spawn(ws_.get_executor(), send_all(), [this](std::exception_ptr e) { fail_on(e); });
  }

 private:
  void answered(std::uint64_t id, std::optional<std::uint64_t> seq, std::int64_t at) override {
    if (!seq) throw std::runtime_error("send " + std::to_string(id) + " was refused");
    out_.last_answer_ns = at;
    --in_flight_;
    wake_.cancel();
  }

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

  CapOutcomes out_;
  asio::steady_timer wake_;
  std::string frame_head_;
  std::string frame_tail_;
  std::uint64_t next_id_ = 1;
  int in_flight_ = 0;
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

// The devices' connections of a run on I/O threads of their own, each
// thread held to one of `cpus` in turn; connection i runs on thread
// i % threads.
template <typename Connection>
class Fleet {
  // Declared before the connections, whose sockets and timers go first.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<std::thread> runners_;

 public:
  explicit Fleet(int threads) {
    for (int t = 0; t < threads; ++t) ios_.push_back(std::make_unique<asio::io_context>(1));
  }
  ~Fleet() { stop(); }

  asio::io_context& io(std::size_t i) { return *ios_[i % ios_.size()]; }

  // Connects every connection to `host_port` and starts the threads.
  void run(const std::string& host_port, const std::vector<int>& cpus) {
    const std::string host = host_port.substr(0, host_port.rfind(':'));
    const std::string port = host_port.substr(host_port.rfind(':') + 1);
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection* c = connections[i].get();
      asio::co_spawn(io(i), c->connect(host, port), [c](std::exception_ptr e) { c->fail_on(e); });
    }
    for (std::size_t t = 0; t < ios_.size(); ++t) {
      runners_.emplace_back([io = ios_[t].get(), cpu = cpus[t % cpus.size()]] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
        auto work = asio::make_work_guard(*io);
        io->run();
      });
    }
  }

  // Closes every connection on its thread and joins the threads.
  void stop() {
    if (runners_.empty()) return;
    for (std::size_t t = 0; t < ios_.size(); ++t) {
      asio::post(*ios_[t], [this, t] {
        for (std::size_t i = t; i < connections.size(); i += ios_.size()) connections[i]->stop();
        ios_[t]->stop();
      });
    }
    for (auto& r : runners_) r.join();
    runners_.clear();
  }

  std::optional<std::string> first_failure() const {
    for (auto& c : connections) {
      if (c->outcomes().failed) return c->outcomes().error;
    }
    return std::nullopt;
  }

  std::vector<std::unique_ptr<Connection>> connections;
};

// The relay's CPU: NOLVANE_RELAY_CPU, else the last of `cpus`; taken out
// of `cpus`, which the devices' threads then use.
int take_relay_cpu(std::vector<int>& cpus) {
  int relay_cpu = cpus.back();
  if (const char* chosen = std::getenv("NOLVANE_RELAY_CPU"); chosen != nullptr && *chosen != '\0') {
    relay_cpu = std::atoi(chosen);
  }
  std::erase(cpus, relay_cpu);
  return relay_cpu;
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
// transaction each into a WAL database opened as the relay opens its own
// (shared locking, synchronous=NORMAL, foreign keys on; SQLite's own
// checkpoints stand in for the relay's checkpoint thread), on the relay's
// core, per second.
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
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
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

// A room's entry as its sender was answered: its place, when its send
// started (or was due), and which member of the room sent it.
struct Placed {
  std::uint64_t seq;
  std::int64_t sent;
  int from;
};

// What each device heard, device i sitting in room i / per_room.
template <typename Connection>
std::vector<const Outcomes*> heard_by(const std::vector<std::unique_ptr<Connection>>& connections,
                                      int count) {
  std::vector<const Outcomes*> heard;
  for (int i = 0; i < count; ++i) heard.push_back(&connections[i]->outcomes());
  return heard;
}

// The place after each room's last entry, as its senders were answered.
std::vector<std::uint64_t> room_ends(const std::vector<const Outcomes*>& devices, int per_room) {
  std::vector<std::uint64_t> ends(devices.size() / per_room, 0);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    for (auto [seq, id] : devices[i]->placed) ends[i / per_room] = std::max(ends[i / per_room], seq + 1);
  }
  return ends;
}

// Whether every device heard of its room's last place; the sender of a
// room's last entry hears of it only by its answer.
bool all_told(const std::vector<const Outcomes*>& devices, int per_room,
              const std::vector<std::uint64_t>& ends) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i]->up_to >= ends[i / per_room]) continue;
    bool sent_last = false;
    for (auto [seq, id] : devices[i]->placed) sent_last |= seq + 1 == ends[i / per_room];
    if (!sent_last) return false;
  }
  return true;
}

// The time from each entry of a room to the first notice that covers it
// at each other member; false when a member was never told of one.
bool notice_latencies(std::vector<Placed> entries, const Outcomes* const* members, int count,
                      std::vector<std::int64_t>& latencies) {
  std::sort(entries.begin(), entries.end(), [](const Placed& a, const Placed& b) { return a.seq < b.seq; });
  for (int k = 0; k < count; ++k) {
    const auto& notices = members[k]->notices;
    std::size_t next = 0;
    for (const Placed& e : entries) {
      if (e.from == k) continue;
      while (next < notices.size() && notices[next].first <= e.seq) ++next;
      if (next == notices.size()) return false;
      latencies.push_back(notices[next].second - e.sent);
    }
  }
  return true;
}

// People, their devices and `rooms` rooms of `per_room` members each:
// device i sits in room i / per_room, named "<prefix>-<r>", whose first
// member opens it and welcomes the others.
std::vector<live::Device> seat_rooms(const std::string& server, const std::string& prefix, int rooms,
                                     int per_room) {
  std::vector<live::Person> people;
  for (int p = 0; p < kPeople; ++p) {
    const std::string name = prefix + std::string(1, static_cast<char>('a' + p));
    people.push_back(live::sign_up(server, name + "@example.org", name + ".100"));
  }
  const int count = rooms * per_room;
  auto owner = [&](int device) { return device * kPeople / count; };
  std::vector<live::Device> devices;
  for (int i = 0; i < count; ++i) {
    devices.push_back(
        live::publish_device(server, people[owner(i)], prefix + "-" + std::to_string(1000000 + i)));
  }
  const Bytes group = live::text_bytes("load-group");
  for (int r = 0; r < rooms; ++r) {
    const std::string room = prefix + "-" + std::to_string(r);
    auto opener = connected(server, devices[r * per_room]);
    json::Value open;
    open.set("room", room);
    open.set("groupInfo", base64_encode(live::group_info(group, 0)));
    open.set("record", live::opening_record(room, people[owner(r * per_room)], 1'760'000'000'000));
    ok_of(*opener, "open", std::move(open));
    for (int k = 1; k < per_room; ++k) {
      json::Value welcome;
      welcome.set("to", devices[r * per_room + k].identity);
      welcome.set("room", room);
      welcome.set("seq", 0);
      welcome.set("bytes", "");
      ok_of(*opener, "welcome", std::move(welcome));
    }
  }
  return devices;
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
  const int relay_cpu = take_relay_cpu(cpus);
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
    devices = seat_rooms(relay->address(), "cap", kCapRooms, kCapPerRoom);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }

  Fleet<CapConnection> fleet(threads);
  auto& connections = fleet.connections;
  const Bytes group = live::text_bytes("load-group");
  for (int i = 0; i < kCapDevices; ++i) {
    const std::string payload(kPayloadBytes, static_cast<char>('a' + i % 26));
    connections.push_back(std::make_unique<CapConnection>(fleet.io(i), devices[i],
                                                          "cap-" + std::to_string(i / kCapPerRoom),
                                                          live::application_message(group, 0, payload)));
  }
  fleet.run(relay->host_port(), cpus);
  auto first_failure = [&] { return fleet.first_failure(); };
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
    for (int i = 0; i < kCapDevices; ++i) asio::post(fleet.io(i), [c = connections[i].get()] { c->start(); });
    if (!wait_until(all([](CapConnection& c) { return c.outcomes().answered.load() == kPerDevice; }), 300s)) {
      failure = "the sends were not all answered in 300 s";
      break;
    }
    // Every member must hear of its room's last place.
    const auto heard = heard_by(connections, kCapDevices);
    const auto ends = room_ends(heard, kCapPerRoom);
    auto told = [&] { return first_failure() || all_told(heard, kCapPerRoom, ends); };
    if (!wait_until(told, 30s)) {
      failure = "members were not told of every entry within 30 s";
      break;
    }
    finished = now_ns();
    cpu_used = relay->cpu_seconds() - cpu_before;
  }
  fleet.stop();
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
  const auto heard = heard_by(connections, kCapDevices);
  for (int r = 0; r < kCapRooms; ++r) {
    std::vector<Placed> entries;
    for (int k = 0; k < kCapPerRoom; ++k) {
      const CapOutcomes& o = connections[r * kCapPerRoom + k]->outcomes();
      last_answer = std::max(last_answer, o.last_answer_ns);
      notices += o.notices.size();
      if (!o.notices.empty()) last_notice = std::max(last_notice, o.notices.back().second);
      for (auto [seq, id] : o.placed) entries.push_back(Placed{seq, o.sent_ns[id - 1], k});
    }
    if (!notice_latencies(std::move(entries), &heard[r * kCapPerRoom], kCapPerRoom, latencies)) {
      state.SkipWithError("a member was never told of an entry");
      return;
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
  state.counters["relay_cpu_us_per_entry"] = cpu_used * 1e6 / kCapEntries;
  state.counters["notice_p50_ms"] = percentile_ms(latencies, 0.50);
  state.counters["notice_p99_ms"] = percentile_ms(latencies, 0.99);
}
BENCHMARK(BM_RelayCapacity)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- open loop: sends offered at a fixed rate ----

constexpr int kOpenRooms = 100;
constexpr int kOpenPerRoom = 5;
constexpr int kOpenDevices = kOpenRooms * kOpenPerRoom;
constexpr double kOpenRate = 10'000;  // entries offered per second, over all devices
constexpr int kOpenThreads = 4;
constexpr int kProbes = 200;

// What one device of the open-loop run sent.
struct OpenOutcomes : Outcomes {
  std::vector<std::int64_t> due_ns;     // by request id - 1
  std::vector<std::int64_t> lag_ns;     // written minus due, by request id - 1
  std::vector<std::int64_t> answer_ns;  // arrival, by request id - 1
  int refused = 0;
};

// A device of the open-loop run: each send leaves at the time the schedule
// gives it, whether or not earlier ones were answered.
class OpenConnection : public DeviceSocket {
 public:
  OpenConnection(asio::io_context& io, const live::Device& device, const std::string& room,
                 const Bytes& payload)
      : DeviceSocket(io, device, out_), answered_(io) {
    frame_head_ = R"({"bytes":")" + base64_encode(payload) + R"(","id":)";
    frame_tail_ = R"(,"room":")" + room + R"(","t":"send"})";
  }

  OpenOutcomes& outcomes() { return out_; }

  // Queues the next send, due at `due_ns`; its latencies count from then.
  void send(std::int64_t due_ns) {
    const std::uint64_t id = out_.due_ns.size() + 1;
    out_.due_ns.push_back(due_ns);
    out_.lag_ns.push_back(now_ns() - due_ns);
    out_.answer_ns.push_back(0);
    outgoing_.push_back(frame_head_ + std::to_string(id) + frame_tail_);
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ws_.get_executor(), write_all(), [this](std::exception_ptr e) { fail_on(e); });
    }
  }

  // Sends one at a time on an idle relay, each once the last was answered:
  // the send round trip the latencies under load stand beside.
  asio::awaitable<void> probe(int count, std::vector<std::int64_t>& round_trips) {
    for (int i = 0; i < count; ++i) {
      const int before = out_.answered;
      const std::int64_t sent = now_ns();
      send(sent);
      while (out_.answered == before) {
        answered_.expires_at(asio::steady_timer::time_point::max());
        co_await answered_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      round_trips.push_back(now_ns() - sent);
    }
  }

 private:
  void answered(std::uint64_t id, std::optional<std::uint64_t> seq, std::int64_t at) override {
    if (id == 0 || id > out_.due_ns.size()) throw std::runtime_error("an answer to no send");
    out_.answer_ns[id - 1] = at;
    if (!seq) ++out_.refused;
    answered_.cancel();
  }

  asio::awaitable<void> write_all() {
    while (!outgoing_.empty()) {
      std::string frame = std::move(outgoing_.front());
      outgoing_.pop_front();
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(frame), asio::use_awaitable);
    }
    writing_ = false;
  }

  OpenOutcomes out_;
  asio::steady_timer answered_;
  std::string frame_head_;
  std::string frame_tail_;
  std::deque<std::string> outgoing_;
  bool writing_ = false;
};

// The schedule of one generator thread: of the run's sends, due one every
// 1/kOpenRate s and taken by the devices in turn, those of the devices on
// this thread (every `threads`-th from `first`). A send is stamped with its
// due time, so a generator that falls behind shows as latency rather than
// as a lower rate.
asio::awaitable<void> offer(std::vector<OpenConnection*> mine, int first, int threads, std::int64_t start_ns,
                            std::int64_t total) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const double step_ns = 1e9 / kOpenRate;
  std::size_t turn = 0;
  for (std::int64_t k = first; k < total; k += threads, ++turn) {
    const std::int64_t due = start_ns + static_cast<std::int64_t>(static_cast<double>(k) * step_ns);
    if (const std::int64_t wait = due - now_ns(); wait > 0) {
      timer.expires_after(std::chrono::nanoseconds(wait));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    mine[turn % mine.size()]->send(due);
  }
}

// 500 signed-in devices in 100 rooms of 5 are offered 10,000 sends a second
// between them for NOLVANE_OPEN_LOOP_SECONDS (30 when unset), each device in
// turn, on a relay held to one CPU and generator threads on others. Reports
// the time from a send's due time to its answer and to the first `new`
// notice covering it at each other member, the sends refused, how late the
// generator wrote, and, as the anchor, the send round trip of the idle relay
// (one device, one send at a time) measured first in the same run.
void BM_RelayOpenLoop(benchmark::State& state) {
  const char* binary = std::getenv("NOLVANE_RELAY_BIN");
  if (binary == nullptr || *binary == '\0') {
    state.SkipWithError("NOLVANE_RELAY_BIN is not set; it names the nolvane-relay binary to start");
    return;
  }
  double run_seconds = 30;
  if (const char* s = std::getenv("NOLVANE_OPEN_LOOP_SECONDS"); s != nullptr && *s != '\0') {
    run_seconds = std::atof(s);
  }
  std::vector<int> cpus = allowed_cpus();
  const int relay_cpu = take_relay_cpu(cpus);
  if (cpus.empty()) {
    state.SkipWithError("no CPU is left for the devices beside the relay's");
    return;
  }
  const int threads = std::min<int>(static_cast<int>(cpus.size()), kOpenThreads);

  std::unique_ptr<PinnedRelay> relay;
  std::vector<live::Device> devices;
  try {
    relay = std::make_unique<PinnedRelay>(binary, relay_cpu);
    devices = seat_rooms(relay->address(), "open", kOpenRooms, kOpenPerRoom);
    // The probe's device sits alone in a room of its own: nobody is told.
    std::vector<live::Device> probe = seat_rooms(relay->address(), "probe", 1, 1);
    devices.push_back(std::move(probe.front()));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }

  Fleet<OpenConnection> fleet(threads);
  auto& connections = fleet.connections;
  const Bytes group = live::text_bytes("load-group");
  for (int i = 0; i <= kOpenDevices; ++i) {
    const std::string payload(kPayloadBytes, static_cast<char>('a' + i % 26));
    const std::string room = i < kOpenDevices ? "open-" + std::to_string(i / kOpenPerRoom) : "probe-0";
    connections.push_back(std::make_unique<OpenConnection>(fleet.io(i), devices[i], room,
                                                           live::application_message(group, 0, payload)));
  }
  fleet.run(relay->host_port(), cpus);
  auto first_failure = [&] { return fleet.first_failure(); };
  auto settled = [&](auto done) { return [&, done] { return first_failure() || done(); }; };

  const std::int64_t total = static_cast<std::int64_t>(run_seconds * kOpenRate);
  std::vector<std::int64_t> round_trips;
  // Set by the devices' threads; outside the loop, so that they outlive it.
  std::atomic<bool> probed{false};
  std::atomic<int> offering{0};
  std::int64_t started = 0;
  std::int64_t answered_at = 0;
  double cpu_used = 0;
  std::string failure;
  for (auto _ : state) {
    if (!wait_until(settled([&] {
                      return std::all_of(connections.begin(), connections.end(),
                                         [](auto& c) { return c->outcomes().ready.load(); });
                    }),
                    60s)) {
      failure = "the devices did not all connect in 60 s";
      break;
    }
    // The catch-up notices after ready go out before anything is timed.
    std::this_thread::sleep_for(200ms);
    OpenConnection* prober = connections.back().get();
    asio::co_spawn(fleet.io(kOpenDevices), prober->probe(kProbes, round_trips), [&](std::exception_ptr e) {
      prober->fail_on(e);
      probed = true;
    });
    if (!wait_until(settled([&] { return probed.load(); }), 30s)) {
      failure = "the probe's sends were not answered in 30 s";
      break;
    }
    const double cpu_before = relay->cpu_seconds();
    started = now_ns() + 100'000'000;
    offering = threads;
    for (int t = 0; t < threads; ++t) {
      std::vector<OpenConnection*> mine;
      for (int i = t; i < kOpenDevices; i += threads) mine.push_back(connections[i].get());
      asio::co_spawn(fleet.io(t), offer(std::move(mine), t, threads, started, total),
                     [&](std::exception_ptr e) {
                       if (e) connections.front()->fail_on(e);
                       --offering;
                     });
    }
    auto answered = [&] {
      std::int64_t n = 0;
      for (int i = 0; i < kOpenDevices; ++i) n += connections[i]->outcomes().answered;
      return offering == 0 && n == total;
    };
    const auto limit = std::chrono::seconds(static_cast<int>(run_seconds) + 60);
    if (!wait_until(settled(answered), limit)) {
      failure = "the sends were not all answered in time";
      break;
    }
    cpu_used = relay->cpu_seconds() - cpu_before;
    answered_at = now_ns();
    // Every member must hear of its room's last place.
    const auto heard = heard_by(connections, kOpenDevices);
    const auto ends = room_ends(heard, kOpenPerRoom);
    auto told = [&] { return all_told(heard, kOpenPerRoom, ends); };
    if (!wait_until(settled(told), 30s)) {
      failure = "members were not told of every entry within 30 s";
      break;
    }
  }
  fleet.stop();
  if (auto f = first_failure()) failure = *f;
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }

  std::vector<std::int64_t> notice_ns;
  std::vector<std::int64_t> answer_ns;
  std::vector<std::int64_t> lag_ns;
  int refused = 0;
  const auto heard = heard_by(connections, kOpenDevices);
  for (int r = 0; r < kOpenRooms; ++r) {
    std::vector<Placed> entries;
    for (int k = 0; k < kOpenPerRoom; ++k) {
      const OpenOutcomes& o = connections[r * kOpenPerRoom + k]->outcomes();
      refused += o.refused;
      for (std::size_t id = 0; id < o.due_ns.size(); ++id) {
        answer_ns.push_back(o.answer_ns[id] - o.due_ns[id]);
        lag_ns.push_back(o.lag_ns[id]);
      }
      for (auto [seq, id] : o.placed) entries.push_back(Placed{seq, o.due_ns[id - 1], k});
    }
    if (!notice_latencies(std::move(entries), &heard[r * kOpenPerRoom], kOpenPerRoom, notice_ns)) {
      state.SkipWithError("a member was never told of an entry");
      return;
    }
  }
  state.SetItemsProcessed(total);
  state.counters["offered_per_second"] = kOpenRate;
  state.counters["seconds"] = run_seconds;
  state.counters["idle_send_round_trip_ms"] = percentile_ms(round_trips, 0.50);
  state.counters["notice_p50_ms"] = percentile_ms(notice_ns, 0.50);
  state.counters["notice_p99_ms"] = percentile_ms(notice_ns, 0.99);
  state.counters["answer_p50_ms"] = percentile_ms(answer_ns, 0.50);
  state.counters["answer_p99_ms"] = percentile_ms(answer_ns, 0.99);
  state.counters["refused"] = refused;
  state.counters["generator_late_p99_ms"] = percentile_ms(lag_ns, 0.99);
  state.counters["relay_cpu_share"] = cpu_used / (static_cast<double>(answered_at - started) / 1e9);
  state.counters["relay_cpu_us_per_entry"] = cpu_used * 1e6 / static_cast<double>(total);
}
BENCHMARK(BM_RelayOpenLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
