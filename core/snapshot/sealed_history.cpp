// Sealed history files.
#include "core/snapshot/sealed_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "core/files/paths.h"
#include "core/files/streams.h"
#include "core/records/ids.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"
#include "core/store/sync_position.h"

namespace nolvane::core::snapshot {
namespace {

using net::NetError;
using store::StoreError;

// A view of the same memory, not a copy, so the text must outlive the result.
BytesView as_bytes(std::string_view text) {
  return BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The plain length whose sealed length is `sealed`, if any is.
std::optional<std::uint64_t> plain_length_of(std::uint64_t sealed) {
  if (sealed < files::kPieceTagSize) return std::nullopt;
  // Divides rounding up: a size of exactly kSealedPieceSize gives one piece, and one byte more
  // gives two.
  const std::uint64_t pieces = std::max<std::uint64_t>(1, (sealed - 1) / files::kSealedPieceSize + 1);
  const std::uint64_t plain = sealed - pieces * files::kPieceTagSize;
  // Computing the sealed length forward again rejects sizes that the division alone lets through,
  // such as one whose last piece has no room for its own tag.
  if (files::sealed_length(plain) != sealed) return std::nullopt;
  return plain;
}

// Passes the zero position, so the snapshot does not build on an earlier one of a series.
expected<SnapshotWritten, StoreError> write_from_start(
    const store::Store& store, ByteSink& out, bool with_account_key,
    const std::optional<std::vector<std::string>>& only_rooms) {
  return write_snapshot(store, out, with_account_key, only_rooms, SnapshotSince{});
}

}  // namespace

expected<void, std::string> SealedSink::write(std::string_view bytes) {
  auto written = writer_.write(as_bytes(bytes));
  if (!written) return unexpected(written.error().to_string());
  return {};
}

// The first failure is kept, and later reads return it without touching the reader again. It is
// marked as not interrupted, so a line reader stops instead of repeating the read.
expected<std::size_t, SourceError> SealedSource::read(std::span<char> out) {
  if (file_error_) return unexpected(SourceError{file_error_->to_string(), false});
  auto n = reader_.read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  if (!n) {
    file_error_ = n.error();
    return unexpected(SourceError{n.error().to_string(), false});
  }
  return *n;
}

// Leaves the writer unfinished. The caller must call finish afterwards, as seal_file_to_temp does,
// to get the key, digest and sizes.
expected<std::uint64_t, StoreError> write_full_sealed_snapshot(
    const store::Store& store, files::SealedWriter& writer, bool with_account_key,
    const std::optional<std::vector<std::string>>& only_rooms) {
  SealedSink sink(writer);
  NV_TRY(SnapshotWritten written, write_from_start(store, sink, with_account_key, only_rooms));
  return written.records;
}

expected<std::uint64_t, StoreError> write_snapshot_for_export(
    const store::Store& store, ByteSink& out, bool with_account_key,
    const std::optional<std::vector<std::string>>& only_rooms) {
  NV_TRY(SnapshotWritten written, write_from_start(store, out, with_account_key, only_rooms));
  return written.records;
}

// On success the file stays, and its path goes to the caller along with the key and digest. On any
// failure after the file was made, it is removed here.
expected<SealedTemp, NetError> seal_file_to_temp(const store::Store& store, bool with_account_key,
                                                 const std::optional<std::vector<std::string>>& only_rooms) {
  const std::filesystem::path path =
      files::temp_file_path(fmt::format("nolvane-sealed-{}.tmp", records::new_message_id()));
  // Exclusive: whatever already lies at that name is not ours to fill or remove.
  if (auto made = files::create_private_file(path); !made) {
    return unexpected(NetError::connection_failed(made.error()));
  }
  // The steps run in a lambda so that each early return meets the one cleanup below. The writer is
  // local to it and is therefore destroyed, with the file sink it holds, before the file is
  // removed.
  auto sealed = [&]() -> expected<SealedTemp, NetError> {
    auto file = files::FileSink::create(path);
    if (!file) {
      return unexpected(NetError::connection_failed(
          fmt::format("making {} failed: {}", path_to_message_text(path), file.error())));
    }
    auto writer = files::SealedWriter::create(std::make_unique<files::FileSink>(std::move(*file)));
    if (!writer) return unexpected(NetError::file_invalid(writer.error().to_string()));
    auto records = write_full_sealed_snapshot(store, *writer, with_account_key, only_rooms);
    if (!records) return unexpected(NetError::store(std::move(records.error())));
    // Must come after the last record, since finishing uses up the writer. The size and sealed
    // size returned here are what a later opening of the file is checked against.
    auto info = std::move(*writer).finish();
    if (!info) return unexpected(NetError::file_invalid(info.error().to_string()));
    return SealedTemp{path, std::move(info->key), std::move(info->digest), info->size, info->sealed_size};
  }();
  if (!sealed) files::remove_file_if_present(path);
  return sealed;
}

// Reads in a chain: file, sealed reader, SealedSource, then read_snapshot into the store. Each
// link refers to or owns the one before it, so the reader must stay alive until the read is over.
expected<SnapshotCounts, NetError> open_history_file(store::Store& store, const std::filesystem::path& path,
                                                     BytesView key, BytesView sha256,
                                                     std::uint64_t sealed_size) {
  auto file = files::FileSource::open(path);
  if (!file) {
    return unexpected(NetError::connection_failed(
        fmt::format("opening {} failed: {}", path_to_message_text(path), file.error())));
  }
  // The reader checks the plain length; a sealed size that no plain length
  // seals to cannot be right, whatever the file holds.
  const std::optional<std::uint64_t> plain = plain_length_of(sealed_size);
  if (!plain) {
    return unexpected(NetError::file_invalid(
        files::FileError::damaged(fmt::format("{} bytes is not the size of any sealed file", sealed_size))
            .to_string()));
  }
  auto reader =
      files::SealedReader::open(std::make_unique<files::FileSource>(std::move(*file)), key, sha256, *plain);
  if (!reader) return unexpected(NetError::file_invalid(reader.error().to_string()));
  SealedSource source(*reader);
  auto counts = read_snapshot(store, source);
  if (!counts) {
    // Asked first, because a file that fails to open up in the middle also ends read_snapshot with
    // an error. Without this check, a damaged file would be reported as a store failure.
    if (source.file_error()) return unexpected(NetError::file_invalid(source.file_error()->to_string()));
    return unexpected(NetError::store(std::move(counts.error())));
  }
  return std::move(*counts);
}

// The records go in before the gap is closed. If reading fails, the function returns early and the
// gap stays open, so missing messages are not marked as present.
expected<void, NetError> parse_history_answer(store::Store& store, const HistoryAnswer& answer) {
  if (!answer.path) return unexpected(NetError::unexpected("a history answer has no path"));
  if (!answer.key) return unexpected(NetError::unexpected("a history answer has no key"));
  if (!answer.sha256) return unexpected(NetError::unexpected("a history answer has no hash"));
  // The scratch file a failed cleanup leaves is encrypted under a key already
  // gone, and the next read removes it first: the counts are not needed here.
  NV_TRY_VOID(open_history_file(store, *answer.path, answer.key->view(), *answer.sha256, answer.sealed_size));
  // Closes only the overlap of what was asked for and what the answer covers. Asked 10 to 50 and
  // answered 20 to 80 gives 20 to 50: 10 to 19 was not delivered, and 51 to 80 was not asked for.
  const std::uint64_t from = std::max(answer.asked.from, answer.answered.from);
  const std::uint64_t to = std::min(answer.asked.to, answer.answered.to);
  auto closed = store::close_gap_range(store, answer.room, from, to);
  if (!closed) return unexpected(NetError::store(std::move(closed.error())));
  return {};
}

}  // namespace nolvane::core::snapshot
