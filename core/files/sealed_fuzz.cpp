// libFuzzer target for the sealed-file reader. The input describes a file
// rather than being one, so that files of several pieces (64 KiB each) are
// reached: a plain length and pattern, edits to the sealed bytes (changed
// bytes, a cut, appended bytes), the size and digest the reader is told and
// the sizes of its reads. The reader must give back exactly the plain bytes
// when nothing was changed and was told the truth, and an error with a text
// otherwise; never a crash or a read past its buffers. The input's bytes,
// taken whole as a sealed file, must be refused as well.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "core/files/sealed.h"
#include "core/files/streams.h"
#include "crypto/hash.h"

namespace {

using namespace nolvane;
using namespace nolvane::core::files;

// Takes numbers off the front of the input; zeros once it is used up.
class Taker {
 public:
  Taker(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
  std::uint32_t take(int bytes) {
    std::uint32_t out = 0;
    for (int k = 0; k < bytes; ++k) {
      out <<= 8;
      if (!rest_.empty()) {
        out |= rest_.front();
        rest_ = rest_.subspan(1);
      }
    }
    return out;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::span<const std::uint8_t> rest_;
};

const Bytes& fuzz_key() {
  static const Bytes key(kFileKeySize, 0x5A);
  return key;
}

// Opens `sealed` with reads of `chunk` bytes; the plain bytes or the error.
expected<Bytes, FileError> open_all(const Bytes& sealed, BytesView digest, std::uint64_t size,
                                    std::size_t chunk) {
  auto reader = SealedReader::open(std::make_unique<MemorySource>(sealed), fuzz_key(), digest, size);
  if (!reader) return unexpected(reader.error());
  Bytes out;
  Bytes buffer(chunk);
  while (true) {
    auto got = reader->read(buffer);
    if (!got) return unexpected(got.error());
    if (*got == 0) return out;
    if (*got > chunk) std::abort();
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

void expect_refused(const expected<Bytes, FileError>& opened) {
  if (opened || opened.error().to_string().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The raw input as a sealed file, told its own digest and any size.
  const Bytes raw(data, data + size);
  expect_refused(open_all(raw, crypto::sha256(raw), size, 4096));

  Taker in(data, size);
  // Up to three pieces and a little more.
  const std::uint64_t plain_size = in.take(3) % (3 * kPieceSize + 40);
  const std::uint8_t pattern = static_cast<std::uint8_t>(in.take(1));
  Bytes plain(plain_size);
  for (std::size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<std::uint8_t>(pattern + k * 7);
  Bytes sealed;
  MemorySource plain_source(plain);
  MemorySink sink(sealed);
  auto info = seal_file_with_key(plain_source, sink, fuzz_key());
  if (!info || info->size != plain_size || info->sealed_size != sealed.size()) std::abort();
  if (sealed_length(plain_size) != sealed.size()) std::abort();

  const std::size_t chunk = 1 + in.take(3) % (kSealedPieceSize + 16);
  const bool lie_size = in.take(1) % 4 == 0;
  const std::uint64_t told_size = lie_size ? plain_size + 1 + in.take(2) : plain_size;
  Bytes changed = sealed;
  const std::uint32_t edits = in.take(1) % 4;
  for (std::uint32_t k = 0; k < edits && !changed.empty(); ++k) {
    const std::size_t at = in.take(3) % changed.size();
    changed[at] ^= static_cast<std::uint8_t>(in.take(1) | 1);
  }
  const std::size_t cut = in.take(1) % 3 == 0 ? in.take(3) % (changed.size() + 1) : 0;
  changed.resize(changed.size() - cut);
  while (!in.empty()) changed.push_back(static_cast<std::uint8_t>(in.take(1)));

  // Told the digest of the sealed file as made.
  auto opened = open_all(changed, info->digest, told_size, chunk);
  if (changed == sealed && !lie_size) {
    if (!opened || *opened != plain) std::abort();
  } else {
    expect_refused(opened);
  }
  // Told the digest of the bytes it reads: the pieces must still refuse.
  if (changed != sealed) expect_refused(open_all(changed, crypto::sha256(changed), told_size, chunk));
  return 0;
}
