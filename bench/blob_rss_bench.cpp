// A client's memory while it seals a file, uploads it as a blob to a real
// nolvane-relay, downloads it again and opens it, at 16 MiB and at 256 MiB.
// Every step streams through fixed buffers, so the client's peak resident
// memory (VmHWM) must rise by the same few MiB at both sizes; a step that
// held a body would grow with the file. Needs NOLVANE_RELAY_BIN naming the
// relay binary. Each size runs in a process of its own, which measures its
// first round trip (setting up libcurl and the cipher included) and then a
// second one after resetting the peak (/proc/self/clear_refs).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/memory.h"
#include "core/files/sealed.h"
#include "core/files/streams.h"
#include "core/net/client.h"
#include "core/net/fixtures/live_relay.h"
#include "core/net/transfers.h"
#include "crypto/hash.h"

namespace {

using nolvane::bench::reset_peak;
using nolvane::bench::status_kib;
using namespace nolvane;
using namespace nolvane::core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kPiece = 1 << 20;
// "A few MiB": more than this over the start means a body was held in memory.
constexpr long kAllowedGrowthKib = 8 * 1024;

// Piece `i` of the plain file: a block with the piece number stamped in, so
// that a misplaced piece changes the hash.
void fill_piece(std::vector<std::uint8_t>& piece, std::uint64_t i) {
  for (std::size_t k = 0; k < piece.size(); k += 8) {
    const std::uint64_t v = (i << 32) ^ (k * 0x9e3779b97f4a7c15ULL);
    for (int b = 0; b < 8; ++b) piece[k + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
}

// Writes the plain file and gives its SHA-256.
Bytes write_plain(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  crypto::Sha256Hasher hasher;
  std::vector<std::uint8_t> piece(kPiece);
  for (std::uint64_t i = 0; i < size / kPiece; ++i) {
    fill_piece(piece, i);
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    hasher.update(piece);
  }
  if (!out.flush()) throw std::runtime_error("writing the plain file failed");
  return hasher.finish();
}

Bytes hash_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  crypto::Sha256Hasher hasher;
  std::vector<std::uint8_t> piece(kPiece);
  while (in) {
    in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    hasher.update(BytesView(piece.data(), static_cast<std::size_t>(in.gcount())));
  }
  return hasher.finish();
}

template <typename T>
T must(expected<T, std::string> value, std::string_view step) {
  if (!value) throw std::runtime_error(std::string(step) + ": " + value.error());
  return std::move(*value);
}

// The four steps a client takes for one blob, each streaming from file to file.
void seal_upload_download_open(net::RelayClient& client, const fs::path& dir) {
  auto plain = must(files::FileSource::open(dir / "plain"), "opening the plain file");
  auto sealed_out = must(files::FileSink::create(dir / "sealed"), "making the sealed file");
  auto sealed = files::seal_file(plain, sealed_out);
  if (!sealed) throw std::runtime_error("sealing: " + sealed.error().to_string());
  if (auto closed = sealed_out.close(); !closed) throw std::runtime_error("closing: " + closed.error());

  auto started = net::start_blob_upload(client, "transfer", sealed->digest, sealed->sealed_size);
  if (!started) throw std::runtime_error("blobStart: " + started.error().to_string());
  if (auto up =
          net::http_upload(client, started->address, started->token, dir / "sealed", sealed->sealed_size);
      !up) {
    throw std::runtime_error("uploading: " + up.error().to_string());
  }
  auto granted = net::get_blob(client, started->id);
  if (!granted) throw std::runtime_error("blobGet: " + granted.error().to_string());
  if (auto down =
          net::http_download(client, granted->address, granted->token, dir / "down", sealed->sealed_size);
      !down) {
    throw std::runtime_error("downloading: " + down.error().to_string());
  }

  auto in = must(files::FileSource::open(dir / "down"), "opening the download");
  auto out = must(files::FileSink::create(dir / "opened"), "making the opened file");
  if (auto opened = files::open_sealed_file(in, out, sealed->key.view(), sealed->digest, sealed->size);
      !opened) {
    throw std::runtime_error("opening: " + opened.error().to_string());
  }
  if (auto closed = out.close(); !closed) throw std::runtime_error("closing: " + closed.error());
}

// What one size's child process measured, in KiB.
struct Figures {
  long start = 0;        // resident before the first round trip
  long first_peak = 0;   // the peak of the first round trip, setting up included
  long again_start = 0;  // resident before a second round trip
  long again_peak = 0;
  char error[512] = {};
};

// Runs in a fresh process, so that one size's allocations never serve the
// other's: a relay, a connected client, the plain file, then two measured
// round trips.
Figures measure(const std::string& binary, std::uint64_t size, const fs::path& dir) {
  Figures f;
  net::live::RelayProcess relay(binary);
  const std::string& server = relay.address();
  if (server.empty()) throw std::runtime_error("the relay did not print its address");
  auto person = net::live::sign_up(server, "rss@example.org", "rss.100");
  auto device = net::live::publish_device(server, person, "bench-100000");
  auto client = net::RelayClient::create(
      std::make_unique<net::live::DeviceStore>(net::live::Device{device.identity, device.key.copy()}),
      server);
  if (!client) throw std::runtime_error(client.error().to_string());
  if (auto up = client->connect(); !up) throw std::runtime_error(up.error().to_string());
  const Bytes plain_hash = write_plain(dir / "plain", size);
  std::this_thread::sleep_for(100ms);
  for (long* start : {&f.start, &f.again_start}) {
    for (const char* name : {"sealed", "down", "opened"}) fs::remove(dir / name);
    if (!reset_peak()) throw std::runtime_error("/proc/self/clear_refs refused to reset the peak");
    *start = status_kib("VmRSS");
    seal_upload_download_open(*client, dir);
    (start == &f.start ? f.first_peak : f.again_peak) = status_kib("VmHWM");
    if (hash_of(dir / "opened") != plain_hash) throw std::runtime_error("the opened file differs");
  }
  return f;
}

void BM_ClientBlobRoundTripPeakMemory(benchmark::State& state) {
  const char* binary = std::getenv("NOLVANE_RELAY_BIN");
  if (binary == nullptr || *binary == '\0') {
    state.SkipWithError("NOLVANE_RELAY_BIN is not set; it names the nolvane-relay binary to start");
    return;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  std::string folder = (fs::temp_directory_path() / "nolvane-blob-rss-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = folder;
  Figures f;
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      Figures got;
      try {
        got = measure(binary, size, dir);
      } catch (const std::exception& e) {
        std::snprintf(got.error, sizeof got.error, "%s", e.what());
      }
      [[maybe_unused]] const ssize_t written = ::write(out[1], &got, sizeof got);
      ::_exit(0);
    }
    ::close(out[1]);
    std::size_t read_bytes = 0;
    auto* into = reinterpret_cast<char*>(&f);
    while (read_bytes < sizeof f) {
      const ssize_t n = ::read(out[0], into + read_bytes, sizeof f - read_bytes);
      if (n <= 0) break;
      read_bytes += static_cast<std::size_t>(n);
    }
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    if (read_bytes != sizeof f) std::snprintf(f.error, sizeof f.error, "the measuring process ended early");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (f.error[0] != '\0') {
    state.SkipWithError(f.error);
    return;
  }
  state.counters["start_rss_kib"] = static_cast<double>(f.start);
  state.counters["peak_rss_kib"] = static_cast<double>(f.first_peak);
  state.counters["growth_kib"] = static_cast<double>(f.first_peak - f.start);
  state.counters["again_growth_kib"] = static_cast<double>(f.again_peak - f.again_start);
  if (f.first_peak - f.start > kAllowedGrowthKib || f.again_peak - f.again_start > kAllowedGrowthKib) {
    state.SkipWithError("the client held a blob's body in memory");
  }
}
BENCHMARK(BM_ClientBlobRoundTripPeakMemory)
    ->Arg(16)
    ->Arg(256)
    ->ArgName("MiB")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
