/*
 * Walks the store's message files and turns the sealed kept ones into plain files in the export
 * folder. copy_kept_files decides which files count and where each copy goes; copy_one makes a
 * single copy and sorts its failures into two kinds. Trouble with the source (path, key, hash,
 * damaged content) belongs to that one file and the walk goes on, while trouble writing the
 * destination ends the export. Counts go straight into the caller's CopyCounts during the walk, so
 * an early error leaves them partly filled.
 */
#include "core/export/copies.h"

#include <algorithm>
#include <array>
#include <memory>

#include "core/files/keep_times.h"
#include "core/files/sealed.h"
#include "core/files/streams.h"
#include "core/records/settings.h"
#include "core/store/kept_files.h"
#include "core/store/message_queries.h"

namespace nolvane::core::exporting {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStep = "reading the files this computer keeps";

ExportError write_failed(const std::string& cause) {
  return {"copying files", "the copy could not be written: " + cause};
}

// Either a per-file reason (the copy is listed as failed) or an error that
// ends the export.
struct CopyFailure {
  // One of the two is set in each failure. copy_kept_files tests `fatal` first and then reads
  // `reason` without a check, so a failure with neither set would be undefined behaviour there.
  std::optional<std::string> reason;
  std::optional<ExportError> fatal;
};

// Checks path, key, hash and source before it creates the destination, so those failures leave no
// file behind. `destination` must not exist yet.
expected<void, CopyFailure> copy_one(const store::Store& store, const store::MessageFileState& file,
                                     const fs::path& destination) {
  auto kept = files::kept_file_path(store, file.room, file.file_ref);
  if (!kept) return unexpected(CopyFailure{kept.error().message(), std::nullopt});
  const std::optional<Bytes> key = records::settings_hex_decode(file.key);
  if (!key || key->size() != files::kFileKeySize)
    return unexpected(CopyFailure{"the file's key is not 32 bytes of hex", std::nullopt});
  const std::optional<Bytes> digest = records::settings_hex_decode(file.sha256);
  if (!digest || digest->size() != 32)
    return unexpected(CopyFailure{"the file's hash is not 32 bytes of hex", std::nullopt});
  auto source = files::FileSource::open(*kept);
  if (!source)
    return unexpected(CopyFailure{"its kept copy could not be read: " + source.error(), std::nullopt});
  // A negative stored size is raised to 0 before the cast; -1 would otherwise turn into 2^64 - 1.
  auto reader =
      files::SealedReader::open(std::make_unique<files::FileSource>(std::move(*source)), *key, *digest,
                                static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0)));
  if (!reader) return unexpected(CopyFailure{reader.error().to_string(), std::nullopt});

  auto sink = files::FileSink::create_new(destination);
  if (!sink) return unexpected(CopyFailure{std::nullopt, write_failed(sink.error())});
  std::array<std::uint8_t, files::kPieceSize> buffer;
  for (;;) {
    auto n = reader->read(buffer);
    if (!n) {
      (void)sink->close();
      // The error_code form keeps a failed removal from throwing, so the reason returned is still
      // the read error.
      std::error_code ec;
      fs::remove(destination, ec);
      return unexpected(CopyFailure{n.error().to_string(), std::nullopt});
    }
    // A read of zero bytes is the end of the content; a shorter last piece is written with its own
    // length, not the buffer's.
    if (*n == 0) break;
    if (auto written = sink->write(BytesView(buffer.data(), *n)); !written)
      return unexpected(CopyFailure{std::nullopt, write_failed(written.error())});
  }
  // A copy counts as done once the close has passed too, since a write can still fail there.
  if (auto closed = sink->close(); !closed)
    return unexpected(CopyFailure{std::nullopt, write_failed(closed.error())});
  return {};
}

}  // namespace

std::string copy_name(std::int64_t sent_at, std::string_view message_id, std::string_view file_name) {
  std::string safe = export_file_name(file_name, "file", 100);
  // "x. ." has its last other character at index 0 and becomes "x"; "   " has none, so it stays as
  // it is instead of becoming empty.
  const std::size_t last = safe.find_last_not_of(". ");
  if (last != std::string::npos) safe.resize(last + 1);
  return export_date_text(sent_at) + "-" + std::string(message_id.substr(0, 8)) + "-" + safe;
}

expected<std::vector<MissingFile>, ExportError> copy_kept_files(const store::Store& store,
                                                                const fs::path& folder,
                                                                const RoomTexts& stems,
                                                                const RoomTexts& titles, CopyCounts& counts) {
  auto all = store::all_message_files(store);
  if (!all) return unexpected(ExportError{std::string(kStep), all.error().message()});
  std::vector<MissingFile> missing;
  for (const store::MessageFileState& file : *all) {
    if (file.deleted) continue;
    auto hidden = store::is_message_hidden(store, file.message_id);
    if (!hidden) return unexpected(ExportError{std::string(kStep), hidden.error().message()});
    if (*hidden) continue;
    const auto title = titles.find(file.room);
    // A room without a title is listed under its id.
    const std::string room_title = title != titles.end() ? title->second : file.room;
    // Tested before the stem is looked up, so a missing file is listed even when its room has no
    // folder name.
    if (!std::holds_alternative<store::KeepState::Kept>(file.keep.value)) {
      ++counts.files_missing;
      missing.push_back({room_title, file.name});
      continue;
    }
    const auto stem = stems.find(file.room);
    if (stem == stems.end()) continue;

    const fs::path room_folder = folder / "files" / stem->second;
    std::error_code ec;
    // A folder that already exists is no error here, so the second file of a room passes through
    // the same call.
    fs::create_directories(room_folder, ec);
    if (ec) return unexpected(ExportError{"copying files", ec.message()});
    const std::string name = copy_name(file.sent_at, file.message_id, file.name);
    fs::path destination = room_folder / name;
    // The number goes after the whole name, extension included: a second "ref_3.bin" becomes
    // "ref_3.bin-2", a third "ref_3.bin-3".
    for (std::uint64_t n = 2; export_entry_exists(destination); ++n)
      destination = room_folder / (name + "-" + std::to_string(n));

    auto copied = copy_one(store, file, destination);
    if (copied) {
      ++counts.files_copied;
      continue;
    }
    if (copied.error().fatal) return unexpected(std::move(*copied.error().fatal));
    counts.files_failed.push_back({file.name, std::move(*copied.error().reason)});
  }
  return missing;
}

}  // namespace nolvane::core::exporting
