/*
 * Turns a history snapshot into a salted, sealed file and such a file back into store rows.
 * Writing puts the salt out in the clear, derives the key from it, then streams the snapshot
 * through the sealed writer. Reading goes over the file twice, because the sealed reader must be
 * given the digest and plain size before it starts. Both directions get their key from piece_key,
 * so a change there cuts off the pieces already written.
 */
#include "core/backup/piece.h"

#include "core/backup/folder.h"
#include "core/files/streams.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/sealed_history.h"
#include "core/snapshot/writer.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace nolvane::core::backup {

namespace fs = std::filesystem;

namespace {

// Part of the key derivation: with any other text here, existing pieces no longer open.
constexpr std::string_view kPieceKeyInfo = "nolvane backup piece v1";

BackupError piece_unreadable(const fs::path& path, const std::string& cause) {
  return BackupError::read("the piece " + path_text(path) + " could not be read: " + cause);
}

// Opens the piece and reads its salt; a file too short to hold one has no
// whole sealed pieces after it.
expected<files::FileSource, BackupError> open_after_salt(const fs::path& path, Bytes& salt) {
  auto source = files::FileSource::open(path);
  if (!source) return unexpected(piece_unreadable(path, source.error()));
  salt.assign(kPieceSaltSize, 0);
  std::size_t got = 0;
  // A read may bring fewer bytes than asked for, so this goes on until the salt is full. A 15-byte
  // file fills 15 places, then reads 0 and is reported as damaged.
  while (got < salt.size()) {
    auto n = source->read(std::span(salt).subspan(got));
    if (!n) return unexpected(piece_unreadable(path, n.error()));
    if (*n == 0) {
      return unexpected(BackupError::head_damaged("the piece " + path_text(path) +
                                                  " is not a whole number of sealed pieces"));
    }
    got += *n;
  }
  // The source is handed over standing just after the salt, so the caller's next read gives sealed
  // bytes.
  return std::move(*source);
}

}  // namespace

crypto::SecretBytes piece_key(BytesView content_key, BytesView salt) {
  return crypto::hkdf_sha256(salt, content_key, to_bytes(kPieceKeyInfo), 32);
}

std::optional<std::uint64_t> plain_size_for_sealed(std::uint64_t sealed) {
  // sealed_length grows with the plain size, so at most one size fits.
  std::uint64_t lo = 0, hi = sealed;
  // Finds the smallest size whose sealed length reaches the target. The sealed length rises by at
  // least one per plain byte, so it is never below the plain size and the target itself is a high
  // enough upper bound.
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (files::sealed_length(mid) < sealed) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The search ends on a size even when none fits, so the match is checked here. For a sealed
  // length of 0 the loop never runs and this check alone decides.
  if (files::sealed_length(lo) != sealed) return std::nullopt;
  return lo;
}

expected<PieceWritten, BackupError> write_piece(const store::Store& store,
                                                std::unique_ptr<files::ByteSink> out, BytesView content_key,
                                                const snapshot::SnapshotSince& from) {
  Bytes salt(kPieceSaltSize);
  if (!crypto::fill_random(salt)) return unexpected(random_source_failed());
  if (auto w = out->write(salt); !w) return unexpected(BackupError::write(std::move(w.error())));
  const crypto::SecretBytes key = piece_key(content_key, salt);
  // The writer takes over the sink, so the salt has to be written before this line.
  auto writer = files::SealedWriter::with_key(std::move(out), key.view());
  if (!writer) return unexpected(BackupError::file(std::move(writer.error())));
  snapshot::SealedSink sink(*writer);
  auto written = snapshot::write_snapshot(store, sink, false, std::nullopt, from);
  if (!written) return unexpected(BackupError::store(std::move(written.error())));
  auto finished = std::move(*writer).finish();
  if (!finished) return unexpected(BackupError::file(std::move(finished.error())));
  return PieceWritten{written->records, std::move(written->since), kPieceSaltSize + finished->sealed_size};
}

expected<snapshot::SnapshotCounts, BackupError> read_piece(store::Store& store, const fs::path& path,
                                                           BytesView content_key, std::uint64_t number) {
  // First pass: the digest and length of the sealed bytes after the salt.
  Bytes salt;
  // The salt is stepped over, not hashed: digest and length cover the sealed bytes alone.
  NV_TRY(files::FileSource first, open_after_salt(path, salt));
  crypto::Sha256Hasher hasher;
  std::uint64_t length = 0;
  Bytes buffer(files::kPieceSize);
  for (;;) {
    auto n = first.read(buffer);
    if (!n) return unexpected(piece_unreadable(path, n.error()));
    if (*n == 0) break;
    hasher.update(BytesView(buffer).first(*n));
    length += *n;
  }
  const Bytes digest = hasher.finish();
  const auto size = plain_size_for_sealed(length);
  if (!size) {
    return unexpected(BackupError::head_damaged("the piece " + path_text(path) +
                                                " is not a whole number of sealed pieces"));
  }
  // Second pass: through the reader, which checks digest and size at the end.
  NV_TRY(files::FileSource second, open_after_salt(path, salt));
  // The second open filled the salt again, so the key belongs to the same read as the bytes it
  // opens.
  const crypto::SecretBytes key = piece_key(content_key, salt);
  auto reader = files::SealedReader::open(std::make_unique<files::FileSource>(std::move(second)), key.view(),
                                          digest, *size);
  if (!reader) return unexpected(BackupError::file(std::move(reader.error())));
  snapshot::SealedSource source(*reader);
  auto counts = snapshot::read_snapshot(store, source, static_cast<std::int64_t>(number));
  // Damage inside the sealed data shows up while the snapshot is being read, and so comes back as
  // a Store error.
  if (!counts) return unexpected(BackupError::store(std::move(counts.error())));
  return std::move(*counts);
}

}  // namespace nolvane::core::backup
