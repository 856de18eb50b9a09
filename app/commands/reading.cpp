#include "app/commands/reading.h"

#include <fmt/format.h>

#include <utility>

#include "app/checks/file_lookup.h"
#include "app/device.h"
#include "app/errors/error_path.h"
#include "app/errors/kept_errors.h"
#include "app/errors/readable.h"
#include "app/errors/report_facts.h"
#include "app/own_identity.h"
#include "app/rows/json_writer.h"
#include "app/rows/member_rows.h"
#include "app/rows/message_rows.h"
#include "app/rows/rooms_rows.h"
#include "app/rows/search_hits.h"
#include "app/support/guards.h"
#include "base/unicode.h"
#include "core/net/store_adapter.h"
#include "core/store/identity.h"
#include "core/store/message_queries.h"
#include "core/store/search.h"
#include "proto/identity.h"

namespace nolvane::app::commands {

std::string link_refused_text(std::string_view url) {
  return fmt::format("only http://, https:// and mailto: links can be opened: {}", url);
}

CommandResult rooms_body(AppHandle& app, const CommandArgs&) {
  // A backup's wait is waited out; a command's or the answering's is read through.
  CoreLock lock = lock_for_reading_past_backup(*app.state.core());
  auto store = read_store(*lock);
  if (!store) return unexpected(ui_error(store.error()));
  auto rooms = rows::room_summaries(store->get());
  if (!rooms) return unexpected(ui_error(rooms.error()));
  for (rows::RoomSummary& room : *rooms) {
    auto kept = lock->room_sync_errors.find(room.id);
    if (kept != lock->room_sync_errors.end())
      room.sync_error = error_text_with_names(store->get(), kept->second);
  }
  lock.unlock();
  return Reply::written(rows::to_json(*rooms));
}

CommandResult members_body(AppHandle& app, const CommandArgs& args) {
  CoreLock lock = lock_for_reading(*app.state.core());
  auto store = read_store(*lock);
  if (!store) return unexpected(ui_error(store.error()));
  auto members = rows::member_rows(store->get(), args.string("room"));
  if (!members) return unexpected(ui_error(members.error()));
  lock.unlock();
  return Reply::written(rows::to_json(*members));
}

CommandResult room_rights_body(AppHandle& app, const CommandArgs& args) {
  CoreLock lock = lock_for_reading(*app.state.core());
  auto store = read_store(*lock);
  if (!store) return unexpected(ui_error(store.error()));
  auto rights = rows::room_roles_row(store->get(), args.string("room"));
  if (!rights) return unexpected(ui_error(rights.error()));
  lock.unlock();
  return Reply::written(rows::to_json(*rights));
}

CommandResult search_body(AppHandle& app, const CommandArgs& args) {
  const std::string& query = args.string("query");
  if (trim_white_space(query).empty()) return json::Value(json::Array{});
  core::store::SearchFilters filters;
  if (auto room = args.optional_string("room")) {
    std::string_view trimmed = trim_white_space(*room);
    if (!trimmed.empty()) filters.room = std::string(trimmed);
  }
  std::shared_ptr<DeviceReader> reader;
  {
    // Held only to find the reader: a search at every key never holds up a
    // sync pass or a send.
    CoreLock lock = lock_for_reading(*app.state.core());
    auto found = device_reader(*lock);
    if (!found) return unexpected(ui_error(found.error()));
    reader = std::move(*found);
  }
  std::unique_lock reading(reader->mutex);
  const core::store::Store& store = reader->store;
  auto found = core::store::search(store, query, filters);
  if (!found) return unexpected(ui_error("the search could not be done: " + found.error().message()));
  auto own = stored_own_identity(store);
  if (!own) return unexpected(ui_error(own.error()));
  std::optional<std::string> me;
  if (*own) me = std::string(proto::person_of(**own));
  auto hits = rows::search_hits(*found, query, store, me, rows::store_agent_records(store));
  if (!hits) return unexpected(ui_error(hits.error()));
  reading.unlock();
  return Reply::written(rows::to_json(*hits));
}

CommandResult find_md_file_body(AppHandle& app, const CommandArgs& args) {
  const std::string& room = args.string("room");
  const std::string& name = args.string("name");
  CoreLock lock = lock_when_idle_within(app.state);
  auto store = store_of_state(*lock);
  if (!store) return unexpected(ui_error(store.error()));
  auto named = core::store::room_files_named(**store, room, name);
  if (!named)
    return unexpected(ui_error("the files of a message could not be read: " + named.error().message()));
  lock.unlock();
  for (const core::store::NamedFile& file : *named) {
    if (rows::attachment_kind(name, file.mime) != "md") continue;
    json::Object found;
    found.push_back({"room", json::Value(room)});
    found.push_back({"message", json::Value(file.message_id)});
    found.push_back({"index", json::Value(file.index)});
    found.push_back({"name", json::Value(name)});
    return json::Value(std::move(found));
  }
  return json::Value(nullptr);
}

CommandResult room_pause_count_body(AppHandle& app, const CommandArgs& args) {
  const std::string& room = args.string("room");
  CoreLock lock = lock_for_reading(*app.state.core());
  auto store = read_store(*lock);
  if (!store) return unexpected(ui_error(store.error()));
  auto count = core::store::automatic_posts_in_a_row(store->get(), room);
  lock.unlock();
  if (!count)
    return unexpected(ui_error("the room's agent answers could not be read: " + count.error().message()));
  return json::Value(static_cast<std::int64_t>(*count));
}

CommandResult open_link_body(AppHandle& app, const CommandArgs& args) {
  const std::string& url = args.string("url");
  if (!checks::link_scheme_allowed(url)) return unexpected(ui_error(link_refused_text(url)));
  // The opener's own text is dropped: it may carry the link or a path.
  if (!app.platform.opener.open_uri(trim_white_space(url))) return unexpected(ui_error(kLinkCouldNotOpen));
  return json::Value(nullptr);
}

CommandResult device_name_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_for_reading_past_backup(*app.state.core());
  // While the client is lent the store is open all the same: its identity
  // is read through the reader, not made up.
  auto name = [&]() -> expected<std::string, std::string> {
    if (lock->device || !lock->busy) return this_device_identity(*lock);
    NV_TRY(const ReadStore store, read_store(*lock));
    return this_device_identity(*lock, store.get());
  }();
  lock.unlock();
  if (!name) return unexpected(ui_error(name.error()));
  return json::Value(device_label(*name));
}

CommandResult fault_report_text_body(AppHandle& app, const CommandArgs& args) {
  const std::optional<std::string> note = args.optional_string("note");
  SharedCore& core = *app.state.core();
  CoreLock lock = lock_when_idle(core);
  const FaultReportFacts facts =
      fault_report_facts(fault_facts_state(*lock), process_kept_errors(), app.state.profile(), note);
  std::string text = write_fault_report(facts);
  lock.unlock();
  return json::Value(std::move(text));
}

}  // namespace nolvane::app::commands
