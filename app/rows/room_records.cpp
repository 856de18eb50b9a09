/*
 * Writes the rows for rooms, messages, members, key changes and attachments as JSON text, and
 * builds the row for a waiting attachment. Each append_json overload opens a JsonObject on the
 * caller's string, adds keys in a fixed order and closes it. Enum values pass through role_word or
 * file_state_word on the way; other words, such as a message's kind, are written as the row holds
 * them.
 */
#include "app/rows/room_records.h"

#include <fmt/format.h>

#include "app/state.h"

namespace nolvane::app::rows {

// The switch has no default, so a compiler can warn when a new enumerator lacks a case. The return
// after it serves values outside the enum and picks the role with the least standing.
std::string_view role_word(RoomRole role) {
  switch (role) {
    case RoomRole::Owner:
      return "owner";
    case RoomRole::Admin:
      return "admin";
    case RoomRole::Member:
      return "member";
  }
  return "member";
}

std::string_view file_state_word(FileState state) {
  switch (state) {
    case FileState::Kept:
      return "kept";
    case FileState::Missing:
      return "missing";
    case FileState::Gone:
      return "gone";
    case FileState::Asked:
      return "asked";
    case FileState::None:
      return "none";
  }
  // Falls back to the same state that a new MessageFileView starts with.
  return "missing";
}

// The kind and the warning depend on two flags. A PNG with only_as_file false becomes "photo"
// without a warning. A HEIC with only_as_file true stays "file" and carries the warning while
// send_as_file is false; once that is true the warning goes and the kind remains "file". An entry
// without a picture is a plain "file".
PendingAttachmentRow pending_attachment_row_of(const PendingAttachment& entry) {
  PendingAttachmentRow row{entry.id, entry.name, entry.size, "file", std::nullopt};
  if (entry.picture && !entry.picture->only_as_file) row.kind = "photo";
  // The check on entry.picture must come first, because the format is read from it below.
  if (entry.picture && entry.picture->only_as_file && !entry.send_as_file)
    row.warning = fmt::format(
        "This picture is in a format ({}) nolvane cannot clean of its location and camera data yet. It can "
        "only be sent as a file, with that data.",
        entry.picture->format);
  return row;
}

// The order of the calls is the order of the keys, and the golden files are compared as exact
// text, so moving a call changes the form. The calls ending in _if leave out a missing value,
// while time_or_null keeps "last" present as null.
void append_json(std::string& out, const RoomSummary& row) {
  JsonObject o(out);
  o.text("id", row.id).text("name", row.name).text_if("nickname", row.nickname);
  o.time_or_null("last", row.last).boolean("confirmed", row.confirmed).boolean("deleted", row.deleted);
  o.boolean("left", row.left).boolean("private", row.is_private);
  o.time_if("rolesFailedAt", row.roles_failed_at).text_if("syncError", row.sync_error);
  o.text_if("description", row.description).text_if("addedBy", row.added_by);
  o.close();
}

void append_json(std::string& out, const MessageFileView& row) {
  JsonObject o(out);
  o.integer("index", row.index).text("name", row.name).integer("size", row.size).text("kind", row.kind);
  o.text("state", file_state_word(row.state));
  o.close();
}

void append_json(std::string& out, const MentionView& row) {
  JsonObject o(out);
  o.integer("index", row.index).text("name", row.name).text_if("nickname", row.nickname);
  o.boolean("me", row.me);
  o.close();
}

// Files and mentions are written even when empty, so a reader of the row can count on both lists.
// Optional texts such as the nickname and the failure reason are left out instead.
void append_json(std::string& out, const MessageView& row) {
  JsonObject o(out);
  o.text("id", row.id).text("kind", row.kind).text("author", row.author);
  o.text_if("authorNickname", row.author_nickname).text("text", row.text).time("at", row.at);
  o.boolean("mine", row.mine)
      .boolean("ownDevice", row.own_device)
      .boolean("hiddenNewKey", row.hidden_new_key);
  o.boolean("hiddenSuspicious", row.hidden_suspicious)
      .list("files", row.files)
      .list("mentions", row.mentions);
  o.text_if("providerWords", row.provider_words).text_if("agentWord", row.agent_word);
  o.text("delivery", row.delivery).text_if("failedReason", row.failed_reason);
  o.close();
}

void append_json(std::string& out, const SearchHit& row) {
  JsonObject o(out);
  o.text("room", row.room).text("roomName", row.room_name).text("message", row.message);
  o.text("author", row.author).text_if("authorNickname", row.author_nickname).time("at", row.at);
  o.text("snippet", row.snippet);
  o.close();
}

// The can… flags are written as given. Nothing here checks them against the role, so whoever fills
// the row must keep the two consistent.
void append_json(std::string& out, const MemberView& row) {
  JsonObject o(out);
  o.text("name", row.name).text_if("handle", row.handle).integer("devices", row.devices);
  o.text("role", role_word(row.role)).boolean("me", row.me).boolean("canMakeAdmin", row.can_make_admin);
  o.boolean("canUnmakeAdmin", row.can_unmake_admin).boolean("canPassOwnership", row.can_pass_ownership);
  o.boolean("canRemove", row.can_remove).boolean("agentsOff", row.agents_off);
  o.close();
}

void append_json(std::string& out, const RoomRights& row) {
  JsonObject o(out);
  o.text("role", role_word(row.role)).boolean("canRename", row.can_rename).boolean("canAdd", row.can_add);
  o.boolean("canDelete", row.can_delete).boolean("canLeave", row.can_leave);
  o.text_if("leaveReason", row.leave_reason);
  // Widens the 32-bit ceiling to the writer's 64-bit integer and keeps absence apart from zero:
  // 600 is written as 600, no ceiling as null.
  o.integer_or_null("agentCeiling",
                    row.agent_ceiling ? std::optional<std::uint64_t>(*row.agent_ceiling) : std::nullopt);
  o.boolean("suspiciousOff", row.suspicious_off).text("agentFiles", row.agent_files);
  o.close();
}

void append_json(std::string& out, const KeyChangeRoom& row) {
  JsonObject o(out);
  o.text("id", row.id).text("name", row.name);
  o.close();
}

void append_json(std::string& out, const KeyChangeView& row) {
  JsonObject o(out);
  o.text("nickname", row.nickname).text_if("name", row.name).text("code", row.code);
  o.text("newKey", row.new_key).list("rooms", row.rooms).boolean("unfinished", row.unfinished);
  o.close();
}

void append_json(std::string& out, const OwnNames& row) {
  JsonObject o(out);
  o.text_if("displayName", row.display_name).text_if("nickname", row.nickname);
  o.text_if("roomName", row.room_name);
  o.close();
}

// Takes the finished row, not the PendingAttachment, so the kind and warning must already have
// been settled by pending_attachment_row_of.
void append_json(std::string& out, const PendingAttachmentRow& row) {
  JsonObject o(out);
  o.text("id", row.id).text("name", row.name).integer("size", row.size).text("kind", row.kind);
  o.text_if("warning", row.warning);
  o.close();
}

void append_json(std::string& out, const PendingAttachments& row) {
  JsonObject o(out);
  o.text("room", row.room).list("pending", row.pending);
  o.close();
}

}  // namespace nolvane::app::rows
