/*
 * Turns the account-side records into JSON text, one object per call, added to the string the
 * caller passes in. Each writer names its keys in a chain of calls on a JsonObject and then closes
 * it, so the order of the calls is the order of the keys. The call chosen for a key decides what a
 * missing value becomes: the `_if` calls leave the key out, while the `_or_null` calls keep it and
 * write null. Records that hold other records rely on the inner types' overloads for the nested
 * text.
 */
#include "app/rows/account_rows.h"

namespace nolvane::app::rows {

// A false flag has no key at all here, so a reader has to take a missing key as false. With no
// optional set and no flag raised, just stage and server come out.
void append_json(std::string& out, const AppStatus& row) {
  JsonObject o(out);
  o.text("stage", row.stage).text_if("name", row.name).text_if("nickname", row.nickname);
  o.text("server", row.server).text_if("email", row.email).text_if("message", row.message);
  o.true_only("startOverPending", row.start_over_pending).true_only("keyringLocked", row.keyring_locked);
  o.true_only("deviceRemoved", row.device_removed);
  o.close();
}

void append_json(std::string& out, const DeviceView& row) {
  JsonObject o(out);
  o.text("id", row.id).text("name", row.name).text_if("nickname", row.nickname);
  o.boolean("current", row.current).boolean("agentKey", row.agent_key);
  o.close();
}

void append_json(std::string& out, const LinkQr& row) {
  JsonObject o(out);
  o.text("svg", row.svg).integer("seconds", row.seconds);
  o.close();
}

void append_json(std::string& out, const LinkCandidate& row) {
  JsonObject o(out);
  o.text("name", row.name).text("device", row.device);
  o.close();
}

// Unlike the flags of AppStatus, cancelled is written even when false, so an event with neither
// candidate nor error is {"cancelled":false} and not an empty object.
void append_json(std::string& out, const LinkWaitEvent& row) {
  JsonObject o(out);
  o.record_if("candidate", row.candidate).text_if("error", row.error).boolean("cancelled", row.cancelled);
  o.close();
}

void append_json(std::string& out, const InviteView& row) {
  JsonObject o(out);
  o.text("id", row.id).time("created", row.created).time_if("expires", row.expires);
  o.time_if("usedAt", row.used_at).boolean("takenBack", row.taken_back).text_if("usedBy", row.used_by);
  o.close();
}

// The numbers are written as the caller set them, not worked out from invites. With 5 left of 5,
// no next time and no invites, the text is {"left":5,"perMonth":5,"invites":[]}.
void append_json(std::string& out, const InviteList& row) {
  JsonObject o(out);
  o.integer("left", row.left).integer("perMonth", row.per_month).time_if("nextAt", row.next_at);
  o.list("invites", row.invites);
  o.close();
}

void append_json(std::string& out, const InviteLink& row) {
  JsonObject o(out);
  o.text("id", row.id).text("link", row.link).time_if("expires", row.expires);
  o.close();
}

void append_json(std::string& out, const BackupStop& row) {
  JsonObject o(out);
  o.text("reason", row.reason).time("at", row.at);
  o.close();
}

void append_json(std::string& out, const DropboxFolder& row) {
  JsonObject o(out);
  o.text("kind", row.kind).text("name", row.name);
  o.close();
}

void append_json(std::string& out, const BackupStatus& row) {
  JsonObject o(out);
  o.boolean("on", row.on).text_if("place", row.place).text_if("folderName", row.folder_name);
  // Two kinds of absence meet here: a missing last_at keeps its key, while a missing stop has
  // none. Exchanging the calls would change what the screens receive and break the comparison with
  // the golden file.
  o.time_or_null("lastAt", row.last_at).integer("bytes", row.bytes).record_if("stop", row.stop);
  o.list("dropboxFolders", row.dropbox_folders).text_if("dropboxError", row.dropbox_error);
  o.boolean("sameDisk", row.same_disk).boolean("warning", row.warning);
  o.close();
}

void append_json(std::string& out, const BackupFolderChoice& row) {
  JsonObject o(out);
  o.text("folderName", row.folder_name).boolean("sameDisk", row.same_disk);
  o.close();
}

void append_json(std::string& out, const RecoveryKeyResult& row) {
  JsonObject o(out);
  o.text_if("key", row.key).text_if("settingError", row.setting_error);
  o.close();
}

void append_json(std::string& out, const BackupEntry& row) {
  JsonObject o(out);
  o.text("deviceName", row.device_name).text("folderName", row.folder_name).time_or_null("at", row.at);
  o.integer("bytes", row.bytes);
  o.close();
}

void append_json(std::string& out, const RestorePlace& row) {
  JsonObject o(out);
  o.text("id", row.id).text("name", row.name).list("backups", row.backups);
  o.close();
}

void append_json(std::string& out, const RestorePlaces& row) {
  JsonObject o(out);
  o.list("places", row.places).text_if("dropboxError", row.dropbox_error).record_if("picked", row.picked);
  o.close();
}

void append_json(std::string& out, const DeviceKeep& row) {
  JsonObject o(out);
  o.text("photos", row.photos).text("files", row.files);
  o.close();
}

void append_json(std::string& out, const RoomKeep& row) {
  JsonObject o(out);
  o.text("room", row.room).text("name", row.name).text_if("nickname", row.nickname);
  o.boolean("private", row.is_private).integer("text", row.text).integer("photos", row.photos);
  // The total is the caller's figure and is not added up here, so code that changes text, photos
  // or files has to set it as well.
  o.integer("files", row.files).integer("total", row.total).text_if("photosKeep", row.photos_keep);
  // This list drops its key when empty, whereas the plain list call used by the other records
  // writes [].
  o.text_if("filesKeep", row.files_keep).list_if_any("notSearchable", row.not_searchable);
  o.close();
}

void append_json(std::string& out, const StorageReport& row) {
  JsonObject o(out);
  o.integer("storeBytes", row.store_bytes).integer("filesBytes", row.files_bytes);
  o.integer("agentsBytes", row.agents_bytes).integer("appBytes", row.app_bytes);
  o.integer_or_null("freeBytes", row.free_bytes).record("device", row.device).list("rooms", row.rooms);
  o.close();
}

void append_json(std::string& out, const FileCount& row) {
  JsonObject o(out);
  o.integer("count", row.count).integer("bytes", row.bytes);
  o.close();
}

// Each of the three counts becomes a nested object with count and bytes. RoomKeep has plain
// numbers under the same key names, so the two room forms are not interchangeable.
void append_json(std::string& out, const RoomStorage& row) {
  JsonObject o(out);
  o.text("name", row.name).boolean("private", row.is_private).record("photos", row.photos);
  o.record("files", row.files).record("total", row.total);
  o.close();
}

// A default plan still has both keys: {"total":{"count":0,"bytes":0},"rooms":[]}.
void append_json(std::string& out, const StoragePlan& row) {
  JsonObject o(out);
  o.record("total", row.total).list("rooms", row.rooms);
  o.close();
}

void append_json(std::string& out, const FailedFile& row) {
  JsonObject o(out);
  o.text("name", row.name).text("reason", row.reason);
  o.close();
}

void append_json(std::string& out, const ExportResult& row) {
  JsonObject o(out);
  // ExportCancelled is the variant's first alternative, so a default-built ExportResult takes the
  // else branch. A summary carries no cancelled key, which lets a reader tell the two forms apart.
  // A third alternative added to the variant would also land in else, without a compile error.
  if (const auto* done = std::get_if<ExportSummary>(&row.value)) {
    o.text("folder", done->folder).integer("rooms", done->rooms).integer("messages", done->messages);
    o.integer("filesCopied", done->files_copied).integer("filesMissing", done->files_missing);
    o.list("filesFailed", done->files_failed);
  } else {
    o.boolean("cancelled", true);
  }
  o.close();
}

void append_json(std::string& out, const SkippedRoom& row) {
  JsonObject o(out);
  o.text("room", row.room).text("reason", row.reason);
  o.close();
}

void append_json(std::string& out, const DeleteAccountResult& row) {
  JsonObject o(out);
  o.list("skipped", row.skipped);
  o.close();
}

}  // namespace nolvane::app::rows
