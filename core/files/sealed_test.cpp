/*
 * Tests sealing and opening in both forms, the streaming writer and reader and the whole-file
 * calls, against each other and against a nonce built by hand. A repeatable plain pattern is
 * sealed through a memory sink into a buffer, changed there where a test wants a refusal, and read
 * back with the key, digest and size of the sealing record. Sources and sinks with a byte budget
 * bring on failures at a chosen piece. The last test takes the same path through real files, where
 * the writer must finish before the file is read.
 */
#include "core/files/sealed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "core/records/ids.h"
#include "crypto/aead.h"
#include "crypto/hash.h"

namespace nolvane::core::files {
namespace {

// The step of 131 is odd, so the low byte runs through 256 different values before it repeats, and
// i >> 9 shifts that run by one every 512 bytes. Across a piece this adds 65,536 >> 9 = 128, so
// neighbouring pieces hold different bytes and a swap or wrong offset shows.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 9));
  return out;
}

// Byte i is first + i, so keys made from different values differ in every byte, while the same
// value gives the same key again and lets two sealings be compared byte for byte.
Bytes test_key(std::uint8_t first) {
  Bytes key(kFileKeySize);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

struct Sealed {
  Bytes bytes;
  SealedFileInfo info;
};

// Gives `plain` to one writer in the listed portions and whatever is left in a final write. The
// sink appends straight into out.bytes, so `out` has to stay in place until finish() is done.
Sealed seal_with_writes(BytesView plain, BytesView key, const std::vector<std::size_t>& splits) {
  Sealed out;
  auto writer = SealedWriter::with_key(std::make_unique<MemorySink>(out.bytes), key);
  EXPECT_TRUE(writer);
  std::size_t pos = 0;
  for (std::size_t n : splits) {
    // A list may ask for more than is left: with 65,536 plain bytes, {1, 65535, 65537} becomes
    // writes of 1, 65,535 and 0. One list thus serves every size, even the empty file.
    n = std::min(n, plain.size() - pos);
    EXPECT_TRUE(writer->write(plain.subspan(pos, n)));
    pos += n;
  }
  EXPECT_TRUE(writer->write(plain.subspan(pos)));
  auto info = std::move(*writer).finish();
  EXPECT_TRUE(info);
  out.info = std::move(*info);
  return out;
}

Sealed seal_in_one(BytesView plain, BytesView key) { return seal_with_writes(plain, key, {}); }

// The nonce written out by hand, not through piece_nonce, so a fault there
// shows here.
Bytes nonce_of(std::uint64_t index, bool last) {
  Bytes nonce(12, 0);
  // Fills bytes 7 down to 0 from the low end of the index, which makes it big-endian:
  // 0x0102030405060708 puts 0x08 in byte 7 and 0x01 in byte 0. Bytes 8 to 10 stay zero.
  for (int i = 7; i >= 0; --i, index >>= 8) nonce[static_cast<std::size_t>(i)] = index & 0xff;
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// Reads through a SealedReader in small odd reads; gives every byte handed
// out and the first error.
struct ReadResult {
  Bytes handed;
  // Unset when the reader reached its end with a 0. `handed` is kept when this is set, so a test
  // can check what came out before the failure.
  std::optional<FileError> error;
};

ReadResult read_all(BytesView sealed, BytesView key, BytesView digest, std::uint64_t size) {
  ReadResult result;
  auto reader = SealedReader::open(std::make_unique<MemorySource>(sealed), key, digest, size);
  if (!reader) {
    result.error = reader.error();
    return result;
  }
  // 65,536 is 9 * 7,000 + 2,536, so piece ends do not line up with full reads and the reader must
  // keep its place inside a piece between calls.
  std::uint8_t buffer[7000];
  for (;;) {
    auto n = reader->read(buffer);
    if (!n) {
      result.error = n.error();
      // Asking again hands out nothing more.
      auto again = reader->read(buffer);
      // Compares the whole result: the second call must fail with the same kind, text and sizes. A
      // 0 here would look like a normal end of file.
      EXPECT_EQ(again, n);
      return result;
    }
    if (*n == 0) return result;
    result.handed.insert(result.handed.end(), buffer, buffer + *n);
  }
}

TEST(SealedFiles, SizesAndLayout) {
  struct Row {
    std::uint64_t plain;
    std::uint64_t sealed;
  };
  // The rows lie on both sides of the piece boundary: 65,536 bytes are one full last piece with
  // one tag, while 65,537 need a second piece for a single byte, so two tags make 65,569.
  const Row rows[] = {{0, 16}, {1, 17}, {65'535, 65'551}, {65'536, 65'552}, {65'537, 65'569}};
  const Bytes key = test_key(3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plain);
    const Bytes plain = pattern(row.plain);
    const Sealed s = seal_in_one(plain, key);
    ASSERT_EQ(s.bytes.size(), row.sealed);
    EXPECT_EQ(s.info.size, row.plain);
    EXPECT_EQ(s.info.sealed_size, row.sealed);
    EXPECT_EQ(sealed_length(row.plain), row.sealed);
    EXPECT_EQ(s.info.key.view().size(), kFileKeySize);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), s.info.key.view().begin()));
    EXPECT_EQ(s.info.digest, crypto::sha256(s.bytes));

    // Each piece opens on its own under the nonce of its index and last mark.
    Bytes opened;
    std::size_t pos = 0;
    for (std::uint64_t i = 0; pos < s.bytes.size(); ++i) {
      const std::size_t n = std::min<std::size_t>(kSealedPieceSize, s.bytes.size() - pos);
      // Whatever ends the buffer is the last piece, full or not. For the empty file n is 16, so
      // the loop runs once and opens the lone tag as index 0 with the last mark.
      const bool last = pos + n == s.bytes.size();
      auto piece = crypto::aes_gcm_open(key, nonce_of(i, last), {}, BytesView(s.bytes).subspan(pos, n));
      ASSERT_TRUE(piece) << "piece " << i;
      opened.insert(opened.end(), piece->begin(), piece->end());
      pos += n;
    }
    EXPECT_EQ(opened, plain);

    const ReadResult read = read_all(s.bytes, key, s.info.digest, row.plain);
    EXPECT_FALSE(read.error);
    EXPECT_EQ(read.handed, plain);
    Bytes whole;
    MemorySource in(s.bytes);
    MemorySink out(whole);
    EXPECT_TRUE(open_sealed_file(in, out, key, s.info.digest, row.plain));
    EXPECT_EQ(whole, plain);
  }
}

TEST(SealedFiles, SealedLength) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 1,000,000 bytes take 16 pieces, hence 256 bytes of tags. The largest exact result leaves
  // 65,535 below the u64 limit, less than the 65,552 of one more sealed piece, so the next row
  // must saturate and not wrap round to a small number.
  const std::pair<std::uint64_t, std::uint64_t> rows[] = {
      {0, 16},
      {1, 17},
      {65'536, 65'552},
      {131'072, 131'104},
      {131'073, 131'121},
      {1'000'000, 1'000'256},
      // 281,406,274,007,040 full pieces still fit; one more piece does not.
      {18'442'241'573'325'373'440u, 18'446'744'073'709'486'080u},
      {18'442'241'573'325'373'440u + 65'536, kMax},
      {kMax, kMax},
  };
  for (const auto& [n, sealed] : rows) {
    SCOPED_TRACE(n);
    EXPECT_EQ(sealed_length(n), sealed);
  }
}

TEST(SealedFiles, NonceLayout) {
  const auto first = piece_nonce(0, false);
  EXPECT_EQ(Bytes(first.begin(), first.end()), Bytes(12, 0));
  // Eight different index bytes give away a wrong byte order or a lost high byte, which index 0
  // cannot.
  const auto other = piece_nonce(0x0102030405060708, true);
  EXPECT_EQ(Bytes(other.begin(), other.end()), nonce_of(0x0102030405060708, true));
  EXPECT_EQ(other[0], 0x01);
  EXPECT_EQ(other[7], 0x08);
  EXPECT_EQ(other[11], 0x01);
}

// A source that hands out at most `step` bytes per read.
class TricklingSource final : public ByteSource {
 public:
  TricklingSource(BytesView bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    // A short count is not the end of the input; only 0 is. With a step of 1,000 a piece takes 66
    // reads to fill, and a sealer that stopped at the first short one would set the last mark too
    // early.
    const std::size_t n = std::min({out.size(), step_, bytes_.size() - pos_});
    if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  BytesView bytes_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

TEST(SealedFiles, EveryWayOfWritingGivesTheSameBytes) {
  const Bytes key = test_key(9);
  // 65,536 and 4 * 65,536 end in a full piece, which must itself be sealed as the last with no
  // empty piece after it; 3 * 65,536 + 5 ends in a short one.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{65'536}, std::size_t{3 * 65'536 + 5}, std::size_t{4 * 65'536}}) {
    SCOPED_TRACE(size);
    const Bytes plain = pattern(size, 7);
    const Sealed whole = seal_in_one(plain, key);
    struct Split {
      const char* name;
      std::vector<std::size_t> writes;
    };
    // Where the size allows, each list meets the piece boundary differently: a write ending right
    // on it, empty writes after a full piece (which must not count as more bytes), one byte past
    // it, and two boundaries crossed in one write.
    const Split splits[] = {
        {"1, 65535, 65537", {1, 65'535, 65'537}},
        {"empty writes between", {0, 10, 0, 65'526, 0, 0}},
        {"65537 then 1 byte at a time", {65'537, 1, 1, 1, 1}},
        {"131073", {131'073}},
    };
    for (const Split& split : splits) {
      SCOPED_TRACE(split.name);
      const Sealed s = seal_with_writes(plain, key, split.writes);
      EXPECT_EQ(s.bytes, whole.bytes);
      EXPECT_EQ(s.info.digest, whole.info.digest);
    }
    for (const std::size_t step : {std::size_t{1000}, std::size_t{65'536}, std::size_t{200'000}}) {
      SCOPED_TRACE(step);
      Bytes out;
      TricklingSource in(plain, step);
      MemorySink sink(out);
      auto info = seal_file_with_key(in, sink, key);
      ASSERT_TRUE(info);
      EXPECT_EQ(out, whole.bytes);
      EXPECT_EQ(info->digest, whole.info.digest);
      EXPECT_EQ(info->size, size);
      EXPECT_EQ(info->sealed_size, whole.bytes.size());
    }
  }
}

TEST(SealedFiles, FreshKeysPerFile) {
  const Bytes plain = pattern(100);
  Bytes a;
  Bytes b;
  MemorySource in_a(plain);
  MemorySource in_b(plain);
  MemorySink out_a(a);
  MemorySink out_b(b);
  auto info_a = seal_file(in_a, out_a);
  auto info_b = seal_file(in_b, out_b);
  ASSERT_TRUE(info_a && info_b);
  // The nonces depend only on the index and the last mark, so two files under one key would use
  // the same ones, which AES-GCM does not allow. A key of its own for each file prevents that.
  EXPECT_FALSE(info_a->key == info_b->key);
  EXPECT_NE(a, b);
  // The only piece is also the last, so its bytes come out only after tag, size and digest agree;
  // equal bytes therefore show that the record fits too.
  EXPECT_EQ(read_all(a, info_a->key.view(), info_a->digest, 100).handed, plain);

  Bytes c;
  auto writer = SealedWriter::create(std::make_unique<MemorySink>(c));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write(plain));
  auto info_c = std::move(*writer).finish();
  ASSERT_TRUE(info_c);
  EXPECT_FALSE(info_c->key == info_a->key);
  EXPECT_EQ(read_all(c, info_c->key.view(), info_c->digest, 100).handed, plain);
}

TEST(SealedFiles, Refusals) {
  const Bytes key = test_key(1);
  const Bytes other_key = test_key(2);
  const std::string last_text =
      "the file is damaged: the last piece did not open: the file was cut off, changed or sealed with "
      "another "
      "key";
  const auto middle_text = [](int index) {
    return "the file is damaged: piece " + std::to_string(index) +
           " did not open: the file was changed, reordered or sealed with another key";
  };
  struct Row {
    const char* name;
    std::size_t plain_size;
    std::function<void(Bytes&)> change;  // applied to the sealed bytes
    bool wrong_key = false;
    std::optional<std::uint64_t> named_size;  // else the real size
    bool wrong_digest = false;
    std::string text;
    std::size_t handed;  // plain bytes the reader may hand out before failing
  };
  // Each row departs from a good file in one way. `handed` is 65,536 times the number of pieces
  // before the failing one: a byte changed in piece 1 lets piece 0 out, while a wrong key already
  // stops at piece 0.
  const Row rows[] = {
      // Nothing at all is not an empty file: that is the 16-byte tag.
      {"empty",
       0,
       [](Bytes& b) { b.clear(); },
       false,
       {},
       false,
       "the file is damaged: the encrypted file has no pieces",
       0},
      {"10 bytes",
       0,
       [](Bytes& b) { b.resize(10); },
       false,
       {},
       false,
       "the file is damaged: a piece is 10 bytes, shorter than its 16-byte tag",
       0},
      // The new final piece was sealed as not the last.
      {"cut at a piece boundary",
       65'537,
       [](Bytes& b) { b.resize(kSealedPieceSize); },
       false,
       {},
       false,
       last_text,
       0},
      {"pieces swapped",
       2 * 65'536,
       [](Bytes& b) {
         // Both sealed pieces are 65,552 bytes, so each moves whole with its own tag. The one now
         // in front was sealed under index 1 with the last mark and cannot open under index 0.
         std::swap_ranges(b.begin(), b.begin() + kSealedPieceSize, b.begin() + kSealedPieceSize);
       },
       false,
       {},
       false,
       middle_text(0),
       0},
      // The full last piece is now followed by bytes, so it opens as not the last.
      {"bytes appended after a full last piece",
       65'536,
       [](Bytes& b) { b.push_back(0); },
       false,
       {},
       false,
       middle_text(0),
       0},
      {"bytes appended after a short last piece",
       65'537,
       [](Bytes& b) { b.push_back(0); },
       false,
       {},
       false,
       last_text,
       65'536},
      {"a byte changed in the middle piece",
       3 * 65'536,
       [](Bytes& b) { b[kSealedPieceSize + 5] ^= 1; },
       false,
       {},
       false,
       middle_text(1),
       65'536},
      {"a tag byte changed in the last piece",
       65'540,
       [](Bytes& b) { b.back() ^= 0x80; },
       false,
       {},
       false,
       last_text,
       65'536},
      {"wrong key, one piece", 1000, nullptr, true, {}, false, last_text, 0},
      {"wrong key, three pieces", 2 * 65'536 + 1, nullptr, true, {}, false, middle_text(0), 0},
      {"wrong size", 7, nullptr, false, 5, false, "the file is 7 bytes, not the 5 the message named", 0},
      {"wrong size, several pieces", 65'537, nullptr, false, 65'538, false,
       "the file is 65537 bytes, not the 65538 the message named", 65'536},
      {"wrong digest", 65'537 + 100, nullptr, false, {}, true, "the file does not match its hash", 65'536},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes plain = pattern(row.plain_size, 5);
    Sealed s = seal_in_one(plain, key);
    // The record is left alone, so the digest is still that of the good file. Changed bytes must
    // nevertheless give a Damaged text and not a hash mismatch, because a piece's tag is checked
    // before the digest.
    if (row.change) row.change(s.bytes);
    const Bytes& use_key = row.wrong_key ? other_key : key;
    Bytes digest = s.info.digest;
    // Flips one bit in the last digest byte, so a comparison of only the leading bytes would be
    // caught.
    if (row.wrong_digest) digest[31] ^= 1;
    const std::uint64_t size = row.named_size.value_or(row.plain_size);

    const ReadResult read = read_all(s.bytes, use_key, digest, size);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->to_string(), row.text);
    // Only whole pieces before the failing one came out, and nothing of the last.
    EXPECT_EQ(read.handed.size(), row.handed);
    EXPECT_TRUE(std::equal(read.handed.begin(), read.handed.end(), plain.begin()));

    Bytes written;
    MemorySource in(s.bytes);
    MemorySink out(written);
    auto opened = open_sealed_file(in, out, use_key, digest, size);
    ASSERT_FALSE(opened);
    // Equality covers kind, text and both sizes, so the whole-file call must agree with the reader
    // in more than the shown words.
    EXPECT_EQ(opened.error(), *read.error);
    EXPECT_EQ(written.size(), row.handed);
  }
}

TEST(SealedFiles, ErrorKindsAndTexts) {
  EXPECT_EQ(FileError::io("x").kind(), FileError::Kind::Io);
  EXPECT_EQ(FileError::io("x").to_string(), "the file could not be read or written: x");
  // The named size goes in first and the found size second, the reverse of the shown text: this
  // one is a file of 7 bytes where 5 were named.
  const FileError size = FileError::wrong_size(5, 7);
  EXPECT_EQ(size.kind(), FileError::Kind::WrongSize);
  EXPECT_EQ(size.named_size(), 5u);
  EXPECT_EQ(size.found_size(), 7u);
  EXPECT_EQ(FileError::hash_mismatch().kind(), FileError::Kind::HashMismatch);
}

TEST(SealedFiles, KeysThatMakeNoCipher) {
  const std::string text = "the file is damaged: the file key did not make an AES-256-GCM cipher";
  const Bytes digest(32, 0);
  // 16 bytes would be a valid AES-128 key, so that length shows that a shorter key does not
  // quietly choose another cipher; 31 and 33 miss the right length by one.
  for (const std::size_t n : {std::size_t{0}, std::size_t{16}, std::size_t{31}, std::size_t{33}}) {
    SCOPED_TRACE(n);
    const Bytes key(n, 1);
    Bytes out;
    auto writer = SealedWriter::with_key(std::make_unique<MemorySink>(out), key);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().to_string(), text);
    auto reader = SealedReader::open(std::make_unique<MemorySource>(out), key, digest, 0);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().to_string(), text);
    MemorySource in(out);
    MemorySink sink(out);
    EXPECT_EQ(seal_file_with_key(in, sink, key).error().to_string(), text);
    // The input is empty, which with a good key would be the error of a file without pieces; the
    // key's text shows that the key is judged first.
    EXPECT_EQ(open_sealed_file(in, sink, key, digest, 0).error().to_string(), text);
  }
}

class FailingSink final : public ByteSink {
 public:
  // `closes` points to a counter in the test, because the sink itself belongs to the writer and
  // cannot be asked afterwards.
  explicit FailingSink(std::size_t allow, bool fail_close = false, int* closes = nullptr)
      : allow_(allow), fail_close_(fail_close), closes_(closes) {}
  expected<void, std::string> write(BytesView bytes) override {
    // A write that does not fit fails whole and leaves the budget as it was, so a smaller one
    // could still succeed.
    if (bytes.size() > allow_) return unexpected(std::string("No space left on device"));
    allow_ -= bytes.size();
    return {};
  }
  expected<void, std::string> close() override {
    if (closes_ != nullptr) ++*closes_;
    if (fail_close_) return unexpected(std::string("Input/output error"));
    return {};
  }

 private:
  std::size_t allow_;
  bool fail_close_;
  int* closes_;
};

class FailingSource final : public ByteSource {
 public:
  FailingSource(BytesView bytes, std::size_t allow) : bytes_(bytes), allow_(allow) {}
  expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    // With `allow` no larger than the input, exactly `allow` bytes come out and then this error,
    // in place of the 0 that would mean a normal end.
    if (pos_ >= allow_) return unexpected(std::string("Input/output error"));
    const std::size_t n = std::min({out.size(), allow_ - pos_, bytes_.size() - pos_});
    if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  BytesView bytes_;
  std::size_t allow_;
  std::size_t pos_ = 0;
};

TEST(SealedFiles, InputAndOutputFailures) {
  const Bytes key = test_key(4);
  const Bytes plain = pattern(3 * 65'536);
  const Sealed good = seal_in_one(plain, key);

  // The writer keeps its first failure and still closes its output.
  {
    int closes = 0;
    // The budget is one sealed piece. Of three full pieces write() seals two, as nothing follows
    // the third yet; the first uses up the 65,552 bytes and the second fails, so the error comes
    // from write() and not from finish().
    auto writer =
        SealedWriter::with_key(std::make_unique<FailingSink>(kSealedPieceSize, false, &closes), key);
    ASSERT_TRUE(writer);
    const auto written = writer->write(plain);
    ASSERT_FALSE(written);
    EXPECT_EQ(
        written.error().to_string(),
        "the file could not be read or written: writing a sealed piece failed: No space left on device");
    EXPECT_EQ(writer->write(plain).error(), written.error());
    // A failed write leaves the output open. finish() closes it, once, even though it only repeats
    // the old error.
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(std::move(*writer).finish().error(), written.error());
    EXPECT_EQ(closes, 1);
  }
  {
    // The 196,656 sealed bytes fit easily, so only close() fails. That must reach the caller,
    // since a system may report a failed write only on closing.
    auto writer = SealedWriter::with_key(std::make_unique<FailingSink>(1'000'000, true), key);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(plain));
    EXPECT_EQ(std::move(*writer).finish().error().to_string(),
              "the file could not be read or written: writing a sealed piece failed: Input/output error");
  }
  {
    MemorySource in(plain);
    FailingSink out(10);
    EXPECT_EQ(seal_file_with_key(in, out, key).error(),
              FileError::io("writing a sealed piece failed: No space left on device"));
    // 70,000 bytes are one piece and 4,464 bytes of the next, so the source breaks off inside a
    // piece, which must not pass for the end of the plain file.
    FailingSource failing(plain, 70'000);
    Bytes sink_bytes;
    MemorySink sink(sink_bytes);
    EXPECT_EQ(seal_file_with_key(failing, sink, key).error(),
              FileError::io("reading the plain file failed: Input/output error"));
  }
  {
    // Fails 3 bytes into the second piece. Taken for the end of input, this would be reported as a
    // piece shorter than its tag and not as Io.
    FailingSource in(good.bytes, kSealedPieceSize + 3);
    Bytes out;
    MemorySink sink(out);
    EXPECT_EQ(open_sealed_file(in, sink, key, good.info.digest, plain.size()).error(),
              FileError::io("reading the sealed file failed: Input/output error"));
    // open() succeeds although the source can give only 3 bytes; the failure arrives with the
    // first read().
    auto reader = SealedReader::open(std::make_unique<FailingSource>(good.bytes, 3), key, good.info.digest,
                                     plain.size());
    ASSERT_TRUE(reader);
    std::uint8_t buffer[100];
    EXPECT_EQ(reader->read(buffer).error(),
              FileError::io("reading the sealed file failed: Input/output error"));
  }
  {
    MemorySource in(good.bytes);
    // Room for the plain bytes of one piece, so writing the second one fails.
    FailingSink out(65'536);
    EXPECT_EQ(open_sealed_file(in, out, key, good.info.digest, plain.size()).error(),
              FileError::io("writing a plain piece failed: No space left on device"));
  }
}

TEST(SealedFiles, StreamsThroughFiles) {
  const auto dir = std::filesystem::temp_directory_path() / ("nolvane-sealed-" + records::new_message_id());
  std::filesystem::create_directories(dir);
  // Three full pieces and 3,392 bytes more.
  const Bytes plain = pattern(200'000, 3);
  const auto path = dir / "a.sealed";

  auto sink = FileSink::create_new(path);
  ASSERT_TRUE(sink);
  auto writer = SealedWriter::create(std::make_unique<FileSink>(std::move(*sink)));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write(plain));
  auto info = std::move(*writer).finish();
  ASSERT_TRUE(info);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), info->sealed_size);
  EXPECT_FALSE(FileSink::create_new(path));  // never over an existing file

  auto source = FileSource::open(path);
  ASSERT_TRUE(source);
  auto reader = SealedReader::open(std::make_unique<FileSource>(std::move(*source)), info->key.view(),
                                   info->digest, plain.size());
  ASSERT_TRUE(reader);
  Bytes got;
  std::vector<std::uint8_t> buffer(100'000);
  for (;;) {
    auto n = reader->read(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, plain);

  auto in = FileSource::open(path);
  auto out = FileSink::create(dir / "a.plain");
  ASSERT_TRUE(in && out);
  EXPECT_TRUE(open_sealed_file(*in, *out, info->key.view(), info->digest, plain.size()));
  // The test owns `out` and closes it itself to see a late write error, which the destructor would
  // drop.
  EXPECT_TRUE(out->close());
  EXPECT_EQ(std::filesystem::file_size(dir / "a.plain"), plain.size());
  EXPECT_FALSE(FileSource::open(dir / "missing"));
  // `reader` and `in` still hold a.sealed open; POSIX lets an open file be removed.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nolvane::core::files
