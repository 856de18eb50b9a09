// Cleaning a 20 MiB JPEG and a 20 MiB PNG, each carrying camera, place and
// text metadata and an orientation, against an anchor measured in the same
// run: one memcpy of the same bytes into a fresh buffer plus their CRC-32
// (zlib). The cleaner copies each kept byte once and looks at every byte of
// the JPEG scan for markers, so it should stay within 3x of the anchor.
//
// Memory: every allocation of the binary is counted; the counter
// alloc_peak_per_input is the most held at once during one cleaning,
// beyond what was held before it, divided by the input size (target: at
// most 2). On a shared machine compare medians of interleaved runs:
//   scripts/bench picture_bench -- --benchmark_repetitions=8
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>

#include "core/files/picture_clean.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now =
      g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace nolvane::core::files {
namespace {

constexpr std::size_t kPictureSize = 20 * 1024 * 1024;

void put_be16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_be32(Bytes& out, std::size_t v) {
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void put(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// EXIF as a phone writes it, little-endian: make, model, orientation 6, and
// a block of further tags standing in for place and time.
Bytes camera_tiff() {
  Bytes t = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 3, 0};
  const auto entry = [&t](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    for (std::uint32_t v : {std::uint32_t{tag}, std::uint32_t{type}}) {
      t.push_back(static_cast<std::uint8_t>(v));
      t.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    for (std::uint32_t v : {count, value}) {
      for (int k = 0; k < 4; ++k) t.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }
  };
  entry(0x010F, 2, 4, 0x004D4F43);  // "COM"
  entry(0x0112, 3, 1, 6);
  entry(0x8825, 4, 1, 0);
  t.insert(t.end(), {0, 0, 0, 0});
  t.resize(t.size() + 400, 0x47);  // GPS and maker notes
  return t;
}

// Incompressible bytes, as compressed picture data is.
Bytes noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes make_jpeg() {
  Bytes j = {0xFF, 0xD8};
  const auto segment = [&j](std::uint8_t code, BytesView payload) {
    j.push_back(0xFF);
    j.push_back(code);
    put_be16(j, payload.size() + 2);
    j.insert(j.end(), payload.begin(), payload.end());
  };
  segment(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  Bytes exif = {'E', 'x', 'i', 'f', 0, 0};
  const Bytes tiff = camera_tiff();
  exif.insert(exif.end(), tiff.begin(), tiff.end());
  segment(0xE1, exif);
  segment(0xFE, Bytes(200, 'c'));
  segment(0xDB, Bytes(65, 1));
  segment(0xC0, Bytes{8, 0x10, 0, 0x10, 0, 1, 1, 0x11, 0});
  segment(0xC4, Bytes(200, 2));
  segment(0xDA, Bytes{1, 1, 0, 0, 63, 0});
  // Entropy-coded data: every 0xFF stuffed with 0x00, a restart marker every 4 KiB.
  const Bytes data = noise(kPictureSize, 1);
  int restart = 0;
  for (std::size_t k = 0; k < data.size() && j.size() < kPictureSize - 2; ++k) {
    j.push_back(data[k]);
    if (data[k] == 0xFF) j.push_back(0x00);
    if (k % 4096 == 4095) {
      j.push_back(0xFF);
      j.push_back(static_cast<std::uint8_t>(0xD0 + (restart++ & 7)));
    }
  }
  j.push_back(0xFF);
  j.push_back(0xD9);
  return j;
}

Bytes make_png() {
  Bytes p = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const auto chunk = [&p](std::string_view type, BytesView data) {
    put_be32(p, data.size());
    const std::size_t typed = p.size();
    put(p, type);
    p.insert(p.end(), data.begin(), data.end());
    put_be32(p, crc32(0, p.data() + typed, static_cast<uInt>(4 + data.size())));
  };
  chunk("IHDR", Bytes{0, 0, 0x10, 0, 0, 0, 0x05, 0, 8, 2, 0, 0, 0});
  chunk("tEXt", Bytes(300, 't'));
  chunk("tIME", Bytes{0x07, 0xEA, 5, 4, 12, 34, 56});
  chunk("eXIf", camera_tiff());
  const Bytes data = noise(kPictureSize, 2);
  constexpr std::size_t kIdat = 65536;
  for (std::size_t at = 0; p.size() + kIdat + 24 <= kPictureSize; at += kIdat) {
    chunk("IDAT", BytesView(data).subspan(at, kIdat));
  }
  chunk("IEND", {});
  return p;
}

const Bytes& jpeg() {
  static const Bytes bytes = make_jpeg();
  return bytes;
}

const Bytes& png() {
  static const Bytes bytes = make_png();
  return bytes;
}

// The most held at once during one cleaning, beyond what was held before.
double alloc_peak_per_input(const Bytes& input) {
  const std::size_t before = g_live.load();
  g_peak.store(before);
  {
    auto cleaned = clean_picture(input);
    if (!cleaned) throw std::runtime_error(cleaned.error().to_string());
  }
  return static_cast<double>(g_peak.load() - before) / static_cast<double>(input.size());
}

void run_clean(benchmark::State& state, const Bytes& input) {
  for (auto _ : state) {
    auto cleaned = clean_picture(input);
    if (!cleaned || cleaned->dropped.empty()) {
      state.SkipWithError("cleaning failed");
      return;
    }
    benchmark::DoNotOptimize(cleaned->bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["alloc_peak_per_input"] = alloc_peak_per_input(input);
}

void BM_CleanJpeg20MiB(benchmark::State& state) { run_clean(state, jpeg()); }
void BM_CleanPng20MiB(benchmark::State& state) { run_clean(state, png()); }

// One memcpy pass into a fresh buffer, as the cleaner's output is fresh,
// plus the CRC-32 of the same bytes.
void run_anchor(benchmark::State& state, const Bytes& input) {
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[input.size()]);
    std::memcpy(out.get(), input.data(), input.size());
    benchmark::DoNotOptimize(out.get());
    uLong crc = crc32(0, input.data(), static_cast<uInt>(input.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_AnchorMemcpyCrcJpeg20MiB(benchmark::State& state) { run_anchor(state, jpeg()); }
void BM_AnchorMemcpyCrcPng20MiB(benchmark::State& state) { run_anchor(state, png()); }

BENCHMARK(BM_CleanJpeg20MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorMemcpyCrcJpeg20MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanPng20MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorMemcpyCrcPng20MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nolvane::core::files
