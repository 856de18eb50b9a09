/*
 * Builds the storage screen's answers from this device's store, with the agents' stores adding
 * their text bytes to the report. The plan and the keep-time change parse one shared argument form
 * before they lock, so a bad keep time ends either before the store is touched. The plan totals,
 * room by room, what the proposed times would remove; the change writes them and lets the thinning
 * remove the files. The inner steps return error texts, which the three bodies turn into the
 * command's failure.
 */
#include "app/commands/storage_commands.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/backup/thin_kept_files.h"
#include "app/errors/readable.h"
#include "app/local_data.h"
#include "app/rows/account_rows.h"
#include "app/rows/json_writer.h"
#include "app/rows/rooms_rows.h"
#include "app/support/guards.h"
#include "core/files/keep_times.h"
#include "core/files/thinning.h"
#include "core/net/store_adapter.h"
#include "core/store/message_queries.h"

namespace nolvane::app {

// Works on finished rows and rebuilds a touched total from its parts, so several agents may add to
// one room: text 100, photos 20 and files 5 with agents' 40 and 10 give text 150 and total 175.
void storage_report_total(std::vector<rows::RoomKeep>& rooms,
                          const std::vector<std::vector<core::store::RoomTextBytes>>& agents) {
  for (const auto& list : agents) {
    for (const core::store::RoomTextBytes& figure : list) {
      for (rows::RoomKeep& row : rooms) {
        if (row.room != figure.room) continue;
        // A negative figure counts as 0; cast as it is, -1 would become the largest 64-bit number
        // and pin the room's text at the maximum.
        const std::uint64_t bytes = figure.bytes < 0 ? 0 : static_cast<std::uint64_t>(figure.bytes);
        row.text = core::files::add_saturating(row.text, bytes);
        row.total = core::files::add_saturating(core::files::add_saturating(row.text, row.photos), row.files);
        break;
      }
    }
  }
}

}  // namespace nolvane::app

namespace nolvane::app::commands {
namespace {

using core::files::add_saturating;
using core::files::FileKind;
using core::files::KeepTime;

constexpr std::string_view kDeviceKeepTimesNotSet =
    "the keep times of this device are not set; reopen the app or set them on the storage screen";

std::optional<std::string> keep_text(const std::optional<KeepTime>& time) {
  if (!time) return std::nullopt;
  return core::files::format_keep_time(*time);
}

// Indexes the summaries for the lookups of the report and the plan. The key is copied before the
// summary is moved, since a pair builds its first member first; on a repeated id the first summary
// stays.
std::map<std::string, rows::RoomSummary, std::less<>> summaries_by_id(std::vector<rows::RoomSummary> list) {
  std::map<std::string, rows::RoomSummary, std::less<>> out;
  for (rows::RoomSummary& s : list) out.emplace(s.id, std::move(s));
  return out;
}

// Without a room the times are meant for the device and both are set, which write_keep_times
// relies on without a test. With a room, an empty time means that the room's own time is to be
// cleared.
struct KeepArguments {
  std::optional<std::string> room;
  std::optional<KeepTime> photos;
  std::optional<KeepTime> files;
};

// Both arguments, required for the device.
expected<KeepArguments, std::string> keep_arguments(const CommandArgs& args) {
  KeepArguments out;
  out.room = args.optional_string("room");
  // The room has to be read first, because its absence is what makes a time required: an empty
  // text is refused for the device and leaves the time unset for a room.
  NV_TRY(out.photos, keep_time_argument(args.string("photos"), !out.room));
  NV_TRY(out.files, keep_time_argument(args.string("files"), !out.room));
  return out;
}

// The device's stored keep time for the kind, or `missing` when none is set.
expected<KeepTime, std::string> device_keep_time(const core::store::Store& store, FileKind kind,
                                                 std::string_view missing) {
  auto time = core::files::keep_time_setting(store, kind);
  // Two failures lie in this result: the setting could not be read, as when it is not stored as
  // text, or it was read and is not there.
  if (!time) return unexpected(time.error().message());
  if (!*time) return unexpected(std::string(missing));
  return **time;
}

expected<rows::StorageReport, std::string> read_storage_report(CoreState& state) {
  // Through the reader while the client is lent to a command.
  NV_TRY(const ReadStore read, read_store(state));
  const core::store::Store* const store = &read.get();
  rows::StorageReport report;
  NV_TRY(const KeepTime photos, device_keep_time(*store, FileKind::Photo, kDeviceKeepTimesNotSet));
  NV_TRY(const KeepTime files, device_keep_time(*store, FileKind::Other, kDeviceKeepTimesNotSet));
  report.device = {core::files::format_keep_time(photos), core::files::format_keep_time(files)};
  auto spaces = core::files::build_storage_report(*store);
  if (!spaces) return unexpected("the storage figures could not be read: " + spaces.error().message());
  NV_TRY(auto list, rows::room_summaries(*store));
  const auto summaries = summaries_by_id(std::move(list));
  NV_TRY(auto unsearchable, unsearchable_kept_files(*store));

  for (core::files::RoomSpace& space : *spaces) {
    rows::RoomKeep row;
    if (const auto it = summaries.find(space.room); it != summaries.end()) {
      row.name = it->second.name;
      row.nickname = it->second.nickname;
      row.is_private = it->second.is_private;
    } else {
      row.name = rows::shown_room_name(space.room, std::nullopt);
    }
    row.text = space.text_bytes;
    row.photos = space.photo_bytes;
    row.files = space.file_bytes;
    row.total = add_saturating(add_saturating(row.text, row.photos), row.files);
    row.photos_keep = keep_text(space.photos_keep);
    row.files_keep = keep_text(space.files_keep);
    if (auto it = unsearchable.find(space.room); it != unsearchable.end())
      row.not_searchable = std::move(it->second);
    // Moved last, since the lookups and the fallback name above still read the id.
    row.room = std::move(space.room);
    report.rooms.push_back(std::move(row));
  }

  // An agent whose figures cannot be read is left out.
  std::vector<std::vector<core::store::RoomTextBytes>> agents;
  for (auto& [id, client] : state.agent_clients) {
    auto agent_store = core::net::store_of(client, "the storage report");
    if (!agent_store) continue;
    if (auto bytes = core::store::room_text_bytes(**agent_store)) agents.push_back(std::move(*bytes));
  }
  storage_report_total(report.rooms, agents);
  return report;
}

expected<rows::StoragePlan, std::string> read_storage_plan(CoreState& state, const KeepArguments& keep) {
  NV_TRY(core::net::RelayClient * client, store_or_busy_error(state));
  NV_TRY(core::store::Store * store, store_of_state(state));
  // The stored times are needed even when the arguments replace both, so a device without them
  // gets an error instead of a preview.
  NV_TRY(const KeepTime stored_photos,
         device_keep_time(*store, FileKind::Photo, "the keep time for photos on this device is not set"));
  NV_TRY(
      const KeepTime stored_files,
      device_keep_time(*store, FileKind::Other, "the keep time for other files on this device is not set"));
  NV_TRY(const std::int64_t now, now_unix_ms(client->clock()));

  std::optional<core::files::KeepProposal> proposal;
  KeepTime photos = stored_photos;
  KeepTime files = stored_files;
  // A room's change goes in as a proposal next to the stored device times; a device change
  // replaces those times and has no proposal. With photos stored as 30 days, room R and 7 days
  // give a proposal of 7 for R while the device stays at 30; without a room the device's 30
  // becomes 7.
  if (keep.room) {
    proposal = core::files::KeepProposal{*keep.room, keep.photos, keep.files};
  } else {
    // Both are required for the device, so both are present.
    photos = keep.photos.value_or(stored_photos);
    files = keep.files.value_or(stored_files);
  }
  auto plan = core::files::build_storage_plan(*store, now, photos, files, proposal);
  if (!plan) return unexpected("the thinning plan could not be made: " + plan.error().message());
  NV_TRY(auto list, rows::room_summaries(*store));
  const auto summaries = summaries_by_id(std::move(list));

  // By the bytes of the room ids.
  std::map<std::string, rows::RoomStorage> rooms;
  // The plan lists totals by room and kind, and both kinds of a room fold into one row. Two photos
  // of 300 bytes in all and one other file of 50 give photos 2 and 300, files 1 and 50, total 3
  // and 350.
  for (const core::files::RoomKindTotal& total : plan->totals) {
    auto [it, added] = rooms.try_emplace(total.room);
    rows::RoomStorage& room = it->second;
    if (added) {
      if (const auto s = summaries.find(total.room); s != summaries.end()) {
        room.name = s->second.name;
        room.is_private = s->second.is_private;
      } else {
        room.name = rows::shown_room_name(total.room, std::nullopt);
      }
    }
    rows::FileCount& kind = total.kind == FileKind::Photo ? room.photos : room.files;
    kind.count = add_saturating(kind.count, total.count);
    kind.bytes = add_saturating(kind.bytes, total.bytes);
    room.total.count = add_saturating(room.total.count, total.count);
    room.total.bytes = add_saturating(room.total.bytes, total.bytes);
  }
  rows::StoragePlan out;
  out.total = {plan->count, plan->bytes};
  for (auto& [id, room] : rooms) out.rooms.push_back(std::move(room));
  return out;
}

// Each write is a store write of its own; one made before a failure stays.
expected<void, std::string> write_keep_times(CoreState& state, const KeepArguments& keep) {
  NV_TRY(core::store::Store * store, store_of_state(state));
  for (const FileKind kind : {FileKind::Photo, FileKind::Other}) {
    const std::optional<KeepTime>& time = kind == FileKind::Photo ? keep.photos : keep.files;
    expected<void, core::store::StoreError> written;
    if (!keep.room) {
      // Not empty here: keep_arguments refuses a device change that lacks either time.
      written = core::files::set_keep_time(*store, kind, *time);
    } else if (time) {
      written = core::files::set_room_keep_time(*store, *keep.room, kind, *time);
    } else {
      written = core::files::clear_room_keep_time(*store, *keep.room, kind);
    }
    if (!written) return unexpected(written.error().message());
  }
  return {};
}

}  // namespace

CommandResult storage_report_body(AppHandle& app, const CommandArgs&) {
  const std::filesystem::path profile = app.state.profile();
  // This lock still lets the report in while the client is lent for a job other than a backup; the
  // read then goes through the store's reader.
  CoreLock lock = lock_for_reading(*app.state.core());
  auto report = read_storage_report(*lock);
  if (!report) return command_failure(report.error());
  lock.unlock();
  // Walking the folders can take long: never under the lock.
  const StorageSizes sizes = store_file_sizes(profile);
  report->store_bytes = sizes.store;
  report->files_bytes = sizes.files;
  report->agents_bytes = sizes.agents;
  report->app_bytes = sizes.total;
  report->free_bytes = std::nullopt;
  return Reply::written(rows::to_json(*report));
}

CommandResult storage_plan_body(AppHandle& app, const CommandArgs& args) {
  auto keep = keep_arguments(args);
  if (!keep) return command_failure(keep.error());
  CoreLock lock = lock_app_state(*app.state.core());
  auto plan = read_storage_plan(*lock, *keep);
  if (!plan) return command_failure(plan.error());
  lock.unlock();
  return Reply::written(rows::to_json(*plan));
}

CommandResult apply_keep_body(AppHandle& app, const CommandArgs& args) {
  auto keep = keep_arguments(args);
  if (!keep) return command_failure(keep.error());
  {
    // The lock ends with this block, before the thinning is handed the core to lock for itself. A
    // failure of the thinning therefore leaves the new keep times stored.
    CoreLock lock = lock_app_state(*app.state.core());
    if (auto written = write_keep_times(*lock, *keep); !written) return command_failure(written.error());
  }
  auto thinned = thin_kept_files(*app.state.core());
  if (!thinned) return command_failure(thinned.error());
  return Reply::written(rows::to_json(rows::FileCount{thinned->count, thinned->bytes}));
}

}  // namespace nolvane::app::commands
