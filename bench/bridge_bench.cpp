// Round trips of page commands through the test host's WebSocket bridge, in
// process, on a fresh profile: suggest_digits (answered in place on the
// host's network thread) and rooms (through the dispatcher's workers, on the
// empty store). p50 and p99 are reported as counters; the target for
// suggest_digits is a p50 of at most 5 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/store_key.h"
#include "platform/secret_store.h"
#include "tests/host/test_host.h"

namespace {

using namespace nolvane;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nolvane-bridge-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A host on a fresh data folder with its bridge opened and the token sent.
class OpenBridge {
 public:
  OpenBridge() {
    host::HostOptions options;
    options.data_folder = dir_.path() / "data";
    options.keys = &keys_;
    options.start_update_task = false;
    auto started = host::TestHost::start(options);
    if (!started) throw std::runtime_error("the test host did not start: " + started.error());
    host_ = std::move(*started);

    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), host_->port()));
    // A silent host ends the benchmark rather than hanging it.
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.emplace(std::move(socket));
    const std::string origin = "http://127.0.0.1:" + std::to_string(host_->port());
    ws_->set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    ws_->handshake("127.0.0.1", "/bridge");
    // Small frames go out at once rather than waiting on Nagle's delayed ACK.
    ws_->next_layer().set_option(tcp::no_delay(true));
    ws_->text(true);
    send(R"({"token":")" + host_->token() + R"("})");
  }

  // Sends one command frame and returns its answer frame; events met on the
  // way are skipped.
  std::string call(long id, const std::string& cmd) {
    send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":{}})");
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    for (;;) {
      buffer_.clear();
      ws_->read(buffer_);
      std::string frame = beast::buffers_to_string(buffer_.data());
      if (frame.starts_with(prefix)) return frame;
    }
  }

 private:
  void send(const std::string& text) { ws_->write(net::buffer(text)); }

  TempDir dir_;
  platform::MemorySecretStore secrets_;
  app::CredentialStoreKey keys_{secrets_};
  std::unique_ptr<host::TestHost> host_;
  net::io_context io_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer buffer_;
};

double percentile_ms(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  const auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  return samples[at];
}

void round_trips(benchmark::State& state, const std::string& cmd) {
  std::unique_ptr<OpenBridge> bridge;
  try {
    bridge = std::make_unique<OpenBridge>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // The first answer says whether the command exists; a refusal is reported
  // instead of timing how fast the dispatcher says no.
  const std::string first = bridge->call(0, cmd);
  if (!first.starts_with(R"({"id":0,"ok":)")) {
    state.SkipWithError((cmd + " answered " + first).c_str());
    return;
  }
  std::vector<double> samples;
  long id = 1;
  try {
    for (auto _ : state) {
      const auto started = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(bridge->call(id++, cmd));
      samples.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["p50_ms"] = percentile_ms(samples, 0.5);
  state.counters["p99_ms"] = percentile_ms(samples, 0.99);
}

void BM_BridgeSuggestDigits(benchmark::State& state) { round_trips(state, "suggest_digits"); }
BENCHMARK(BM_BridgeSuggestDigits)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BridgeRoomsEmptyStore(benchmark::State& state) { round_trips(state, "rooms"); }
BENCHMARK(BM_BridgeRoomsEmptyStore)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
