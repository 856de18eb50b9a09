// A backup piece on the disk: 16 random bytes drawn for this one write,
// then a sealed file (core/files/sealed.h) whose plain text is one history
// snapshot, sealed under
//
//   piece key = HKDF-SHA256(salt = the 16 bytes, ikm = content key,
//                           info = "nolvane backup piece v1", 32 bytes)
//
// A sealed file's nonces are only its piece index and last mark, so every
// file under one key would repeat them; the fresh salt gives every piece
// file, and every rewrite of one, a key of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/backup/error.h"
#include "core/files/sealed.h"
#include "core/snapshot/apply.h"
#include "core/snapshot/record_line.h"
#include "core/store/store.h"
#include "crypto/secret.h"

namespace nolvane::core::backup {

inline constexpr std::size_t kPieceSaltSize = 16;

crypto::SecretBytes piece_key(BytesView content_key, BytesView salt);

struct PieceWritten {
  std::uint64_t records = 0;
  snapshot::SnapshotSince since;
  std::uint64_t file_bytes = 0;  // the salt and the sealed file
};

// Writes a fresh salt and the snapshot from `from` (no account-key record,
// all rooms) sealed into `out`, then closes it. Write for the random
// source and the salt, File for sealing, Store for the snapshot.
[[nodiscard]] expected<PieceWritten, BackupError> write_piece(const store::Store& store,
                                                              std::unique_ptr<files::ByteSink> out,
                                                              BytesView content_key,
                                                              const snapshot::SnapshotSince& from);

// Reads a piece file into the store in one transaction, as piece `number`
// of a restore (snapshot::begin_restore): its SHA-256 and length first,
// then through the sealed-file reader into the snapshot reader, 64 KiB at
// a time. Read "the piece {name} could not be read: {cause}", HeadDamaged
// "the piece {name} is not a whole number of sealed pieces", File, or
// Store with read_snapshot's text.
[[nodiscard]] expected<snapshot::SnapshotCounts, BackupError> read_piece(store::Store& store,
                                                                         const std::filesystem::path& path,
                                                                         BytesView content_key,
                                                                         std::uint64_t number);

// The plain size whose sealed length is `sealed`, if any.
std::optional<std::uint64_t> plain_size_for_sealed(std::uint64_t sealed);

}  // namespace nolvane::core::backup
