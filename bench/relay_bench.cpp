// Relay request throughput in-process: the request decoder, placing
// application messages in a room, and reading a full page.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace
