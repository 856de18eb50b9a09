// Sealing and opening files, memory to memory and file to file on tmpfs,
// against an anchor measured in the same run: AES-256-GCM over 64 KiB
// pieces on one cipher context plus SHA-256 of the output, through the same
// OpenSSL calls the sealed format makes. The format hashes every sealed
// byte, so plain AES-256-GCM is shown too but is no anchor. Target: sealing
// and opening at 80% or more of the anchor of the same shape. On a shared
// machine compare medians of interleaved runs:
//   scripts/bench sealed_bench -- --benchmark_repetitions=8
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/files/sealed.h"
#include "core/files/streams.h"

namespace nolvane::core::files {
namespace {

// Pushes the same 16 MiB through bare OpenSSL calls and through the sealed format, in memory and
// between files, and reports the throughput of each. The inputs are function-local statics built
// on first use; the benchmarks reach them before their loops, so building them is not timed. The
// opening cases all read what seal_file_with_key produced in sealed_bytes, under the one key from
// bench_key. Every rate counts plaintext bytes, so sealing and opening can be compared directly.
constexpr std::size_t kFileSize = 16 * 1024 * 1024;

const Bytes& plain_bytes() {
  static const Bytes bytes = [] {
    Bytes b(kFileSize);
    // A cheap repeatable pattern: i * 31 repeats every 256 bytes, and the shifted term adds one
    // more every 8 KiB. Byte 1 is 31, and byte 8,192 is 1 where byte 0 is 0.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
    return b;
  }();
  return bytes;
}

// Shared by sealing and opening; the opening cases would fail if the two sides used different
// keys.
const Bytes& bench_key() {
  static const Bytes key(kFileKeySize, 0x42);
  return key;
}

// A sealed file together with the digest that sealing returned, which the format's opening calls
// take as an argument.
struct Sealed {
  Bytes bytes;
  Bytes digest;
};

// Sealed once and then reused by the in-memory and file cases. A failure throws, since no opening
// case could run without it.
const Sealed& sealed_bytes() {
  static const Sealed sealed = [] {
    Sealed s;
    MemorySource in(plain_bytes());
    MemorySink out(s.bytes);
    auto info = seal_file_with_key(in, out, bench_key());
    if (!info) throw std::runtime_error(info.error().to_string());
    s.digest = info->digest;
    return s;
  }();
  return sealed;
}

// tmpfs, so the file cases measure the format and the system calls, not a disk.
std::filesystem::path shm_path(const char* name) {
  return std::filesystem::path("/dev/shm") / (std::string("nolvane-bench-") + name);
}

// Prepares an input file before the timed loop. Closing is checked as well as writing, so an error
// reported only at close does not pass unnoticed.
void write_whole(const std::filesystem::path& path, BytesView bytes) {
  auto sink = FileSink::create(path);
  if (!sink || !sink->write(bytes) || !sink->close()) throw std::runtime_error("writing a bench file failed");
}

// ---- the anchor: the format's OpenSSL calls without the format ----

class AnchorCipher {
 public:
  // The key is set up once here and the nonce left out, so each piece later supplies only its
  // nonce and the key schedule is not paid for again. The direction is fixed for the object's
  // life: seal needs true, open needs false.
  explicit AnchorCipher(bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), md_(EVP_MD_CTX_new()) {
    const int ok = encrypt
                       ? EVP_EncryptInit_ex2(ctx_, EVP_aes_256_gcm(), bench_key().data(), nullptr, nullptr)
                       : EVP_DecryptInit_ex2(ctx_, EVP_aes_256_gcm(), bench_key().data(), nullptr, nullptr);
    if (ok != 1) throw std::runtime_error("cipher");
  }
  // The object owns both contexts and frees them here.
  ~AnchorCipher() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_MD_CTX_free(md_);
  }
  // Call before the first piece of a file and finish_digest after the last; the pieces in between
  // add to one running hash. Reusing the context avoids an allocation per file.
  void start_digest() { EVP_DigestInit_ex2(md_, EVP_sha256(), nullptr); }
  void finish_digest() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_, digest.data(), &n);
    // Keeps the digest from being dropped as unused, since nothing compares it.
    benchmark::DoNotOptimize(digest);
  }

  // Seals `n` bytes into `out` (n + 16 bytes); hashes the result when asked.
  void seal(std::uint64_t index, const std::uint8_t* in, std::size_t n, std::uint8_t* out, bool hash) {
    // The piece index goes big-endian into the first 8 bytes and the last 4 stay zero. Index 258
    // gives 1 in byte 6 and 2 in byte 7.
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i)
      nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
    int len = 0;
    int fin = 0;
    // Null for cipher and key keeps those set in the constructor and changes only the nonce.
    EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr);
    EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx_, out + len, &fin);
    // The tag exists only after the final call. It goes right behind the ciphertext, so out must
    // have room for n + 16 bytes.
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, out + n);
    // Runs after the tag is in place, because the hash covers ciphertext and tag together.
    if (hash) EVP_DigestUpdate(md_, out, n + 16);
  }

  // Opens a sealed piece of `n` bytes (tag included) into `out`; hashes the input when asked.
  bool open(std::uint64_t index, const std::uint8_t* in, std::size_t n, std::uint8_t* out, bool hash) {
    // Hashes the sealed input, tag included, so the digest covers the same bytes as on the sealing
    // side.
    if (hash) EVP_DigestUpdate(md_, in, n);
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i)
      nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
    int len = 0;
    int fin = 0;
    EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr);
    // Only n - 16 bytes are ciphertext, so n must be at least 16; a piece of 65,552 bytes opens to
    // 65,536.
    EVP_DecryptUpdate(ctx_, out, &len, in, static_cast<int>(n - 16));
    // The expected tag must be set before the final call, which does the comparison. The cast is
    // there because the control call takes a non-const pointer.
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(in + n - 16));
    // False means the tag did not match. By then the plaintext has already been written to out.
    return EVP_DecryptFinal_ex(ctx_, out + len, &fin) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  EVP_MD_CTX* md_;
};

// state.range(0): 1 with SHA-256 (the anchor), 0 plain AES-256-GCM.
void BM_AnchorSealMemory(benchmark::State& state) {
  const bool hash = state.range(0) != 0;
  const Bytes& plain = plain_bytes();
  AnchorCipher cipher(true);
  // One output buffer is overwritten by every piece, so the case measures cipher and hash work
  // without growing a 16 MiB result.
  Bytes out(kSealedPieceSize);
  for (auto _ : state) {
    cipher.start_digest();
    // The file size is a multiple of the 64 KiB piece, so every piece is full: 256 of them, with
    // indexes 0 to 255.
    for (std::size_t pos = 0, i = 0; pos < plain.size(); pos += kPieceSize, ++i) {
      cipher.seal(i, plain.data() + pos, kPieceSize, out.data(), hash);
      benchmark::DoNotOptimize(out.data());
    }
    cipher.finish_digest();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.SetLabel(hash ? "anchor: AES-256-GCM + SHA-256" : "plain AES-256-GCM");
}
// Arg(1) runs with the hash and Arg(0) without it. The digest is started and finished in both,
// over no data in the second.
BENCHMARK(BM_AnchorSealMemory)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_AnchorOpenMemory(benchmark::State& state) {
  const bool hash = state.range(0) != 0;
  const Bytes& sealed = sealed_bytes().bytes;
  AnchorCipher cipher(false);
  Bytes out(kPieceSize);
  for (auto _ : state) {
    cipher.start_digest();
    // Steps by the sealed piece size, so each step takes in one ciphertext with its tag.
    for (std::size_t pos = 0, i = 0; pos < sealed.size(); pos += kSealedPieceSize, ++i) {
      // Nonce last marks differ from the format's here; only the work matters.
      benchmark::DoNotOptimize(cipher.open(i, sealed.data() + pos, kSealedPieceSize, out.data(), hash));
    }
    cipher.finish_digest();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.SetLabel(hash ? "anchor: AES-256-GCM + SHA-256" : "plain AES-256-GCM");
}
BENCHMARK(BM_AnchorOpenMemory)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// File to file: 64 KiB reads and writes around the same calls.
void BM_AnchorSealFile(benchmark::State& state) {
  const auto in_path = shm_path("anchor-plain");
  const auto out_path = shm_path("anchor-sealed");
  write_whole(in_path, plain_bytes());
  AnchorCipher cipher(true);
  Bytes in(kPieceSize);
  Bytes out(kSealedPieceSize);
  for (auto _ : state) {
    // Opening, truncating and closing the files are inside the timed loop, as they are in the
    // format's own file cases.
    const int rfd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int wfd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cipher.start_digest();
    std::uint64_t i = 0;
    for (;;) {
      const ssize_t n = ::read(rfd, in.data(), in.size());
      // Zero is the end of the file and a negative count an error; both end the loop.
      if (n <= 0) break;
      cipher.seal(i++, in.data(), static_cast<std::size_t>(n), out.data(), true);
      // Writes what was read plus the 16-byte tag.
      if (::write(wfd, out.data(), static_cast<std::size_t>(n) + 16) < 0) state.SkipWithError("write");
    }
    cipher.finish_digest();
    ::close(rfd);
    ::close(wfd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
}
BENCHMARK(BM_AnchorSealFile)->Unit(benchmark::kMillisecond);

void BM_AnchorOpenFile(benchmark::State& state) {
  const auto in_path = shm_path("anchor-sealed-in");
  const auto out_path = shm_path("anchor-plain-out");
  // The input is the format's own output, so this case and BM_OpenFile read identical bytes.
  write_whole(in_path, sealed_bytes().bytes);
  AnchorCipher cipher(false);
  Bytes in(kSealedPieceSize);
  Bytes out(kPieceSize);
  for (auto _ : state) {
    const int rfd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int wfd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cipher.start_digest();
    std::uint64_t i = 0;
    for (;;) {
      const ssize_t n = ::read(rfd, in.data(), in.size());
      // A piece needs more than its 16-byte tag to hold data, so this ends the loop at the end of
      // the file and also keeps n - 16 from reaching zero or below.
      if (n <= 16) break;
      benchmark::DoNotOptimize(cipher.open(i++, in.data(), static_cast<std::size_t>(n), out.data(), true));
      if (::write(wfd, out.data(), static_cast<std::size_t>(n) - 16) < 0) state.SkipWithError("write");
    }
    cipher.finish_digest();
    ::close(rfd);
    ::close(wfd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
}
BENCHMARK(BM_AnchorOpenFile)->Unit(benchmark::kMillisecond);

// ---- the sealed format ----

void BM_SealMemory(benchmark::State& state) {
  const Bytes& plain = plain_bytes();
  Bytes out;
  // Reserved once, and clear() keeps the capacity, so the rounds do not pay for growing the
  // buffer.
  out.reserve(sealed_length(kFileSize));
  for (auto _ : state) {
    out.clear();
    // Source and sink are made anew each round, so reading starts at the beginning of the
    // plaintext.
    MemorySource in(plain);
    MemorySink sink(out);
    auto info = seal_file_with_key(in, sink, bench_key());
    if (!info) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.SetLabel("seal_file");
}
BENCHMARK(BM_SealMemory)->Unit(benchmark::kMillisecond);

void BM_SealWriterMemory(benchmark::State& state) {
  const Bytes& plain = plain_bytes();
  Bytes out;
  out.reserve(sealed_length(kFileSize));
  for (auto _ : state) {
    out.clear();
    auto writer = SealedWriter::with_key(std::make_unique<MemorySink>(out), bench_key());
    // Writes of 10,000 bytes: pieces cross write boundaries.
    for (std::size_t pos = 0; pos < plain.size(); pos += 10'000) {
      // 16,777,216 bytes make 1,677 full writes and a last one of 7,216; the minimum keeps that
      // last view inside the buffer.
      if (!writer->write(BytesView(plain).subspan(pos, std::min<std::size_t>(10'000, plain.size() - pos)))) {
        state.SkipWithError("write failed");
      }
    }
    // Finishing consumes the writer, hence the move, and is timed as part of sealing.
    if (!std::move(*writer).finish()) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.SetLabel("SealedWriter, 10,000-byte writes");
}
BENCHMARK(BM_SealWriterMemory)->Unit(benchmark::kMillisecond);

void BM_OpenMemory(benchmark::State& state) {
  const Sealed& sealed = sealed_bytes();
  Bytes out;
  out.reserve(kFileSize);
  for (auto _ : state) {
    out.clear();
    MemorySource in(sealed.bytes);
    MemorySink sink(out);
    // Takes the digest and the plaintext length besides the key, so the whole opening call is
    // measured, not decryption alone.
    if (!open_sealed_file(in, sink, bench_key(), sealed.digest, kFileSize))
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.SetLabel("open_sealed_file");
}
BENCHMARK(BM_OpenMemory)->Unit(benchmark::kMillisecond);

void BM_ReaderMemory(benchmark::State& state) {
  const Sealed& sealed = sealed_bytes();
  Bytes buffer(kPieceSize);
  for (auto _ : state) {
    // A new reader each round, because the loop below reads the previous one to its end.
    auto reader = SealedReader::open(std::make_unique<MemorySource>(sealed.bytes), bench_key(), sealed.digest,
                                     kFileSize);
    for (;;) {
      auto n = reader->read(buffer);
      if (!n) state.SkipWithError("read failed");
      // A read of 0 bytes marks the end; an error leaves the loop too, after the benchmark has
      // been marked as failed.
      if (!n || *n == 0) break;
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.SetLabel("SealedReader, 64 KiB reads");
}
BENCHMARK(BM_ReaderMemory)->Unit(benchmark::kMillisecond);

void BM_SealFile(benchmark::State& state) {
  const auto in_path = shm_path("plain");
  const auto out_path = shm_path("sealed");
  write_whole(in_path, plain_bytes());
  for (auto _ : state) {
    auto in = FileSource::open(in_path);
    auto out = FileSink::create(out_path);
    if (!in || !out) state.SkipWithError("open failed");
    auto info = seal_file_with_key(*in, *out, bench_key());
    // The close is part of the measured work, and its failure counts as a failed seal.
    if (!info || !out->close()) state.SkipWithError("seal failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
}
BENCHMARK(BM_SealFile)->Unit(benchmark::kMillisecond);

void BM_OpenFile(benchmark::State& state) {
  const auto in_path = shm_path("sealed-in");
  const auto out_path = shm_path("plain-out");
  // This first use of sealed_bytes does the sealing before the loop, so the digest read inside it
  // costs only a lookup.
  write_whole(in_path, sealed_bytes().bytes);
  for (auto _ : state) {
    auto in = FileSource::open(in_path);
    auto out = FileSink::create(out_path);
    if (!in || !out) state.SkipWithError("open failed");
    if (!open_sealed_file(*in, *out, bench_key(), sealed_bytes().digest, kFileSize) || !out->close()) {
      state.SkipWithError("open failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
}
BENCHMARK(BM_OpenFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nolvane::core::files
