/*
 * Works out which kept copies have outlived their keep time, how much space each room takes, and
 * which files on disk have lost their message. Both planners pass plan_walk a callback that picks
 * a row's keep time; plan_walk filters the rows, applies keep_time_is_due and lets add_removal
 * book each due copy. A plan only lists copies, so keep_time_of_kept_file repeats the decision for
 * one file with what the store holds at that moment. The sweep ignores keep times and compares the
 * folder with the names the store still holds.
 */
#include "core/files/thinning.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "core/files/sealed.h"
#include "core/store/helpers.h"
#include "core/store/kept_files.h"
#include "core/store/message_queries.h"
#include "core/store/outbox.h"
#include "core/store/rooms.h"

namespace nolvane::core::files {
namespace {

namespace fs = std::filesystem;
using store::MessageFileState;
using store::StoreError;

// The planners, the recheck and the report share this test, so they agree on which copies exist.
// The sweep checks `deleted` alone, because a file of a live message stays even when its copy is
// not marked as kept.
bool counts(const MessageFileState& row) {
  return !row.deleted && std::holds_alternative<store::KeepState::Kept>(row.keep.value);
}

std::string_view kind_words(FileKind kind) { return kind == FileKind::Photo ? "photos" : "other files"; }

// A room's own keep times, read once per room and kind while the rows of
// one room follow each other (the listing is ordered by room).
class RoomKeeps {
 public:
  explicit RoomKeeps(const store::Store& store) : store_(store) {}

  // A change of room drops both cached answers. A room that came back later would just be read
  // again, so the order of the rows affects the number of reads and not the result.
  expected<std::optional<KeepTime>, StoreError> of(const std::string& room, FileKind kind) {
    if (room != room_) {
      room_ = room;
      photos_.reset();
      files_.reset();
    }
    std::optional<std::optional<KeepTime>>& slot = kind == FileKind::Photo ? photos_ : files_;
    // The outer optional tells whether the store was asked, the inner one whether the room has its
    // own keep time, so "none" is remembered too.
    if (!slot) {
      NV_TRY(std::optional<KeepTime> time, room_keep_time(store_, room, kind));
      slot = time;
    }
    return *slot;
  }

 private:
  const store::Store& store_;
  std::string room_;
  std::optional<std::optional<KeepTime>> photos_;
  std::optional<std::optional<KeepTime>> files_;
};

// Takes the row's texts: the plan owns the listing it walks.
void add_removal(ThinningPlan& plan, MessageFileState& row, FileKind kind) {
  const std::uint64_t bytes = kept_copy_bytes(row.size);
  ++plan.count;
  plan.bytes = add_saturating(plan.bytes, bytes);
  // Rows come room by room, so the pair is found at the end of the list.
  RoomKindTotal* total = nullptr;
  for (auto it = plan.totals.rbegin(); it != plan.totals.rend(); ++it) {
    if (it->kind == kind && it->room == row.room) {
      total = &*it;
      break;
    }
  }
  if (total == nullptr) total = &plan.totals.emplace_back(RoomKindTotal{row.room, kind, 0, 0});
  ++total->count;
  total->bytes = add_saturating(total->bytes, bytes);
  // The moves come last because the search and the new total above still read row.room.
  plan.removals.push_back(
      {std::move(row.room), std::move(row.message_id), std::move(row.file_ref), bytes, kind});
}

// One pass over one listing; `keep_of(row, kind)` gives the keep time of a
// counted row.
template <typename KeepOf>
expected<ThinningPlan, StoreError> plan_walk(const store::Store& store, std::int64_t now, KeepOf&& keep_of) {
  NV_TRY(std::vector<MessageFileState> rows, store::all_message_files(store));
  NV_TRY(const auto awaited, store::awaited_upload_refs(store));
  // Keyed by room and reference together: a waiting upload in one room does not hold back the same
  // reference in another.
  const std::set<std::pair<std::string, std::string>> uploading(awaited.begin(), awaited.end());
  ThinningPlan plan;
  for (MessageFileState& row : rows) {
    if (!counts(row)) continue;
    // The only copy of a file its waiting post has still to upload.
    if (uploading.contains({row.room, row.file_ref})) continue;
    const FileKind kind = file_kind(row.mime);
    // Asked only for rows that passed both checks, so a keep time nobody needs cannot fail the
    // plan. An error here drops the whole plan, not just the row.
    NV_TRY(KeepTime time, keep_of(std::as_const(row), kind));
    if (keep_time_is_due(time, now, row.sent_at)) add_removal(plan, row, kind);
  }
  return plan;
}

std::optional<std::int64_t> write_time_ms(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is compared with `now` in Unix milliseconds.
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

// A download in progress: a ".part" file written less than a day before now.
bool young_part_file(const fs::path& path, const std::optional<std::int64_t>& now) {
  if (path.extension() != ".part") return false;
  // Without a readable clock no download can be judged old.
  if (!now) return true;
  const std::optional<std::int64_t> written = write_time_ms(path);
  // A write time that cannot be read or lies ahead of now does not count as young, so it does not
  // hold the file back from the sweep.
  if (!written || *written > *now) return false;
  // Strictly less: two hours (7,200,000 ms) is young, exactly 86,400,000 ms is not.
  return *now - *written < kDayMs;
}

}  // namespace

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

std::uint64_t kept_copy_bytes(std::int64_t plain_size) {
  // The clamp comes before the cast, as -5 cast to unsigned would become a size close to 2^64.
  return sealed_length(plain_size < 0 ? 0 : static_cast<std::uint64_t>(plain_size));
}

bool keep_time_is_due(KeepTime time, std::int64_t now, std::int64_t sent_at) {
  std::int64_t days = 0;
  switch (time) {
    case KeepTime::Forever:
      return false;
    case KeepTime::Days0:
      // Decided before any age is computed, so even a message dated in the future is due.
      return true;
    case KeepTime::Days7:
      days = 7;
      break;
    case KeepTime::Days30:
      days = 30;
      break;
    case KeepTime::Days90:
      days = 90;
      break;
    case KeepTime::Days365:
      days = 365;
      break;
  }
  std::int64_t age = 0;
  // An age past the 64-bit range is older than any keep time when the
  // message was sent before 1970, newer than any when it lies far ahead.
  if (__builtin_sub_overflow(now, sent_at, &age)) return sent_at < 0;
  // Seven days are 604,800,000 ms: that age stays, one millisecond more is due. A message from the
  // future has a negative age and stays.
  return age > days * kDayMs;
}

expected<ThinningPlan, StoreError> make_thinning_plan(const store::Store& store, std::int64_t now) {
  RoomKeeps rooms(store);
  // Device keep times, photos at 0 and other files at 1, each read when the first row needs it. An
  // unset one therefore fails the plan only if some counted row has no keep time from its room.
  std::optional<KeepTime> device[2];
  return plan_walk(
      store, now, [&](const MessageFileState& row, FileKind kind) -> expected<KeepTime, StoreError> {
        NV_TRY(std::optional<KeepTime> own, rooms.of(row.room, kind));
        if (own) return *own;
        std::optional<KeepTime>& slot = device[kind == FileKind::Photo ? 0 : 1];
        if (!slot) {
          NV_TRY(std::optional<KeepTime> setting, keep_time_setting(store, kind));
          if (!setting) {
            return unexpected(StoreError::invalid(
                fmt::format("the keep time for {} on this device is not set", kind_words(kind))));
          }
          slot = setting;
        }
        return *slot;
      });
}

expected<ThinningPlan, StoreError> build_storage_plan(const store::Store& store, std::int64_t now,
                                                      KeepTime device_photos, KeepTime device_files,
                                                      const std::optional<KeepProposal>& proposal) {
  RoomKeeps rooms(store);
  return plan_walk(store, now,
                   [&](const MessageFileState& row, FileKind kind) -> expected<KeepTime, StoreError> {
                     const KeepTime device = kind == FileKind::Photo ? device_photos : device_files;
                     // The proposal's room never reaches the stored keep times: a kind the
                     // proposal leaves empty goes to the given device value, even if the room has
                     // a stored one.
                     if (proposal && row.room == proposal->room) {
                       const std::optional<KeepTime>& proposed =
                           kind == FileKind::Photo ? proposal->photos : proposal->files;
                       return proposed.value_or(device);
                     }
                     NV_TRY(std::optional<KeepTime> own, rooms.of(row.room, kind));
                     return own.value_or(device);
                   });
}

expected<bool, StoreError> keep_time_of_kept_file(const store::Store& store, std::int64_t now,
                                                  std::string_view room, std::string_view file_ref) {
  NV_TRY(std::optional<MessageFileState> row, store::message_file_state(store, room, file_ref));
  if (!row || !counts(*row)) return false;
  const FileKind kind = file_kind(row->mime);
  NV_TRY(std::optional<KeepTime> time, room_keep_time(store, room, kind));
  // Same order as make_thinning_plan, room first and then device, but an unset device time means
  // "not due" here instead of an error.
  if (!time) {
    NV_TRY(time, keep_time_setting(store, kind));
  }
  if (!time) return false;
  return keep_time_is_due(*time, now, row->sent_at);
}

expected<std::vector<RoomSpace>, StoreError> build_storage_report(const store::Store& store) {
  NV_TRY(std::vector<store::RoomTextBytes> text, store::room_text_bytes(store));
  std::map<std::string, std::uint64_t, std::less<>> text_of;
  // A new entry starts at zero, so several entries for one room add up; a negative count adds
  // nothing.
  for (const store::RoomTextBytes& t : text)
    text_of[t.room] = add_saturating(text_of[t.room], t.bytes < 0 ? 0 : static_cast<std::uint64_t>(t.bytes));

  NV_TRY(std::vector<std::string> ids, store::room_ids(store));
  std::vector<RoomSpace> spaces;
  spaces.reserve(ids.size());
  std::map<std::string_view, std::size_t, std::less<>> index;
  for (std::string& id : ids) spaces.push_back(RoomSpace{std::move(id), {}, {}, 0, 0, 0});
  // The keys are views into spaces[i].room, so the index is built only after the last push_back;
  // growing `spaces` later would leave them dangling.
  for (std::size_t i = 0; i < spaces.size(); ++i) index.emplace(spaces[i].room, i);

  NV_TRY(std::vector<MessageFileState> rows, store::all_message_files(store));
  // Rows come room by room: one look-up per room, not per row.
  std::string_view last_room;
  RoomSpace* space = nullptr;
  for (const MessageFileState& row : rows) {
    if (!counts(row)) continue;
    // For a room missing from the list `space` stays null, so each of its rows is looked up again
    // and skipped.
    if (space == nullptr || row.room != last_room) {
      last_room = row.room;
      const auto it = index.find(row.room);
      space = it == index.end() ? nullptr : &spaces[it->second];
      if (space == nullptr) continue;
    }
    std::uint64_t& sum = file_kind(row.mime) == FileKind::Photo ? space->photo_bytes : space->file_bytes;
    sum = add_saturating(sum, kept_copy_bytes(row.size));
  }

  for (RoomSpace& s : spaces) {
    if (const auto it = text_of.find(s.room); it != text_of.end()) s.text_bytes = it->second;
    // These stay empty for a room that follows the device; the device's value is not filled in.
    NV_TRY(s.photos_keep, room_keep_time(store, s.room, FileKind::Photo));
    NV_TRY(s.files_keep, room_keep_time(store, s.room, FileKind::Other));
  }
  return spaces;
}

expected<std::uint64_t, StoreError> sweep_kept_files_folder(const store::Store& store) {
  std::optional<std::int64_t> now;
  // A failed clock read is not an error: `now` stays empty and young_part_file then keeps all
  // ".part" files.
  if (auto read = store::now_ms(store)) now = *read;

  // Both listings are read before the folder is touched, so a store failure returns with nothing
  // removed.
  NV_TRY(std::vector<MessageFileState> rows, store::all_message_files(store));
  // "{room}/{name}" of every copy a live message names.
  std::set<std::string, std::less<>> named;
  for (const MessageFileState& row : rows) {
    if (row.deleted) continue;
    auto path = kept_file_path_in(fs::path(), row.room, row.file_ref);
    if (!path) continue;
    named.insert(path->generic_string());
  }
  NV_TRY(const auto awaited, store::awaited_upload_refs(store));
  for (const auto& [room, ref] : awaited) {
    if (auto path = kept_file_path_in(fs::path(), room, ref)) named.insert(path->generic_string());
  }

  std::uint64_t removed = 0;
  std::error_code ec;
  fs::directory_iterator rooms(store.kept_files_folder(), ec);
  if (ec) return removed;
  // An error while stepping ends the walk without throwing, and the count so far is returned.
  for (; rooms != fs::directory_iterator(); rooms.increment(ec)) {
    if (ec) break;
    // A link here is not a room folder: following it would sweep a folder outside the profile.
    std::error_code entry_ec;
    const fs::file_status status = rooms->symlink_status(entry_ec);
    if (entry_ec || !fs::is_directory(status)) continue;
    const std::string room = rooms->path().filename().string();
    std::error_code list_ec;
    fs::directory_iterator files(rooms->path(), list_ec);
    if (list_ec) continue;
    for (; files != fs::directory_iterator(); files.increment(list_ec)) {
      if (list_ec) break;
      const fs::path& path = files->path();
      std::error_code file_ec;
      // This check follows links: a link to a regular file goes on to the tests below, while a
      // dangling link or one to a folder is skipped.
      if (!files->is_regular_file(file_ec) || file_ec) continue;
      // Built in the same "{room}/{name}" form as the set, otherwise no name would match and live
      // copies would go.
      if (named.contains((fs::path(room) / path.filename()).generic_string())) continue;
      if (young_part_file(path, now)) continue;
      std::error_code remove_ec;
      // remove() deletes a link itself, not its target, and returns false if the file is already
      // gone, so only files this call deleted are counted.
      if (fs::remove(path, remove_ec) && !remove_ec) ++removed;
    }
  }
  return removed;
}

}  // namespace nolvane::core::files
