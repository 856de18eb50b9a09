// Sealed files: the one form in which files leave this computer, lie in a
// backup or stay kept. The plain bytes are cut into pieces of 65,536 bytes,
// each sealed with AES-256-GCM under the file's 32-byte key and followed by
// its 16-byte tag; nothing else is stored (no header, no nonce, no length).
//
//   nonce(i, last) = i as u64 big-endian ‖ 00 00 00 ‖ (last ? 01 : 00)
//
// The last piece holds 1 to 65,536 bytes (a full piece is sealed as the last
// only when no bytes follow); an empty file is one empty last piece, the
// 16-byte tag alone. The digest is the SHA-256 of the sealed bytes as stored
// or sent, the size the plain length. Because the index and the last mark
// are in every nonce, a cut, extended, reordered or changed file fails while
// it streams, with one piece in memory at a time.
//
// Writers and readers are blocking and belong to one task. They hold one
// cipher context and fixed buffers for the whole file; nothing is allocated
// per piece.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/files/streams.h"
#include "crypto/secret.h"

namespace nolvane::core::files {

inline constexpr std::size_t kPieceSize = 65'536;
inline constexpr std::size_t kPieceTagSize = 16;
inline constexpr std::size_t kSealedPieceSize = kPieceSize + kPieceTagSize;
inline constexpr std::size_t kFileKeySize = 32;
inline constexpr std::size_t kPieceNonceSize = 12;

// The error of sealed and kept files. Io and Damaged carry the step's text;
// WrongSize and HashMismatch have fixed texts.
class FileError {
 public:
  enum class Kind { Io, Damaged, WrongSize, HashMismatch };

  static FileError io(std::string text);
  static FileError damaged(std::string text);
  static FileError wrong_size(std::uint64_t named, std::uint64_t found);
  static FileError hash_mismatch();

  Kind kind() const { return kind_; }
  // The step's text of Io and Damaged; empty for the others.
  const std::string& text() const { return text_; }
  std::uint64_t named_size() const { return named_; }
  std::uint64_t found_size() const { return found_; }

  // As shown, e.g. "the file is damaged: the encrypted file has no pieces".
  std::string to_string() const;

  bool operator==(const FileError&) const = default;

 private:
  FileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint64_t named_ = 0;
  std::uint64_t found_ = 0;
};

// What sealing gives: the file's record (key, digest, size) for a message
// or another record, and the sealed size.
struct SealedFileInfo {
  crypto::SecretBytes key;  // 32 bytes
  Bytes digest;             // SHA-256 of the sealed bytes
  std::uint64_t size = 0;   // plain bytes
  std::uint64_t sealed_size = 0;
};

// n + 16 per piece, at least one piece; saturates at the largest u64.
// Transfer sizes and the space of kept files are counted with it.
std::uint64_t sealed_length(std::uint64_t n);

// The nonce of piece `index`.
std::array<std::uint8_t, kPieceNonceSize> piece_nonce(std::uint64_t index, bool last);

// Seals plain bytes into an output it owns. write() seals a piece only once
// more bytes follow it; finish() seals the last one and closes the output.
// A writer dropped without finish() leaves a file no reader accepts. After a
// failed write the output holds a partial sealed file, left to the caller to
// remove; later calls give the same error.
class SealedWriter {
 public:
  // A fresh random key. Io "the system's random source failed: {cause}".
  [[nodiscard]] static expected<SealedWriter, FileError> create(std::unique_ptr<ByteSink> out);
  // The caller's key (a backup's content key). A key that is not 32 bytes:
  // Damaged "the file key did not make an AES-256-GCM cipher".
  [[nodiscard]] static expected<SealedWriter, FileError> with_key(std::unique_ptr<ByteSink> out,
                                                                  BytesView key);

  SealedWriter(SealedWriter&&) noexcept;
  SealedWriter& operator=(SealedWriter&&) noexcept;
  ~SealedWriter();

  // Takes all of `plain`. Io "writing a sealed piece failed: {cause}".
  [[nodiscard]] expected<void, FileError> write(BytesView plain);
  // Seals the last piece and closes the output (also on failure).
  [[nodiscard]] expected<SealedFileInfo, FileError> finish() &&;

 private:
  struct Impl;
  explicit SealedWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens a sealed file from an input it owns, checking as it goes: no byte
// of a piece is handed out before its tag checks, and none of the last
// piece before the plain size and the digest match what the caller named.
// It reads one piece ahead to know which piece is the last. Bytes handed
// out before a failure are not taken back; callers stop at the first error,
// and later calls give that error again.
class SealedReader {
 public:
  // `digest` is the expected SHA-256 of the sealed bytes (any other length
  // never matches), `size` the expected plain length. A key that is not 32
  // bytes: Damaged "the file key did not make an AES-256-GCM cipher".
  [[nodiscard]] static expected<SealedReader, FileError> open(std::unique_ptr<ByteSource> in, BytesView key,
                                                              BytesView digest, std::uint64_t size);

  SealedReader(SealedReader&&) noexcept;
  SealedReader& operator=(SealedReader&&) noexcept;
  ~SealedReader();

  // Up to out.size() plain bytes; 0 at the end (or for an empty `out`).
  // Errors: Io "reading the sealed file failed: {cause}"; Damaged for an
  // empty input, a piece shorter than its tag or a piece that does not open;
  // WrongSize; HashMismatch.
  [[nodiscard]] expected<std::size_t, FileError> read(std::span<std::uint8_t> out);

 private:
  struct Impl;
  explicit SealedReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The whole file at once: reads `plain` to its end, writes the sealed file
// to `out` piece by piece under a fresh key, and gives its record. The same
// bytes as a SealedWriter for the same plain bytes and key. `out` stays
// open. Io for the random source, a failed read of `plain` ("reading the
// plain file failed: {cause}") or a failed write.
[[nodiscard]] expected<SealedFileInfo, FileError> seal_file(ByteSource& plain, ByteSink& out);
// As seal_file, under the caller's key.
[[nodiscard]] expected<SealedFileInfo, FileError> seal_file_with_key(ByteSource& plain, ByteSink& out,
                                                                     BytesView key);

// Opens a whole sealed file into `out` piece by piece, then checks the plain
// size against `named_size` and the digest. Every opened piece is written
// before those checks; a caller that must not keep unchecked bytes writes
// into a temporary file. Io "writing a plain piece failed: {cause}" for the
// output, the reader's errors otherwise.
[[nodiscard]] expected<void, FileError> open_sealed_file(ByteSource& in, ByteSink& out, BytesView key,
                                                         BytesView digest, std::uint64_t named_size);

}  // namespace nolvane::core::files
