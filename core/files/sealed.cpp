/*
 * Encrypts a file as a row of AES-256-GCM pieces, each followed by its tag, and opens such a row
 * again, as a stream or in one call from a source to a sink. The nonce holds the piece number and
 * a mark for the last piece, so both directions must know whether more bytes follow before they
 * handle a full piece, and they hold it back until then. Sealing yields the key, a SHA-256 digest
 * of the sealed bytes and both sizes; opening needs the key, the digest and the plain size. An
 * error ends the work on that file for good.
 */
#include "core/files/sealed.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "crypto/hash.h"
#include "crypto/random.h"

namespace nolvane::core::files {
namespace {

constexpr const char* kNoCipher = "the file key did not make an AES-256-GCM cipher";

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One AES-256-GCM context per file: the key schedule is made once and each
// piece sets only its nonce, so no piece allocates or expands the key again.
class PieceCipher {
 public:
  static expected<PieceCipher, FileError> make(BytesView key, bool encrypt) {
    // OpenSSL takes the key as a bare pointer with no length, so a short key has to be caught
    // before the call.
    if (key.size() != kFileKeySize) return unexpected(FileError::damaged(kNoCipher));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    // The null nonce sets the key alone. The direction is also settled here: PieceSealer asks for
    // encryption and PieceOpener for decryption.
    const int ok = !ctx ? 0
                   : encrypt
                       ? EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nullptr, nullptr)
                       : EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nullptr, nullptr);
    if (ok != 1) return unexpected(FileError::damaged(kNoCipher));
    return PieceCipher(std::move(ctx));
  }

  // plain → out[0 .. plain.size() + 16): ciphertext then tag.
  bool seal(std::uint64_t index, bool last, BytesView plain, std::uint8_t* out) {
    const auto nonce = piece_nonce(index, last);
    int len = 0;
    int fin = 0;
    // The null cipher and key keep what make set. This call must start each piece, since it also
    // resets the state left by the piece before.
    if (EVP_EncryptInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), nullptr) != 1) return false;
    // An empty file has one empty piece: the update is skipped, len stays 0 and the piece is just
    // its tag.
    if (!plain.empty() &&
        EVP_EncryptUpdate(ctx_.get(), out, &len, plain.data(), static_cast<int>(plain.size())) != 1) {
      return false;
    }
    // GCM adds no padding, so the final call yields no bytes, but the tag can be fetched only
    // after it.
    if (EVP_EncryptFinal_ex(ctx_.get(), out + len, &fin) != 1) return false;
    if (static_cast<std::size_t>(len + fin) != plain.size()) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kPieceTagSize, out + plain.size()) == 1;
  }

  // sealed (ciphertext then tag) → out[0 .. sealed.size() - 16) when the tag checks.
  bool open(std::uint64_t index, bool last, BytesView sealed, std::uint8_t* out) {
    const auto nonce = piece_nonce(index, last);
    // Wraps if sealed is shorter than a tag, so the caller must check that first, as
    // PieceOpener::next does.
    const std::size_t n = sealed.size() - kPieceTagSize;
    int len = 0;
    int fin = 0;
    if (EVP_DecryptInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), nullptr) != 1) return false;
    // This writes plain bytes to out before the tag is checked; when open returns false, the
    // caller must not use them.
    if (n > 0 && EVP_DecryptUpdate(ctx_.get(), out, &len, sealed.data(), static_cast<int>(n)) != 1) {
      return false;
    }
    // OpenSSL copies the tag; the pointer is not written through.
    auto* tag = const_cast<std::uint8_t*>(sealed.data() + n);
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kPieceTagSize, tag) != 1) return false;
    // The final call compares the tag, so the tag has to be set before it.
    return EVP_DecryptFinal_ex(ctx_.get(), out + len, &fin) == 1;
  }

 private:
  explicit PieceCipher(std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx_;
};

struct Filled {
  std::size_t size = 0;
  bool ended = false;  // a read returned 0 while filling
};

// Reads until `out` is full or the source ends.
expected<Filled, std::string> fill(ByteSource& in, std::span<std::uint8_t> out) {
  Filled filled;
  // Short reads are joined, so a piece comes out short only at the end of the source. When the
  // last bytes exactly fill `out`, ended stays false and the end shows only as a size of 0 from
  // the next call.
  while (filled.size < out.size()) {
    NV_TRY(std::size_t n, in.read(out.subspan(filled.size)));
    if (n == 0) {
      filled.ended = true;
      break;
    }
    filled.size += n;
  }
  return filled;
}

expected<crypto::SecretBytes, FileError> fresh_key() {
  crypto::SecretBytes key(kFileKeySize);
  // There is no fallback: without random bytes no key is returned and nothing gets sealed.
  if (!crypto::fill_random(key.span())) {
    return unexpected(
        FileError::io(fmt::format("the system's random source failed: {}", std::strerror(errno))));
  }
  return key;
}

// The sealing half shared by SealedWriter and seal_file, so both give the
// same bytes: nonce, piece, digest and count move together.
class PieceSealer {
 public:
  static expected<PieceSealer, FileError> make(crypto::SecretBytes key) {
    // The cipher is set up from the key before the key is moved into the sealer, which holds it
    // until finish hands it out.
    NV_TRY(PieceCipher cipher, PieceCipher::make(key.view(), true));
    return PieceSealer(std::move(cipher), std::move(key));
  }

  // Takes at most kPieceSize bytes, and exactly that many for each piece but the last, because
  // PieceOpener cuts its input at fixed lengths. After an error index_ has not moved, so another
  // call would use the same nonce again; callers must stop at the first error.
  expected<void, FileError> seal(BytesView plain, bool last, ByteSink& out) {
    if (!cipher_.seal(index_, last, plain, sealed_.data())) {
      return unexpected(FileError::damaged(fmt::format("piece {} could not be sealed", index_)));
    }
    const BytesView piece(sealed_.data(), plain.size() + kPieceTagSize);
    if (auto written = out.write(piece); !written) {
      return unexpected(FileError::io("writing a sealed piece failed: " + written.error()));
    }
    // The digest covers ciphertext and tag as written, while count_ counts plain bytes only.
    hasher_.update(piece);
    count_ += plain.size();
    ++index_;
    return {};
  }

  // To be called once, after the last piece: it moves the key out and ends the hash.
  SealedFileInfo finish() {
    SealedFileInfo info;
    info.key = std::move(key_);
    info.digest = hasher_.finish();
    info.size = count_;
    // The length can be computed from the plain count because the pieces before the last are full.
    info.sealed_size = sealed_length(count_);
    return info;
  }

 private:
  PieceSealer(PieceCipher cipher, crypto::SecretBytes key)
      : cipher_(std::move(cipher)), key_(std::move(key)), sealed_(kSealedPieceSize) {}

  PieceCipher cipher_;
  crypto::SecretBytes key_;
  crypto::Sha256Hasher hasher_;
  Bytes sealed_;
  std::uint64_t index_ = 0;
  std::uint64_t count_ = 0;
};

// The opening half shared by SealedReader and open_sealed_file. It reads one
// piece ahead: a piece is the last when the input ended while it was read
// or nothing follows it, so a cut at a piece boundary opens the new final
// piece as the last and fails its tag.
class PieceOpener {
 public:
  static expected<PieceOpener, FileError> make(BytesView key, BytesView digest, std::uint64_t size) {
    NV_TRY(PieceCipher cipher, PieceCipher::make(key, false));
    return PieceOpener(std::move(cipher), digest, size);
  }

  bool finished() const { return finished_; }

  // The next piece's plain bytes, valid until the next call. The last
  // piece comes out only after the size and the digest matched.
  expected<BytesView, FileError> next(ByteSource& in) {
    // current_ is the piece to open and ahead_ the one behind it. For a file of pieces A and B,
    // the first call reads both and opens A; the second moves B up, finds nothing after it and
    // opens it as the last.
    if (!started_) {
      started_ = true;
      NV_TRY(current_, read_piece(in, current_buf_));
      // Even an empty file is sealed as one piece holding a bare tag, so an input of no bytes
      // cannot be a whole sealed file.
      if (current_.size == 0) return unexpected(FileError::damaged("the encrypted file has no pieces"));
    } else {
      // Swapping exchanges the buffers without copying a piece; current_ must move along with its
      // buffer.
      std::swap(current_buf_, ahead_buf_);
      current_ = ahead_;
    }
    // Stands when the source has already ended, so it is not read again and the current piece
    // counts as the last.
    ahead_ = Filled{0, true};
    if (!current_.ended) {
      NV_TRY(ahead_, read_piece(in, ahead_buf_));
    }
    const bool last = ahead_.size == 0;
    const BytesView sealed(current_buf_.data(), current_.size);
    hasher_.update(sealed);
    // The end of a cut file may leave fewer bytes than a tag, for which open would compute a
    // wrapped length.
    if (sealed.size() < kPieceTagSize) {
      return unexpected(FileError::damaged(
          fmt::format("a piece is {} bytes, shorter than its {}-byte tag", sealed.size(), kPieceTagSize)));
    }
    if (!cipher_.open(index_, last, sealed, plain_.data())) {
      if (last) {
        return unexpected(FileError::damaged(
            "the last piece did not open: the file was cut off, changed or sealed with another key"));
      }
      return unexpected(FileError::damaged(fmt::format(
          "piece {} did not open: the file was changed, reordered or sealed with another key", index_)));
    }
    const std::size_t n = sealed.size() - kPieceTagSize;
    count_ += n;
    ++index_;
    if (last) {
      // Set before the two checks, so finished() is true after a mismatch as well; callers must
      // look at the error first.
      finished_ = true;
      if (count_ != size_) return unexpected(FileError::wrong_size(size_, count_));
      if (hasher_.finish() != digest_) return unexpected(FileError::hash_mismatch());
    }
    return BytesView(plain_.data(), n);
  }

 private:
  PieceOpener(PieceCipher cipher, BytesView digest, std::uint64_t size)
      : cipher_(std::move(cipher)),
        digest_(digest.begin(), digest.end()),
        size_(size),
        current_buf_(kSealedPieceSize),
        ahead_buf_(kSealedPieceSize),
        plain_(kPieceSize) {}

  static expected<Filled, FileError> read_piece(ByteSource& in, Bytes& buffer) {
    auto filled = fill(in, buffer);
    if (!filled) return unexpected(FileError::io("reading the sealed file failed: " + filled.error()));
    return *filled;
  }

  PieceCipher cipher_;
  crypto::Sha256Hasher hasher_;
  Bytes digest_;
  std::uint64_t size_;
  Bytes current_buf_;
  Bytes ahead_buf_;
  Bytes plain_;
  Filled current_;
  Filled ahead_;
  std::uint64_t count_ = 0;
  std::uint64_t index_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

FileError FileError::io(std::string text) { return {Kind::Io, std::move(text)}; }
FileError FileError::damaged(std::string text) { return {Kind::Damaged, std::move(text)}; }
// Both numbers have the same type, so swapped arguments would compile and only turn the message
// round.
FileError FileError::wrong_size(std::uint64_t named, std::uint64_t found) {
  FileError e{Kind::WrongSize, {}};
  e.named_ = named;
  e.found_ = found;
  return e;
}
FileError FileError::hash_mismatch() { return {Kind::HashMismatch, {}}; }

std::string FileError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("the file could not be read or written: {}", text_);
    case Kind::Damaged:
      return fmt::format("the file is damaged: {}", text_);
    case Kind::WrongSize:
      // The found size comes first in the sentence although named is stored first.
      return fmt::format("the file is {} bytes, not the {} the message named", found_, named_);
    case Kind::HashMismatch:
      return "the file does not match its hash";
  }
  // Reached only if kind_ holds none of the four values above.
  return text_;
}

std::uint64_t sealed_length(std::uint64_t n) {
  // Rounds up without adding to n, which could overflow. An empty file counts as one piece and
  // gives 16 bytes; kPieceSize bytes are still one piece, and one byte more makes two pieces with
  // 32 bytes of tags.
  const std::uint64_t pieces = std::max<std::uint64_t>(1, n / kPieceSize + (n % kPieceSize != 0 ? 1 : 0));
  const std::uint64_t tags = pieces * kPieceTagSize;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The test subtracts instead of adding, so it cannot overflow itself; a sum that does not fit
  // becomes the maximum.
  return n > kMax - tags ? kMax : n + tags;
}

// The nonce depends on nothing but the index and the last mark, so two different contents sealed
// under one key would share nonces. That is why a key must serve one file only.
std::array<std::uint8_t, kPieceNonceSize> piece_nonce(std::uint64_t index, bool last) {
  std::array<std::uint8_t, kPieceNonceSize> nonce{};
  // The index fills bytes 0 to 7, highest first: 258 puts 1 in byte 6 and 2 in byte 7. Bytes 8 to
  // 10 stay 0.
  for (int i = 0; i < 8; ++i)
    nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  // Without this mark, a file cut after a full piece would still open as a complete one as far as
  // the tags can tell.
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// ---- SealedWriter ----

struct SealedWriter::Impl {
  Impl(std::unique_ptr<ByteSink> out, PieceSealer sealer)
      : out(std::move(out)), sealer(std::move(sealer)), buffer(kPieceSize) {}

  expected<void, FileError> seal(BytesView plain, bool last) {
    auto sealed = sealer.seal(plain, last, *out);
    // Keeps the error so that later calls return it and do not seal again at the same index.
    if (!sealed) failed = sealed.error();
    return sealed;
  }

  std::unique_ptr<ByteSink> out;
  PieceSealer sealer;
  // Plain bytes not sealed yet. It may stay completely full between calls, until more bytes come
  // or finish seals it as the last piece.
  Bytes buffer;
  std::size_t buffered = 0;
  std::optional<FileError> failed;
};

SealedWriter::SealedWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because unique_ptr needs the complete
// Impl to delete it.
SealedWriter::SealedWriter(SealedWriter&&) noexcept = default;
SealedWriter& SealedWriter::operator=(SealedWriter&&) noexcept = default;
SealedWriter::~SealedWriter() = default;

expected<SealedWriter, FileError> SealedWriter::create(std::unique_ptr<ByteSink> out) {
  NV_TRY(crypto::SecretBytes key, fresh_key());
  NV_TRY(PieceSealer sealer, PieceSealer::make(std::move(key)));
  return SealedWriter(std::make_unique<Impl>(std::move(out), std::move(sealer)));
}

// The key must not have sealed other content before, as the nonces start from 0 again for each
// writer.
expected<SealedWriter, FileError> SealedWriter::with_key(std::unique_ptr<ByteSink> out, BytesView key) {
  NV_TRY(PieceSealer sealer, PieceSealer::make(crypto::SecretBytes(key)));
  return SealedWriter(std::make_unique<Impl>(std::move(out), std::move(sealer)));
}

expected<void, FileError> SealedWriter::write(BytesView plain) {
  // impl_ is null after finish, and also after the writer was moved from.
  if (!impl_) throw std::logic_error("a finished SealedWriter was written to");
  Impl& w = *impl_;
  if (w.failed) return unexpected(*w.failed);
  while (!plain.empty()) {
    // A full buffer is sealed only now that more bytes have come.
    if (w.buffered == kPieceSize) {
      NV_TRY_VOID(w.seal(w.buffer, false));
      w.buffered = 0;
    }
    // The comparison is strict because a piece of exactly kPieceSize might be the last. With an
    // empty buffer, a write of 2 * kPieceSize + 5 bytes seals two pieces directly and buffers 5; a
    // write of 2 * kPieceSize seals one and buffers the other.
    if (w.buffered == 0 && plain.size() > kPieceSize) {
      // Whole pieces with more behind them go straight from the caller's bytes.
      NV_TRY_VOID(w.seal(plain.first(kPieceSize), false));
      plain = plain.subspan(kPieceSize);
      continue;
    }
    const std::size_t n = std::min(kPieceSize - w.buffered, plain.size());
    std::memcpy(w.buffer.data() + w.buffered, plain.data(), n);
    w.buffered += n;
    plain = plain.subspan(n);
  }
  return {};
}

expected<SealedFileInfo, FileError> SealedWriter::finish() && {
  if (!impl_) throw std::logic_error("a SealedWriter was finished twice");
  // Taking the state out first makes a second finish throw, and frees the sink and the key holder
  // on each way out.
  const std::unique_ptr<Impl> w = std::move(impl_);
  // Runs for an empty buffer too, which is how an empty file gets its one piece. The result is
  // ignored here because Impl::seal has stored any error in failed.
  if (!w->failed) (void)w->seal(BytesView(w->buffer.data(), w->buffered), true);
  // The sink is closed even after a failure, and only after the last piece is written. An earlier
  // sealing error takes precedence over one from closing.
  auto closed = w->out->close();
  if (w->failed) return unexpected(*w->failed);
  if (!closed) return unexpected(FileError::io("writing a sealed piece failed: " + closed.error()));
  return w->sealer.finish();
}

// ---- SealedReader ----

struct SealedReader::Impl {
  Impl(std::unique_ptr<ByteSource> in, PieceOpener opener) : in(std::move(in)), opener(std::move(opener)) {}

  std::unique_ptr<ByteSource> in;
  PieceOpener opener;
  // The part of the current piece not handed out yet. It points into the opener's buffer, so next
  // may be called only once this is empty.
  BytesView plain;
  std::optional<FileError> failed;
};

SealedReader::SealedReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SealedReader::SealedReader(SealedReader&&) noexcept = default;
SealedReader& SealedReader::operator=(SealedReader&&) noexcept = default;
SealedReader::~SealedReader() = default;

expected<SealedReader, FileError> SealedReader::open(std::unique_ptr<ByteSource> in, BytesView key,
                                                     BytesView digest, std::uint64_t size) {
  NV_TRY(PieceOpener opener, PieceOpener::make(key, digest, size));
  return SealedReader(std::make_unique<Impl>(std::move(in), std::move(opener)));
}

expected<std::size_t, FileError> SealedReader::read(std::span<std::uint8_t> out) {
  Impl& r = *impl_;
  // For a non-empty `out`, 0 means the end of the file. Other results may be smaller than asked,
  // since one call never goes past the current piece, so callers have to loop.
  if (out.empty()) return 0;
  // Checked before finished(), which is also true after a failed last piece; otherwise a later
  // call would report a normal end.
  if (r.failed) return unexpected(*r.failed);
  // Only an empty file has an empty piece, so this turns at most twice.
  while (r.plain.empty() && !r.opener.finished()) {
    auto next = r.opener.next(*r.in);
    if (!next) {
      r.failed = next.error();
      return unexpected(next.error());
    }
    r.plain = *next;
  }
  const std::size_t n = std::min(out.size(), r.plain.size());
  if (n > 0) std::memcpy(out.data(), r.plain.data(), n);
  r.plain = r.plain.subspan(n);
  return n;
}

// ---- whole files ----

expected<SealedFileInfo, FileError> seal_file(ByteSource& plain, ByteSink& out) {
  NV_TRY(crypto::SecretBytes key, fresh_key());
  return seal_file_with_key(plain, out, key.view());
}

// Gives the same pieces as SealedWriter for the same key and bytes, but leaves closing `out` to
// the caller. On an error `out` may already hold some sealed pieces.
expected<SealedFileInfo, FileError> seal_file_with_key(ByteSource& plain, ByteSink& out, BytesView key) {
  NV_TRY(PieceSealer sealer, PieceSealer::make(crypto::SecretBytes(key)));
  const auto read_plain = [&plain](Bytes& buffer) -> expected<Filled, FileError> {
    auto filled = fill(plain, buffer);
    if (!filled) return unexpected(FileError::io("reading the plain file failed: " + filled.error()));
    return *filled;
  };
  // Two plain pieces: a full one is sealed as not the last only once the
  // next one is known to hold bytes.
  Bytes current(kPieceSize);
  Bytes next(kPieceSize);
  NV_TRY(Filled filled, read_plain(current));
  for (;;) {
    // Stays in place when the source has ended, marking the current piece as the last. A source of
    // exactly kPieceSize bytes fills current without showing its end, and the read into next then
    // returns size 0, so that full piece is still sealed as the last.
    Filled following{0, true};
    if (!filled.ended) {
      NV_TRY(following, read_plain(next));
    }
    const bool last = following.size == 0;
    NV_TRY_VOID(sealer.seal(BytesView(current.data(), filled.size), last, out));
    if (last) break;
    // The buffers change places without copying, and filled has to follow so that it describes the
    // new current.
    std::swap(current, next);
    filled = following;
  }
  return sealer.finish();
}

expected<void, FileError> open_sealed_file(ByteSource& in, ByteSink& out, BytesView key, BytesView digest,
                                           std::uint64_t named_size) {
  NV_TRY(PieceOpener opener, PieceOpener::make(key, digest, named_size));
  // Pieces are written as they open, before the digest of the whole file can be checked. After an
  // error `out` may hold earlier pieces, which the caller must discard.
  while (!opener.finished()) {
    // The view points into the opener's buffer and is overwritten by the next call, so it is
    // written out at once.
    NV_TRY(BytesView piece, opener.next(in));
    if (auto written = out.write(piece); !written) {
      return unexpected(FileError::io("writing a plain piece failed: " + written.error()));
    }
  }
  return {};
}

}  // namespace nolvane::core::files
