// The records that the account, device, linking, invitation, backup,
// restore, storage, export and account-deletion commands return to the
// screens, and the payload of the window event `link`. Each has one writer,
// append_json, with its keys in the fixed order and the record's rule for a
// missing value. The front end's types of the same records are in
// ui/src/rows.ts; the golden files in tests/fixtures/rows hold both sides
// to one form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/rows/json_writer.h"

namespace nolvane::app::rows {

struct AppStatus {
  std::string stage;  // "login", "signup", "link" or "ready"
  std::optional<std::string> name;
  std::optional<std::string> nickname;
  std::string server;
  std::optional<std::string> email;
  std::optional<std::string> message;
  bool start_over_pending = false;  // only when true
  bool keyring_locked = false;      // only when true: the store waits on the keyring's unlock
  bool device_removed = false;      // only when true: the relay refused this computer as removed
  bool operator==(const AppStatus&) const = default;
};

struct DeviceView {
  std::string id;
  std::string name;
  std::optional<std::string> nickname;
  bool current = false;
  bool agent_key = false;
  bool operator==(const DeviceView&) const = default;
};

struct LinkQr {
  std::string svg;
  std::uint64_t seconds = 0;
  bool operator==(const LinkQr&) const = default;
};

struct LinkCandidate {
  std::string name;    // as the new device sent it
  std::string device;  // the device part of its identity, as the device list names it
  bool operator==(const LinkCandidate&) const = default;
};

struct LinkWaitEvent {
  std::optional<LinkCandidate> candidate;
  std::optional<std::string> error;
  bool cancelled = false;
  bool operator==(const LinkWaitEvent&) const = default;
};

struct InviteView {
  std::string id;
  std::int64_t created = 0;
  std::optional<std::int64_t> expires;
  std::optional<std::int64_t> used_at;
  bool taken_back = false;
  std::optional<std::string> used_by;  // the name of who signed up with it
  bool operator==(const InviteView&) const = default;
};

struct InviteList {
  std::uint32_t left = 0;
  std::uint32_t per_month = 0;
  std::optional<std::int64_t> next_at;
  std::vector<InviteView> invites;
  bool operator==(const InviteList&) const = default;
};

struct InviteLink {
  std::string id;
  std::string link;
  std::optional<std::int64_t> expires;
  bool operator==(const InviteLink&) const = default;
};

struct BackupStop {
  std::string reason;
  std::int64_t at = 0;
  bool operator==(const BackupStop&) const = default;
};

struct DropboxFolder {
  std::string kind;  // "personal" or "business"
  std::string name;
  bool operator==(const DropboxFolder&) const = default;
};

struct BackupStatus {
  bool on = false;
  std::optional<std::string> place;
  std::optional<std::string> folder_name;
  std::optional<std::int64_t> last_at;  // null when never written
  std::uint64_t bytes = 0;
  std::optional<BackupStop> stop;
  std::vector<DropboxFolder> dropbox_folders;  // always, possibly empty
  std::optional<std::string> dropbox_error;
  bool same_disk = false;
  bool warning = false;
  bool operator==(const BackupStatus&) const = default;
};

struct BackupFolderChoice {
  std::string folder_name;
  bool same_disk = false;
  bool operator==(const BackupFolderChoice&) const = default;
};

// With neither key nor error it is written as {}.
struct RecoveryKeyResult {
  std::optional<std::string> key;
  std::optional<std::string> setting_error;
  bool operator==(const RecoveryKeyResult&) const = default;
};

struct BackupEntry {
  std::string device_name;
  std::string folder_name;
  std::optional<std::int64_t> at;  // null when the backup's time cannot be told
  std::uint64_t bytes = 0;
  bool operator==(const BackupEntry&) const = default;
};

struct RestorePlace {
  std::string id;
  std::string name;
  std::vector<BackupEntry> backups;
  bool operator==(const RestorePlace&) const = default;
};

struct RestorePlaces {
  std::vector<RestorePlace> places;
  std::optional<std::string> dropbox_error;
  std::optional<RestorePlace> picked;
  bool operator==(const RestorePlaces&) const = default;
};

// Keep-time words: "forever", or whole days as text ("0": not kept).
struct DeviceKeep {
  std::string photos;
  std::string files;
  bool operator==(const DeviceKeep&) const = default;
};

struct RoomKeep {
  std::string room;
  std::string name;
  std::optional<std::string> nickname;
  bool is_private = false;  // "private"
  std::uint64_t text = 0;
  std::uint64_t photos = 0;
  std::uint64_t files = 0;
  std::uint64_t total = 0;
  std::optional<std::string> photos_keep;
  std::optional<std::string> files_keep;
  std::vector<std::string> not_searchable;  // left out when empty
  bool operator==(const RoomKeep&) const = default;
};

struct StorageReport {
  std::uint64_t store_bytes = 0;
  std::uint64_t files_bytes = 0;
  std::uint64_t agents_bytes = 0;
  std::uint64_t app_bytes = 0;
  std::optional<std::uint64_t> free_bytes;  // null when it cannot be told
  DeviceKeep device;
  std::vector<RoomKeep> rooms;
  bool operator==(const StorageReport&) const = default;
};

struct FileCount {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool operator==(const FileCount&) const = default;
};

struct RoomStorage {
  std::string name;
  bool is_private = false;  // "private"
  FileCount photos;
  FileCount files;
  FileCount total;
  bool operator==(const RoomStorage&) const = default;
};

struct StoragePlan {
  FileCount total;
  std::vector<RoomStorage> rooms;
  bool operator==(const StoragePlan&) const = default;
};

struct FailedFile {
  std::string name;
  std::string reason;
  bool operator==(const FailedFile&) const = default;
};

// The person closed the folder dialog: written as {"cancelled":true}.
struct ExportCancelled {
  bool operator==(const ExportCancelled&) const = default;
};

struct ExportSummary {
  std::string folder;
  std::uint64_t rooms = 0;
  std::uint64_t messages = 0;
  std::uint64_t files_copied = 0;
  std::uint64_t files_missing = 0;
  std::vector<FailedFile> files_failed;
  bool operator==(const ExportSummary&) const = default;
};

struct ExportResult {
  std::variant<ExportCancelled, ExportSummary> value;
  bool operator==(const ExportResult&) const = default;
};

struct SkippedRoom {
  std::string room;
  std::string reason;
  bool operator==(const SkippedRoom&) const = default;
};

struct DeleteAccountResult {
  std::vector<SkippedRoom> skipped;
  bool operator==(const DeleteAccountResult&) const = default;
};

void append_json(std::string& out, const AppStatus& row);
void append_json(std::string& out, const DeviceView& row);
void append_json(std::string& out, const LinkQr& row);
void append_json(std::string& out, const LinkCandidate& row);
void append_json(std::string& out, const LinkWaitEvent& row);
void append_json(std::string& out, const InviteView& row);
void append_json(std::string& out, const InviteList& row);
void append_json(std::string& out, const InviteLink& row);
void append_json(std::string& out, const BackupStop& row);
void append_json(std::string& out, const DropboxFolder& row);
void append_json(std::string& out, const BackupStatus& row);
void append_json(std::string& out, const BackupFolderChoice& row);
void append_json(std::string& out, const RecoveryKeyResult& row);
void append_json(std::string& out, const BackupEntry& row);
void append_json(std::string& out, const RestorePlace& row);
void append_json(std::string& out, const RestorePlaces& row);
void append_json(std::string& out, const DeviceKeep& row);
void append_json(std::string& out, const RoomKeep& row);
void append_json(std::string& out, const StorageReport& row);
void append_json(std::string& out, const FileCount& row);
void append_json(std::string& out, const RoomStorage& row);
void append_json(std::string& out, const StoragePlan& row);
void append_json(std::string& out, const FailedFile& row);
void append_json(std::string& out, const ExportResult& row);
void append_json(std::string& out, const SkippedRoom& row);
void append_json(std::string& out, const DeleteAccountResult& row);

}  // namespace nolvane::app::rows
