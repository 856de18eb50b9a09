/*
 * Runs both ends of a kept file's download for a person's device; the transfer itself happens
 * between them, elsewhere. fetch_device_files picks due rows from the store, applies the keep
 * rules and puts prepared downloads on the client's pending_moves. Their outcomes later come to
 * keep_downloaded_file, which renames the part file, marks the row kept and takes the file out of
 * the client's moving set. Both ends send failures through record_file_failure, whose stored count
 * and text decide the next try and whether the person sees a note.
 */
#include "core/sync/device_files.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/encoding.h"
#include "core/files/keep_rules.h"
#include "core/files/keep_times.h"
#include "core/files/kept_place.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/net/answer.h"
#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"
#include "core/net/transfers.h"
#include "core/ops/room_files.h"
#include "core/store/db.h"
#include "core/store/kept_files.h"
#include "core/store/unsynced_commits.h"

namespace nolvane::core::net {

namespace {

// An unusable clock gives 0 instead of an error, because the callers hand back notes and have no
// error to pass on.
std::int64_t now_or_zero(const Clock& clock) {
  auto now = now_ms(clock);
  return now ? *now : 0;
}

}  // namespace

std::optional<FileFailureNote> record_file_failure(store::Store& store, std::string_view room,
                                                   std::string_view file_ref, std::string_view name,
                                                   std::string text, bool retry, const Clock& clock) {
  std::uint32_t count = 0;
  std::optional<std::string> earlier;
  // A stored failure that cannot be read is treated like none: the count starts from 0 and the
  // text below counts as new.
  if (auto stored = store::file_keep_failure(store, room, file_ref); stored && *stored) {
    count = (*stored)->count;
    earlier = std::move((*stored)->reason);
  }
  const auto [next, new_count] = files::next_file_try(now_or_zero(clock), count, retry);
  if (auto noted = store::note_file_keep_failure(store, room, file_ref, text, next, new_count); !noted) {
    return FileFailureNote{std::string(name), fmt::format("{} (and the failure could not be recorded: {})",
                                                          text, noted.error().message())};
  }
  // With no earlier text the optional is empty and equals no string, so a first failure is always
  // shown. The same text on later tries updates the row above but stays silent.
  if (earlier == text) return std::nullopt;
  return FileFailureNote{std::string(name), std::move(text)};
}

namespace {

constexpr std::size_t kDownloadsPerPass = 4;

// Local checks come first, so a row with a bad hash, key or ref fails before the server is asked
// for anything. Every failure returns before the download is built, and the caller records it.
expected<KeptDownload, NetError> prepare_kept_download(RelayClient& client, store::Store& store,
                                                       const store::MessageFileState& row) {
  NV_TRY(Bytes sha256, answer_file_hash(row.sha256, "sha256"));
  NV_TRY(Bytes key, answer_file_hash(row.key, "key"));
  // The ref becomes part of a disk path and of the download address below, so its form is checked
  // before either is built.
  if (!is_transfer_id(row.file_ref)) {
    return unexpected(NetError::file_invalid("the file's ref is not a file reference"));
  }
  auto kept = files::kept_file_path(store, row.room, row.file_ref);
  if (!kept) return unexpected(NetError::store(std::move(kept.error())));
  if (kept->has_parent_path()) NV_TRY_VOID(files::make_kept_files_folder(kept->parent_path()));
  NV_TRY(FileReady ready, request_kept_file(client, store, row.room, row.file_ref));
  // A negative stored size counts as 0, since a direct cast to unsigned would turn -1 into a huge
  // length.
  const std::uint64_t plain = row.size < 0 ? 0 : static_cast<std::uint64_t>(row.size);
  const std::uint64_t sealed = files::sealed_length(plain);
  // The server holds the sealed form, so its size is compared with the sealed length of the size
  // the message states, not with that size itself.
  if (ready.size != sealed) {
    return unexpected(NetError::file_invalid(
        fmt::format("{} is {} bytes on the server, but its message names a file that seals to {}", row.name,
                    ready.size, sealed)));
  }
  KeptDownload d;
  d.room = row.room;
  d.file_ref = row.file_ref;
  d.name = row.name;
  // Must come before the next line, which moves the kept path away.
  d.part_path = files::join_file_name(*kept, ".part");
  d.kept_path = std::move(*kept);
  d.address = fmt::format("{}/files/{}/{}", client.server(), row.room, row.file_ref);
  d.token = std::move(ready.token);
  d.sealed_size = sealed;
  d.plain_size = plain;
  d.key = std::move(key);
  d.sha256 = std::move(sha256);
  return d;
}

}  // namespace

std::vector<FileFailureNote> fetch_device_files(RelayClient& client, const Clock& clock) {
  std::vector<FileFailureNote> notes;
  auto agent = own_identity_is_agent(client);
  // An identity that cannot be read ends the pass as quietly as an agent's does.
  if (!agent || *agent) return notes;
  auto store = store_of(client, "fetch_device_files");
  if (!store) return notes;
  // Only the rows that may be fetched now: kept, gone and deleted ones pile
  // up and would be walked again by every batch.
  const std::int64_t now = now_or_zero(clock);
  auto rows = store::due_message_files(**store, now);
  if (!rows) {
    notes.push_back({"the files of this device", rows.error().message()});
    return notes;
  }
  std::size_t queued = 0;
  auto note = [&](const store::MessageFileState& row, std::string text, bool retry) {
    if (auto n =
            record_file_failure(**store, row.room, row.file_ref, row.name, std::move(text), retry, clock)) {
      notes.push_back(std::move(*n));
    }
  };
  for (const store::MessageFileState& row : *rows) {
    // Only prepared downloads count towards the limit. If the first two rows fail and six good
    // ones follow, four are queued and the last two wait for a later pass.
    if (queued == kDownloadsPerPass) break;
    if (client.file_move_pending(row.room, row.file_ref)) continue;
    const files::FileKind kind = files::file_kind(row.mime);
    const bool photo = kind == files::FileKind::Photo;
    auto in_room = files::room_keep_time(**store, row.room, kind);
    if (!in_room) {
      note(row, in_room.error().message(), false);
      continue;
    }
    // The room's own keep time wins; the device's setting is read only when the room has none.
    std::optional<files::KeepTime> rule = *in_room;
    if (!rule) {
      auto computer = files::keep_time_setting(**store, kind);
      if (!computer) {
        note(row, computer.error().message(), false);
        continue;
      }
      if (!*computer) {
        // Recorded without a growing wait, so the file can be fetched soon after the setting is
        // made. The unchanged text keeps later passes from repeating the note.
        note(row,
             fmt::format("the keep time for {} on this device is not set, so nothing was fetched",
                         photo ? "photos" : "other files"),
             false);
        continue;
      }
      rule = *computer;
    }
    // Zero days means no copy is wanted here: the row is passed over with no note and no failure
    // recorded.
    if (*rule == files::KeepTime::Days0) continue;
    auto prepared = prepare_kept_download(client, **store, row);
    if (prepared) {
      ++queued;
      client.pending_moves.push_back(std::move(*prepared));
    } else if (!(prepared.error().kind() == NetError::Kind::Refused &&
                 prepared.error().text() == kFileNoLongerThere)) {
      // A file the server no longer has never reaches this line; other failures wait longer after
      // each try.
      note(row, prepared.error().to_string(), true);
    }
  }
  return notes;
}

std::vector<FileFailureNote> keep_downloaded_file(RelayClient& client, std::vector<FileFetchOutcome> outcomes,
                                                  const Clock& clock) {
  std::vector<FileFailureNote> notes;
  if (outcomes.empty()) return notes;
  const std::int64_t now = now_or_zero(clock);
  auto store = store_of(client, "keep_downloaded_file");
  // The batch shares one commit; each file sits in a savepoint of its own,
  // so a mark that fails rolls back alone. The commit does not wait for the
  // disk: a mark lost in a power cut only means the file is fetched again.
  std::optional<store::UnsyncedCommits> unsynced;
  std::optional<store::Transaction> batch;
  if (store) {
    // Declared before the batch, so it is destroyed after it and still stands when the transaction
    // ends.
    unsynced.emplace((*store)->connection());
    if (auto begun = store::Transaction::begin((*store)->connection())) batch.emplace(std::move(*begun));
  }
  std::vector<const KeptDownload*> marked;
  for (FileFetchOutcome& outcome : outcomes) {
    const KeptDownload& d = outcome.download;
    // Done before any branch can leave the loop body, so even without a store the file does not
    // stay listed as moving.
    client.moving.erase({d.room, d.file_ref});
    if (!store) {
      notes.push_back({d.name, store.error().to_string()});
      continue;
    }
    std::optional<store::Savepoint> one;
    if (batch) {
      if (auto begun = store::Savepoint::begin((*store)->connection(), "keep_download"))
        one.emplace(std::move(*begun));
    }
    std::optional<FileFailureNote> note;
    bool undo = false;
    if (outcome.failure) {
      note =
          record_file_failure(**store, d.room, d.file_ref, d.name, std::move(*outcome.failure), true, clock);
    } else if (std::error_code ec; std::filesystem::rename(d.part_path, d.kept_path, ec), ec) {
      files::remove_file_if_present(d.part_path);
      note = record_file_failure(**store, d.room, d.file_ref, d.name,
                                 fmt::format("the file could not be put in its kept place: {}", ec.message()),
                                 true, clock);
    } else if (auto kept = store::mark_file_kept(**store, d.room, d.file_ref, now, kept_copy_reader(**store));
               !kept) {
      note = FileFailureNote{d.name, kept.error().message()};
      undo = true;  // the savepoint's rollback takes back a mark half made
    } else {
      // The pointer stays valid because outcomes is not resized after this. The list is needed if
      // the shared commit fails.
      marked.push_back(&d);
    }
    // Recorded failures are committed here too, not only marks; only a failed mark is left to roll
    // back.
    if (one && !undo) (void)one->commit();
    if (note) notes.push_back(std::move(*note));
  }
  if (batch) {
    if (auto committed = batch->commit(); !committed) {
      // No mark was kept: the copies go too, so that store and disk agree
      // and the next pass fetches them anew.
      for (const KeptDownload* d : marked) {
        files::remove_file_if_present(d->kept_path);
        notes.push_back({d->name, committed.error().message()});
      }
    }
  }
  return notes;
}

}  // namespace nolvane::core::net
