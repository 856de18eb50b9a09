// A 1 GiB blob streamed up to a real nolvane-relay and down again over
// loopback, with the relay's resident memory sampled meanwhile: its peak must
// stay within a few MiB of its idle size, because bodies go to and from disk
// in pieces. Needs NOLVANE_RELAY_BIN naming the relay binary.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "core/net/client.h"
#include "core/net/fixtures/live_relay.h"
#include "crypto/hash.h"

namespace {
using namespace nolvane;
using namespace nolvane::core::net;
using namespace std::chrono_literals;

// Has to stay a whole multiple of kPiece: blob_sha256 and upload both loop kBlobBytes / kPiece
// times, here 2^30 / 2^20 = 1024 pieces. With a remainder, the upload would send fewer bytes than
// its content-length promises.
constexpr std::uint64_t kBlobBytes = 1ULL << 30;
constexpr std::size_t kPiece = 1 << 20;
// "A few MiB": more than this over idle means a body was held in memory.
constexpr long kAllowedGrowthKib = 8 * 1024;

// Piece `i` of the blob: the same block with the piece number stamped in,
// so that a misplaced piece changes the hash.
void fill_piece(std::vector<std::uint8_t>& piece, std::uint64_t i) {
  // Eight bytes are written per step, so the piece size must be a multiple of 8 or the last step
  // runs past the end.
  for (std::size_t k = 0; k < piece.size(); k += 8) {
    // The piece number sits in the upper 32 bits and the offset is mixed in by XOR, so two pieces
    // differ in every 8-byte word. At k = 0, piece 1 gives v = 0x100000000, which puts a 1 in byte
    // 4.
    std::uint64_t v = (i << 32) ^ (k * 0x9e3779b97f4a7c15ULL);
    for (int b = 0; b < 8; ++b) piece[k + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
}

// Regenerates the pieces in the order upload sends them, so the expected hash is known without
// ever holding the whole blob here.
std::string blob_sha256() {
  crypto::Sha256Hasher hasher;
  std::vector<std::uint8_t> piece(kPiece);
  for (std::uint64_t i = 0; i < kBlobBytes / kPiece; ++i) {
    fill_piece(piece, i);
    hasher.update(piece);
  }
  return hex_encode(hasher.finish());
}

// A plain TCP connection to the relay's loopback port.
class Socket {
 public:
  explicit Socket(const std::string& address) {
    const auto colon = address.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("connecting to the relay failed");
  }
  ~Socket() { ::close(fd_); }
  void send(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      // MSG_NOSIGNAL turns a connection closed by the relay into an error return; otherwise
      // SIGPIPE would end the whole benchmark process. The kernel may accept only part of the
      // data, hence the loop.
      const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("sending to the relay failed");
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  void send(const std::string& text) { send(text.data(), text.size()); }
  // Returns 0 when the relay has closed its side; both callers treat that as an early end.
  std::size_t receive(void* into, std::size_t size) {
    const ssize_t n = ::recv(fd_, into, size, 0);
    if (n < 0) throw std::runtime_error("reading from the relay failed");
    return static_cast<std::size_t>(n);
  }
  // The answer's head; whatever body bytes came with it stay in `rest`.
  std::string head(std::string& rest) {
    std::string got;
    char buf[4096];
    for (;;) {
      // Searches everything received so far, so a blank line split across two reads is still
      // found.
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        rest = got.substr(end + 4);
        return got.substr(0, end);
      }
      const std::size_t n = receive(buf, sizeof buf);
      if (n == 0) throw std::runtime_error("the relay closed before answering");
      got.append(buf, n);
    }
  }

 private:
  int fd_ = -1;
};

// Fails in two separate ways, both thrown with the operation's name: the request got no answer, or
// the answer was not an ok.
json::Value ok_of(RelayClient& client, std::string_view op, json::Value body) {
  auto answer = client.request(op, std::move(body));
  if (!answer) throw std::runtime_error(std::string(op) + ": " + answer.error().to_string());
  auto ok = answer->ok_payload();
  if (!ok) throw std::runtime_error(std::string(op) + ": " + ok.error().to_string());
  return *ok;
}

std::string text_of(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  if (m == nullptr || !m->if_string()) throw std::runtime_error("no " + std::string(key) + " in an answer");
  return *m->if_string();
}

void upload(const std::string& host, const std::string& path, const std::string& token) {
  Socket s(host);
  s.send("PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nnolvane-protocol: 1\r\nauthorization: Bearer " +
         token + "\r\ncontent-length: " + std::to_string(kBlobBytes) + "\r\n\r\n");
  std::vector<std::uint8_t> piece(kPiece);
  for (std::uint64_t i = 0; i < kBlobBytes / kPiece; ++i) {
    fill_piece(piece, i);
    s.send(piece.data(), piece.size());
  }
  // The answer is read only once the whole body is written; body bytes after the head are not
  // needed here.
  std::string rest;
  const std::string head = s.head(rest);
  if (!head.starts_with("HTTP/1.1 200")) throw std::runtime_error("the upload was answered " + head);
}

std::string download(const std::string& host, const std::string& path, const std::string& token) {
  Socket s(host);
  s.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nnolvane-protocol: 1\r\nauthorization: Bearer " +
         token + "\r\n\r\n");
  std::string rest;
  const std::string head = s.head(rest);
  if (!head.starts_with("HTTP/1.1 200")) throw std::runtime_error("the download was answered " + head);
  crypto::Sha256Hasher hasher;
  // The first body bytes often arrive together with the head. They must be hashed and counted
  // before the loop, or the hash would lack the blob's beginning.
  hasher.update(BytesView(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
  std::uint64_t got = rest.size();
  std::vector<std::uint8_t> piece(kPiece);
  // Stops by count, not by waiting for the relay to close, so a connection kept open does not
  // stall the benchmark.
  while (got < kBlobBytes) {
    const std::size_t n = s.receive(piece.data(), std::min<std::uint64_t>(piece.size(), kBlobBytes - got));
    if (n == 0) throw std::runtime_error("the download ended early");
    hasher.update(BytesView(piece.data(), n));
    got += n;
  }
  return hex_encode(hasher.finish());
}

void BM_RelayBlobStreamsUpAndDownInLittleMemory(benchmark::State& state) {
  const char* binary = std::getenv("NOLVANE_RELAY_BIN");
  if (binary == nullptr || *binary == '\0') {
    state.SkipWithError("NOLVANE_RELAY_BIN is not set; it names the nolvane-relay binary to start");
    return;
  }
  // Hashed before the relay starts and outside the timed loop. The timed part still includes
  // generating the pieces and hashing the download.
  const std::string sha = blob_sha256();
  long idle = 0, peak = 0;
  try {
    live::RelayProcess relay(binary);
    const std::string& server = relay.address();
    if (server.empty()) throw std::runtime_error("the relay did not print its address");
    const std::string host = server.substr(std::string("http://").size());
    auto person = live::sign_up(server, "blob@example.org", "blob.100");
    auto device = live::publish_device(server, person, "bench-100000");
    auto client = RelayClient::create(
        std::make_unique<live::DeviceStore>(live::Device{device.identity, device.key.copy()}), server);
    if (!client) throw std::runtime_error(client.error().to_string());
    if (auto up = client->connect(); !up) throw std::runtime_error(up.error().to_string());
    // Lets sign-up and connection work settle, so that their memory counts as idle and not as
    // growth.
    std::this_thread::sleep_for(200ms);
    idle = relay.rss_kib();
    for (auto _ : state) {
      std::atomic<bool> done{false};
      // Starting at idle keeps the reported growth from going below zero.
      std::atomic<long> highest{idle};
      std::thread sampler([&] {
        while (!done) {
          // Only this thread writes `highest`, so a separate load and store are enough. A spike
          // shorter than the 10 ms pause can be missed.
          highest = std::max(highest.load(), relay.rss_kib());
          std::this_thread::sleep_for(10ms);
        }
      });
      std::string got;
      try {
        json::Value start;
        start.set("kind", "transfer");
        start.set("size", kBlobBytes);
        start.set("sha256", sha);
        const json::Value started = ok_of(*client, "blobStart", std::move(start));
        const std::string path = "/blobs/" + person.person + "/" + text_of(started, "id");
        upload(host, path, text_of(started, "token"));
        json::Value get;
        get.set("blob", text_of(started, "id"));
        got = download(host, path, text_of(ok_of(*client, "blobGet", std::move(get)), "token"));
      } catch (...) {
        done = true;
        sampler.join();
        throw;
      }
      done = true;
      sampler.join();
      // Read after the join, so the last sample is included.
      peak = std::max(peak, highest.load());
      if (got != sha) throw std::runtime_error("the downloaded blob differs from the uploaded one");
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // Each iteration moves the blob twice, up and down: 2 GiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * kBlobBytes * state.iterations()));
  state.counters["idle_rss_kib"] = static_cast<double>(idle);
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
  state.counters["growth_kib"] = static_cast<double>(peak - idle);
  // The limit is 8192 KiB: from an idle 20000, a peak of 28192 passes and 28193 fails.
  if (peak - idle > kAllowedGrowthKib) state.SkipWithError("the relay held a blob's body in memory");
}
// Wall time is used because much of the work happens in the relay's process, which this thread's
// CPU time would not show.
BENCHMARK(BM_RelayBlobStreamsUpAndDownInLittleMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
