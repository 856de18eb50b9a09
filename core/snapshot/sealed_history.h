// Sealed history files: a person's history sealed into a temporary file for
// another of their computers, read back from such a file, and the plain
// export form. The snapshot streams through the sealed ends piece by piece;
// nothing holds the whole history in memory.
//
// Blocking file work on the task that holds the store. Errors are NetError
// as the relay layer shows them; the snapshot's own failures arrive as
// NetError::Store with the writer's or reader's text unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/files/sealed.h"
#include "core/net/error.h"
#include "core/snapshot/apply.h"
#include "core/snapshot/io.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "crypto/secret.h"

namespace nolvane::core::snapshot {

// Snapshot bytes into a sealed-file writer the caller owns and finishes.
class SealedSink final : public ByteSink {
 public:
  explicit SealedSink(files::SealedWriter& writer) : writer_(writer) {}
  expected<void, std::string> write(std::string_view bytes) override;

 private:
  files::SealedWriter& writer_;
};

// Snapshot bytes out of a sealed-file reader the caller owns. Keeps the
// reader's first error, so that a damaged file is reported as a file that
// fails its checks rather than as a snapshot that cannot be read.
class SealedSource final : public ByteSource {
 public:
  explicit SealedSource(files::SealedReader& reader) : reader_(reader) {}
  expected<std::size_t, SourceError> read(std::span<char> out) override;
  const std::optional<files::FileError>& file_error() const { return file_error_; }

 private:
  files::SealedReader& reader_;
  std::optional<files::FileError> file_error_;
};

// A sealed temporary history file, owned by the caller, who removes it.
struct SealedTemp {
  std::filesystem::path path;
  crypto::SecretBytes key;  // 32 bytes
  Bytes sha256;             // of the sealed bytes as they lie on disk
  std::uint64_t size = 0;   // plain bytes
  std::uint64_t sealed_size = 0;
};

// Places [from, to): `to` is the first place not covered.
struct PlaceRange {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// What another device's answer to an ask for history brings; built by the
// caller once the sealed file is downloaded.
struct HistoryAnswer {
  std::string room;
  std::optional<std::filesystem::path> path;
  std::optional<crypto::SecretBytes> key;
  std::optional<Bytes> sha256;
  std::uint64_t sealed_size = 0;
  // Only the overlap of the two is taken as covered.
  PlaceRange asked;
  PlaceRange answered;
};

// The history (every table from its first row, `only_rooms` when given) into
// "nolvane-sealed-{id}.tmp" in the system's temporary folder, made private
// (0600, never an existing file) and sealed under a fresh key. Fails
// ConnectionFailed "making {} failed: {}", FileInvalid for the sealing, or the
// writer's error; no file is left after a failure.
[[nodiscard]] expected<SealedTemp, net::NetError> seal_file_to_temp(
    const store::Store& store, bool with_account_key,
    const std::optional<std::vector<std::string>>& only_rooms);

// The whole history from the first row into a sealed writer, or a plain
// sink left open for its caller; gives the number of records.
[[nodiscard]] expected<std::uint64_t, store::StoreError> write_full_sealed_snapshot(
    const store::Store& store, files::SealedWriter& writer, bool with_account_key,
    const std::optional<std::vector<std::string>>& only_rooms);
[[nodiscard]] expected<std::uint64_t, store::StoreError> write_snapshot_for_export(
    const store::Store& store, ByteSink& out, bool with_account_key,
    const std::optional<std::vector<std::string>>& only_rooms);

// Reads a sealed history file into the store, checking key, digest and
// sealed size as it streams. ConnectionFailed "opening {} failed: {}";
// FileInvalid for a file that does not open or check; else what
// read_snapshot gives. A damaged file stages nothing that outlives the call.
[[nodiscard]] expected<SnapshotCounts, net::NetError> open_history_file(store::Store& store,
                                                                        const std::filesystem::path& path,
                                                                        BytesView key, BytesView sha256,
                                                                        std::uint64_t sealed_size);

// Takes a history answer in: path, key and hash are required in that order
// (Unexpected "a history answer has no path" / "... no key" / "... no
// hash"), the file is read with open_history_file, and the room's gaps are
// closed over the overlap of the two ranges.
[[nodiscard]] expected<void, net::NetError> parse_history_answer(store::Store& store,
                                                                 const HistoryAnswer& answer);

}  // namespace nolvane::core::snapshot
