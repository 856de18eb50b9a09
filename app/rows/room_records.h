// The records that the room, member and message commands return to the
// screens, and the payload of the window event `attachments`. Each has one
// writer, append_json, which puts its keys in the fixed order and applies
// the record's rule for a missing value. The front end's types of the same
// records are in ui/src/rows.ts; the golden files in tests/fixtures/rows
// hold both sides to one form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/json_writer.h"

namespace nolvane::app {
struct PendingAttachment;
}  // namespace nolvane::app

namespace nolvane::app::rows {

enum class RoomRole { Owner, Admin, Member };
std::string_view role_word(RoomRole role);

// Where a message's file stands on this computer.
enum class FileState { Kept, Missing, Gone, Asked, None };
std::string_view file_state_word(FileState state);

struct RoomSummary {
  std::string id;
  std::string name;
  std::optional<std::string> nickname;  // left out
  std::optional<std::int64_t> last;     // null
  bool confirmed = false;
  bool deleted = false;
  bool left = false;
  bool is_private = false;  // "private"
  std::optional<std::int64_t> roles_failed_at;
  std::optional<std::string> sync_error;
  std::optional<std::string> description;
  std::optional<std::string> added_by;  // "addedBy": who added this device, while not confirmed
  bool operator==(const RoomSummary&) const = default;
};

struct MessageFileView {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;
  std::string kind;  // attachment_kind: "photo", "md" or "file"
  FileState state = FileState::Missing;
  bool operator==(const MessageFileView&) const = default;
};

struct MentionView {
  std::uint64_t index = 0;
  std::string name;
  std::optional<std::string> nickname;  // left out; always absent for an agent
  bool me = false;
  bool operator==(const MentionView&) const = default;
};

struct MessageView {
  std::string id;
  std::string kind;  // "message", or a mark: "waiting", "repair", "resume", "unreadable", "name"
  std::string author;
  std::optional<std::string> author_nickname;
  std::string text;
  std::int64_t at = 0;
  bool mine = false;
  bool own_device = false;  // posted from this device: only then can it be posted again or removed
  bool hidden_new_key = false;
  bool hidden_suspicious = false;
  std::vector<MessageFileView> files;
  std::vector<MentionView> mentions;
  std::optional<std::string> provider_words;
  std::optional<std::string> agent_word;
  std::string delivery;  // "sent", "waiting" or "failed"
  std::optional<std::string> failed_reason;
  bool operator==(const MessageView&) const = default;
};

struct SearchHit {
  std::string room;
  std::string room_name;
  std::string message;
  std::string author;
  std::optional<std::string> author_nickname;
  std::int64_t at = 0;
  std::string snippet;
  bool operator==(const SearchHit&) const = default;
};

struct MemberView {
  std::string name;
  std::optional<std::string> handle;
  std::uint64_t devices = 0;
  RoomRole role = RoomRole::Member;
  bool me = false;
  bool can_make_admin = false;
  bool can_unmake_admin = false;
  bool can_pass_ownership = false;
  bool can_remove = false;
  bool agents_off = false;
  bool operator==(const MemberView&) const = default;
};

struct RoomRights {
  RoomRole role = RoomRole::Member;
  bool can_rename = false;
  bool can_add = false;
  bool can_delete = false;
  bool can_leave = false;
  std::optional<std::string> leave_reason;     // left out
  std::optional<std::uint32_t> agent_ceiling;  // null
  bool suspicious_off = false;
  std::string agent_files = "review";  // "review", "never" or "own"
  bool operator==(const RoomRights&) const = default;
};

struct KeyChangeRoom {
  std::string id;
  std::string name;
  bool operator==(const KeyChangeRoom&) const = default;
};

struct KeyChangeView {
  std::string nickname;
  std::optional<std::string> name;
  std::string code;
  std::string new_key;  // hex
  std::vector<KeyChangeRoom> rooms;
  bool unfinished = false;
  bool operator==(const KeyChangeView&) const = default;
};

struct OwnNames {
  std::optional<std::string> display_name;
  std::optional<std::string> nickname;
  std::optional<std::string> room_name;
  bool operator==(const OwnNames&) const = default;
};

struct PendingAttachmentRow {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string kind;  // "photo" or "file"
  std::optional<std::string> warning;
  bool operator==(const PendingAttachmentRow&) const = default;
};

struct PendingAttachments {
  std::string room;
  std::vector<PendingAttachmentRow> pending;
  bool operator==(const PendingAttachments&) const = default;
};

// The row of a waiting attachment: a picture that cannot be cleaned goes as
// a file, with a warning until it is confirmed as one.
PendingAttachmentRow pending_attachment_row_of(const PendingAttachment& entry);

void append_json(std::string& out, const RoomSummary& row);
void append_json(std::string& out, const MessageFileView& row);
void append_json(std::string& out, const MentionView& row);
void append_json(std::string& out, const MessageView& row);
void append_json(std::string& out, const SearchHit& row);
void append_json(std::string& out, const MemberView& row);
void append_json(std::string& out, const RoomRights& row);
void append_json(std::string& out, const KeyChangeRoom& row);
void append_json(std::string& out, const KeyChangeView& row);
void append_json(std::string& out, const OwnNames& row);
void append_json(std::string& out, const PendingAttachmentRow& row);
void append_json(std::string& out, const PendingAttachments& row);

}  // namespace nolvane::app::rows
