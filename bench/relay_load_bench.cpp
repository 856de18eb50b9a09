// Load on a real nolvane-relay over loopback: entries accepted and delivered
// with 100 connected devices in 10 rooms, and the relay's memory per idle
// connection. Needs NOLVANE_RELAY_BIN naming the relay binary.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "core/net/client.h"
#include "core/net/fixtures/live_relay.h"

extern char** environ;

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

}  // namespace
