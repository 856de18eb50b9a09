// Pending attachments: per room, the files waiting to be sent, in memory in
// the window-side state. Files come from drops on the window and from the
// open-files dialog of pick_attachments; the screens list, remove and mark
// them through four commands answered in place; sending takes a copy and
// later drops exactly the entries it sent.
//
// The list operations take the window-side state already locked (the
// caller holds AppState::window_mutex, never across a wait for the relay or
// the store). Adding reads each new file's metadata and first 64 bytes under
// that lock so that each addition lands whole.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/app_handle.h"
#include "app/support/command_context.h"
#include "base/bytes.h"
#include "core/records/message.h"

namespace nolvane::app {

inline constexpr std::string_view kAttachmentListLocked = "the attachment list is locked by a failed task";
inline constexpr std::string_view kOpenRoomFirst = "open a room first, then drop the files there";
inline constexpr std::string_view kPickerClosed = "the file picker closed unexpectedly";

// The screen row {id, name, size, kind, warning?} of one entry.
json::Value pending_attachment_row(const PendingAttachment& entry);
// The room's rows in list order; an empty array for a room without a list.
json::Value pending_attachments_of_room(const WindowState& window, std::string_view room);

// Each entry's name is the one sent (rows::safe_file_name). A file over
// kMaxPostFileBytes is refused; files that would take the entries not taken
// by a message past kMaxFilesPerPost are refused together, with one error
// after the others.
struct AddedAttachments {
  json::Value rows;                 // the room's whole list afterwards
  std::vector<std::string> errors;  // one per path that could not be added, in path order
};
AddedAttachments add_pending_attachments(WindowState& window, std::string_view room,
                                         const std::vector<std::filesystem::path>& paths,
                                         const PictureDetector& picture_kind);
json::Value remove_pending_attachment(WindowState& window, std::string_view room, std::string_view id);
json::Value confirm_pending_attachment_as_file(WindowState& window, std::string_view room,
                                               std::string_view id);
// The room's entries among `ids` (the files attached when the message was
// made), in list order; an id no longer listed is left out.
std::vector<PendingAttachment> pending_entries_to_send(const WindowState& window, std::string_view room,
                                                       const std::vector<std::string>& ids);
json::Value drop_sent_attachments(WindowState& window, std::string_view room,
                                  const std::vector<std::string>& ids);
// Marks exactly the room's entries among `ids` as taken by messages made and
// not yet sent; the others are free for the next message.
void take_pending_attachments(WindowState& window, std::string_view room,
                              const std::vector<std::string>& ids);

// The answer {room, pending, refused} of a message that does not go because
// files it takes changed since they were attached: each one gone, no longer
// a regular file or grown past kMaxPostFileBytes is refused, in list order,
// as the person's to mend; none when every one can still go.
std::optional<json::Value> refuse_changed_attachments(AppHandle& app, std::string_view room,
                                                      const std::vector<PendingAttachment>& entries);

// Files dropped on the window go to the room in view; the page hears
// `attachments` with the room's whole list and `refused`, the texts of what
// could not be added, which the composer shows as the person's to mend.
// Without a room in view nothing is added and the drop is reported as
// kOpenRoomFirst.
void attach_dropped_files(AppHandle& app, const std::vector<std::filesystem::path>& paths);

// The in-place bodies.
CommandResult set_room_in_view_body(AppHandle& app, const CommandArgs& args);
CommandResult pending_attachments_body(AppHandle& app, const CommandArgs& args);
CommandResult remove_attachment_body(AppHandle& app, const CommandArgs& args);
CommandResult confirm_attachment_as_file_body(AppHandle& app, const CommandArgs& args);
CommandResult take_attachments_body(AppHandle& app, const CommandArgs& args);
// A task: waits for the open-files dialog without any lock held; answers
// {room, pending, refused} as the drop's event.
CommandResult pick_attachments_body(AppHandle& app, const CommandArgs& args);

// How a file goes out at sending time.
struct AttachmentMime {
  enum class Kind {
    CleanPicture,  // PNG, GIF, JPEG or WebP: cleaned of location and camera data
    File,          // sent as it is, with `text` its MIME type
    Uncleanable,   // another picture format, `text` its name; cannot be sent unmarked
  };
  Kind kind;
  std::string text;
  bool operator==(const AttachmentMime&) const = default;
};
AttachmentMime attachment_mime(BytesView bytes, std::string_view name, bool send_as_file,
                               const PictureDetector& picture_kind);
// The MIME type of a name's ending (after its last "."), by a fixed table;
// "application/octet-stream" for anything else.
std::string mime_from_name(std::string_view name);

// The files code's picture detector (core/files/picture_kind.h) in the form
// the attachment lists take.
std::optional<std::string> detect_picture_kind(BytesView first_bytes);

// A dialog's entry as a local path: an absolute path, or a file:// URI
// without a host (percent escapes decoded). Fails with the cause.
expected<std::filesystem::path, std::string> local_path_of(std::string_view entry);

// Opens a dialog through `open` and waits for its one answer on this
// thread; none when the dialog went away without one (also when it dropped
// its callback).
std::optional<platform::DialogChoice> wait_for_dialog(const std::function<void(platform::DialogDone)>& open);

}  // namespace nolvane::app
