/*
 * Keeps each room's list of files waiting to be sent and decides how a file goes out. Drops and
 * dialog choices both end in add_pending_attachments, which checks the files and answers with the
 * room's whole list plus the refusals. Entries are then found by id: they can be confirmed as
 * files, removed, marked as taken by a message, copied for sending and dropped once sent. The list
 * functions work on a WindowState that the caller has locked, while the command bodies and
 * attach_dropped_files take window_mutex themselves. Dialog waits, error reports and events happen
 * outside that lock.
 */
#include "app/commands/attachments.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>
#include <mutex>

#include "app/commands/posting.h"
#include "app/errors/error_path.h"
#include "app/report_hook.h"
#include "app/rows/list_shaping.h"
#include "app/support/guards.h"
#include "core/files/picture_kind.h"
#include "core/ops/room_files.h"

namespace nolvane::app {

namespace {

// The names must match the detector's spelling exactly, capitals included: "WebP" passes, "webp"
// would not.
bool cleanable(std::string_view format) {
  return format == "PNG" || format == "GIF" || format == "JPEG" || format == "WebP";
}

// Changes A to Z alone and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Uses find rather than operator[], so asking about a room without a list does not create one.
// Callers must handle null.
std::vector<PendingAttachment>* list_of(WindowState& window, std::string_view room) {
  auto found = window.pending.find(std::string(room));
  return found == window.pending.end() ? nullptr : &found->second;
}

}  // namespace

json::Value pending_attachment_row(const PendingAttachment& entry) {
  json::Value row;
  row.set("id", entry.id);
  row.set("name", entry.name);
  row.set("size", entry.size);
  // A picture that can go only as a file is shown as a "file", even after the person has confirmed
  // it. Confirming takes away the warning, not the kind.
  const bool photo = entry.picture && !entry.picture->only_as_file;
  row.set("kind", photo ? "photo" : "file");
  if (entry.picture && entry.picture->only_as_file && !entry.send_as_file)
    row.set("warning",
            fmt::format("This picture is in a format ({}) nolvane cannot clean of its location and "
                        "camera data yet. It can only be sent as a file, with that data.",
                        entry.picture->format));
  return row;
}

json::Value pending_attachments_of_room(const WindowState& window, std::string_view room) {
  json::Array rows;
  auto found = window.pending.find(std::string(room));
  if (found != window.pending.end())
    for (const auto& entry : found->second) rows.push_back(pending_attachment_row(entry));
  return json::Value(std::move(rows));
}

// Works in two passes: each path is first checked on its own and the good ones are collected in
// `taken`, then the whole batch is tested against the room's free places. Failures of single files
// do not stop the others, but a batch that does not fit adds nothing.
AddedAttachments add_pending_attachments(WindowState& window, std::string_view room,
                                         const std::vector<std::filesystem::path>& paths,
                                         const PictureDetector& picture_kind) {
  AddedAttachments out;
  std::vector<PendingAttachment> taken;
  for (const auto& path : paths) {
    auto entry = dropped_file_entry(path, picture_kind);
    if (!entry) {
      out.errors.push_back(std::move(entry.error()));
      continue;
    }
    // The name goes out in a form every recipient accepts; the file keeps its own.
    entry->name = rows::safe_file_name(entry->name);
    // A file of exactly the limit is accepted. The name in the refusal is already the cleaned one.
    if (entry->size > commands::kMaxPostFileBytes) {
      out.errors.push_back(commands::too_large_file_text(entry->name));
      continue;
    }
    taken.push_back(std::move(*entry));
  }
  // Example: with 22 entries of which 20 are taken by a message, `held` is 2, so 30 more files
  // make 32 and still fit; with 19 taken it is 3, and 33 is refused.
  const std::vector<PendingAttachment>* list = list_of(window, room);
  // A message made and not yet sent holds its own files: they leave the next one all its room.
  const std::size_t held =
      list ? static_cast<std::size_t>(std::ranges::count_if(*list, [](const auto& e) { return !e.taken; }))
           : 0;
  // Either every file that can go is added or none: a message holds only so many.
  if (held + taken.size() > commands::kMaxFilesPerPost) {
    out.errors.push_back(commands::too_many_files_text());
  } else if (!taken.empty()) {
    // The list is created here, once something is sure to go in, so a refused batch leaves no
    // empty list behind.
    auto& pending = window.pending[std::string(room)];
    for (auto& entry : taken) pending.push_back(std::move(entry));
  }
  out.rows = pending_attachments_of_room(window, room);
  return out;
}

namespace {

// The refusals of an addition as the composer shows them, kept as errors are.
json::Value refused_texts(const std::vector<std::string>& errors) {
  json::Array texts;
  for (const auto& error : errors) texts.emplace_back(ui_error(error));
  return json::Value(std::move(texts));
}

}  // namespace

std::optional<json::Value> refuse_changed_attachments(AppHandle& app, std::string_view room,
                                                      const std::vector<PendingAttachment>& entries) {
  // Every file is tried, not just up to the first failure, so the answer names all that must be
  // mended. The files are opened before window_mutex is taken, which keeps disk waits out of the
  // lock.
  std::vector<std::string> errors;
  for (const PendingAttachment& entry : entries)
    if (auto opened = commands::open_file_to_send(entry); !opened)
      errors.push_back(std::move(opened.error()));
  if (errors.empty()) return std::nullopt;
  json::Value answer;
  answer.set("room", std::string(room));
  {
    std::lock_guard lock(app.state.window_mutex);
    answer.set("pending", pending_attachments_of_room(app.state.window, room));
  }
  answer.set("refused", refused_texts(errors));
  return answer;
}

// An unknown id or room changes nothing and is no error; the answer is the list as it stands.
json::Value remove_pending_attachment(WindowState& window, std::string_view room, std::string_view id) {
  if (auto* list = list_of(window, room))
    std::erase_if(*list, [&](const PendingAttachment& e) { return e.id == id; });
  return pending_attachments_of_room(window, room);
}

json::Value confirm_pending_attachment_as_file(WindowState& window, std::string_view room,
                                               std::string_view id) {
  // The mark takes the warning off the row and lets attachment_mime send an uncleanable picture as
  // a plain file.
  if (auto* list = list_of(window, room))
    for (auto& entry : *list)
      if (entry.id == id) entry.send_as_file = true;
  return pending_attachments_of_room(window, room);
}

// Hands out copies and leaves the list untouched, so the entries stay visible until
// drop_sent_attachments removes them by id.
std::vector<PendingAttachment> pending_entries_to_send(const WindowState& window, std::string_view room,
                                                       const std::vector<std::string>& ids) {
  std::vector<PendingAttachment> out;
  auto found = window.pending.find(std::string(room));
  if (found == window.pending.end()) return out;
  for (const PendingAttachment& entry : found->second)
    if (std::ranges::find(ids, entry.id) != ids.end()) out.push_back(entry);
  return out;
}

json::Value drop_sent_attachments(WindowState& window, std::string_view room,
                                  const std::vector<std::string>& ids) {
  // Matching by id keeps files that were attached while the message was on its way, even when they
  // have the same path as a sent one.
  if (auto* list = list_of(window, room))
    std::erase_if(*list,
                  [&](const PendingAttachment& e) { return std::ranges::find(ids, e.id) != ids.end(); });
  return pending_attachments_of_room(window, room);
}

void take_pending_attachments(WindowState& window, std::string_view room,
                              const std::vector<std::string>& ids) {
  // The flag is assigned for every entry, not just set for those named. Each call must therefore
  // name all ids still taken, since an id left out is freed, and an empty list frees the whole
  // room.
  if (auto* list = list_of(window, room))
    for (auto& entry : *list) entry.taken = std::ranges::find(ids, entry.id) != ids.end();
}

void attach_dropped_files(AppHandle& app, const std::vector<std::filesystem::path>& paths) {
  // The room is copied under the lock and the lock released, so report_error runs without it. The
  // copy is used for both the list and the event, so they agree even if the person changes rooms
  // in between.
  std::optional<std::string> room;
  {
    std::lock_guard lock(app.state.window_mutex);
    room = app.state.window.room_in_view;
  }
  if (!room) return hook::report_error(kOpenRoomFirst);
  AddedAttachments added;
  {
    std::lock_guard lock(app.state.window_mutex);
    added = add_pending_attachments(app.state.window, *room, paths, app.picture_kind);
  }
  json::Value payload;
  payload.set("room", *room);
  payload.set("pending", std::move(added.rows));
  payload.set("refused", refused_texts(added.errors));
  emit_event(app, "attachments", payload);
}

CommandResult set_room_in_view_body(AppHandle& app, const CommandArgs& args) {
  std::lock_guard lock(app.state.window_mutex);
  // A request without a room clears the view, after which drops are refused with kOpenRoomFirst.
  app.state.window.room_in_view = args.optional_string("room");
  CommandResult null_answer(std::in_place, nullptr);
  return null_answer;
}

CommandResult pending_attachments_body(AppHandle& app, const CommandArgs& args) {
  std::lock_guard lock(app.state.window_mutex);
  return pending_attachments_of_room(app.state.window, args.string("room"));
}

CommandResult remove_attachment_body(AppHandle& app, const CommandArgs& args) {
  std::lock_guard lock(app.state.window_mutex);
  return remove_pending_attachment(app.state.window, args.string("room"), args.string("id"));
}

CommandResult confirm_attachment_as_file_body(AppHandle& app, const CommandArgs& args) {
  std::lock_guard lock(app.state.window_mutex);
  return confirm_pending_attachment_as_file(app.state.window, args.string("room"), args.string("id"));
}

CommandResult take_attachments_body(AppHandle& app, const CommandArgs& args) {
  std::lock_guard lock(app.state.window_mutex);
  take_pending_attachments(app.state.window, args.string("room"), args.strings("files"));
  CommandResult null_answer(std::in_place, nullptr);
  return null_answer;
}

// Turns the dialog's callback into a blocking wait. The calling thread must not be the main
// thread, which has to be free to deliver the answer.
std::optional<platform::DialogChoice> wait_for_dialog(const std::function<void(platform::DialogDone)>& open) {
  // The dialog answers from the main thread; the promise is shared so that
  // a dialog that drops its callback unanswered breaks it instead of hanging.
  auto promise = std::make_shared<std::promise<std::optional<platform::DialogChoice>>>();
  auto answered = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  // A second set_value on the same promise would throw inside the dialog's code, so call_once lets
  // the first answer through and ignores later ones.
  open([promise, once](std::optional<platform::DialogChoice> choice) {
    std::call_once(*once, [&] { promise->set_value(std::move(choice)); });
  });
  // Gives up this function's own hold on the promise. If it were kept, a dropped callback would
  // not destroy the promise, and get() below would wait forever.
  promise.reset();
  try {
    return answered.get();
  } catch (const std::future_error&) {
    // Reached when the last callback copy was destroyed without an answer, which breaks the
    // promise.
    return std::nullopt;
  }
}

CommandResult pick_attachments_body(AppHandle& app, const CommandArgs& args) {
  const std::string room = args.string("room");
  const std::optional<platform::DialogChoice> choice =
      wait_for_dialog([&](platform::DialogDone done) { app.platform.dialogs.open_files(std::move(done)); });
  if (!choice) return unexpected(ui_error(kPickerClosed));
  json::Value answer;
  answer.set("room", room);
  // Cancelling is a success: the answer has the same shape, with the room's current list and no
  // refusals.
  if (choice->cancelled) {
    std::lock_guard lock(app.state.window_mutex);
    answer.set("pending", pending_attachments_of_room(app.state.window, room));
    answer.set("refused", json::Array{});
    return answer;
  }
  // All entries are turned into paths before anything is added, so one unusable entry fails the
  // command with the list unchanged.
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : choice->entries) {
    auto path = local_path_of(entry);
    if (!path) return unexpected(ui_error("a chosen file could not be used: " + path.error()));
    paths.push_back(std::move(*path));
  }
  AddedAttachments added;
  {
    std::lock_guard lock(app.state.window_mutex);
    added = add_pending_attachments(app.state.window, room, paths, app.picture_kind);
  }
  answer.set("pending", std::move(added.rows));
  answer.set("refused", refused_texts(added.errors));
  return answer;
}

// The bytes decide first and the name counts only when they show no known picture. So "notes.md"
// over text gives text/markdown, while "A.JPG" over text falls back to application/octet-stream.
AttachmentMime attachment_mime(BytesView bytes, std::string_view name, bool send_as_file,
                               const PictureDetector& picture_kind) {
  auto format = picture_kind(bytes);
  if (!format) {
    std::string mime = mime_from_name(name);
    // A name that claims a picture over bytes that are none is not trusted.
    if (mime.starts_with("image/")) mime = "application/octet-stream";
    return {AttachmentMime::Kind::File, std::move(mime)};
  }
  // Tested before the send_as_file mark, so a mark on a PNG does not let it out uncleaned.
  if (cleanable(*format)) return {AttachmentMime::Kind::CleanPicture, *format};
  if (send_as_file) return {AttachmentMime::Kind::File, "application/octet-stream"};
  return {AttachmentMime::Kind::Uncleanable, *format};
}

std::string mime_from_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // Without a dot the whole name is the ending, so "png" gives image/png; "x.tar.PNG" gives "png",
  // and "a." gives an empty ending that matches no row.
  const std::string ending = lower_ascii(dot == std::string_view::npos ? name : name.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},     {"png", "image/png"},
      {"gif", "image/gif"},  {"webp", "image/webp"},     {"pdf", "application/pdf"},
      {"txt", "text/plain"}, {"md", "text/markdown"},    {"json", "application/json"},
      {"csv", "text/csv"},   {"zip", "application/zip"},
  };
  for (const auto& [end, mime] : kTable)
    if (ending == end) return std::string(mime);
  return "application/octet-stream";
}

// Copies the detected name into a string of its own, the form in which PictureDetector hands it
// on.
std::optional<std::string> detect_picture_kind(BytesView first_bytes) {
  auto kind = core::files::picture_kind(first_bytes);
  if (!kind) return std::nullopt;
  return std::string(*kind);
}

expected<std::filesystem::path, std::string> local_path_of(std::string_view entry) {
  if (entry.starts_with("/")) return std::filesystem::path(entry);
  constexpr std::string_view kFile = "file://";
  if (!entry.starts_with(kFile)) return unexpected(fmt::format("{} is not a file on this computer", entry));
  std::string_view rest = entry.substr(kFile.size());
  if (!rest.starts_with("/")) return unexpected(fmt::format("{} names another computer", entry));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must lie inside the text. In "/a%2" the percent sign is at 2 and the size is 4,
    // so 2 + 2 reaches the end and the entry is refused before reading past it.
    if (i + 2 >= rest.size()) return unexpected(fmt::format("{} is not a valid address", entry));
    const int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
    // Refuses digits that are not hexadecimal, and also %00, because a zero byte would cut the
    // path short in system calls.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
      return unexpected(fmt::format("{} is not a valid address", entry));
    // Each escape gives one byte: %20 is 2 * 16 + 0 = 32, a space. A character of several UTF-8
    // bytes is put together from its escapes one after another.
    path += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return std::filesystem::path(path);
}

}  // namespace nolvane::app
