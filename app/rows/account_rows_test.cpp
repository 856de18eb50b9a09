/*
 * Checks the JSON text of the account records character by character. Small builder functions
 * supply sample records that are used both alone and inside larger ones, so an inner record is
 * tested in both places from the same values. The first test turns a table of records into text
 * and compares each with the golden file named in its row. The second has its expected text inline
 * and covers a vector passed straight to to_json, the top of the 64-bit range and escaping.
 */
#include "app/rows/account_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "app/rows/golden.h"

namespace nolvane::app::rows {
namespace {

// The largest integer the screens read exactly.
constexpr std::uint64_t kJsMax = 9007199254740991;

// Every optional is set. The invite expires 604800000 ms after it was created, which is 7 days,
// and was used after 86400000 ms, one day, so the sample is consistent in itself.
InviteView used_invite() { return {"inv1", 1764547200000, 1765152000000, 1764633600000, false, "Carol Lee"}; }
// The reverse of used_invite: every optional is empty and the flag is true, so between them the
// two samples show each optional key present and absent and the flag in both states.
InviteView bare_invite() { return {"inv2", 1764547200001, std::nullopt, std::nullopt, true, std::nullopt}; }
BackupStop stop() { return {"the folder is gone", 1764633600000}; }
DropboxFolder personal() { return {"personal", "Dropbox (Personal)"}; }
// The last three {} do not mean the same: the first two make empty optionals, the third an empty
// vector. The total of 10 is the text count alone, as photos and files are 0.
RoomKeep kitchen_keep() { return {"kitchen", "Kitchen", std::nullopt, false, 10, 0, 0, 10, {}, {}, {}}; }
// The total repeats the photos, 1 file of 100 bytes, because the files entry is zero. The writer
// does not add these up, so a change to one count needs the total changed by hand.
RoomStorage kitchen_storage() { return {"Kitchen", false, {1, 100}, {0, 0}, {1, 100}}; }
FailedFile damaged() { return {"plan.pdf", "the file is damaged"}; }
SkippedRoom owned() { return {"kitchen", "you are its owner"}; }
// Stands alone in the BackupEntry row and as the one backup of the picked place in
// RestorePlaces.full, so the null time is also checked two levels down.
BackupEntry entry_without_time() { return {"desk-a1b2c3", "nolvane-desk", std::nullopt, 2048}; }

// Each record against its golden file, with and without its optional keys.
TEST(AccountRows, GoldenFiles) {
  // The file member is the golden file's name as read_golden takes it; json is the finished text,
  // made while the table is built and before any comparison runs.
  struct Row {
    const char* file;
    std::string json;
  };
  // The records are filled by position, in the order their members are declared. Exchanging two
  // members of the same type in the header would still compile and put values under the wrong
  // keys. Members left off at the end keep their defaults: the first row gives two of the three
  // flags, so device_removed stays false. Nested braces follow the nesting of the types, so in
  // DeleteAccountResult{{owned()}} the outer pair is the record and the inner one its vector.
  const Row rows[] = {
      // startOverPending, keyringLocked and deviceRemoved are left out when false, never written as false.
      {"AppStatus", to_json(AppStatus{"login", {}, {}, "https://relay.example.org", {}, {}, false, false})},
      {"AppStatus.full",
       to_json(AppStatus{"link", "Ann", "ann.042", "https://relay.example.org", "ann@example.org",
                         "You started over but did not finish.", true, true, true})},
      {"DeviceView", to_json(DeviceView{"3f2a/desk-a1b2c3", "desk-a1b2c3", std::nullopt, true, false})},
      {"DeviceView.nickname",
       to_json(DeviceView{"3f2a/agent.0a1b2c3d4e5f.desk-a1b2c3", "desk", "helper", false, true})},
      {"LinkQr", to_json(LinkQr{"<svg/>", 300})},
      {"LinkWaitEvent",
       to_json(LinkWaitEvent{LinkCandidate{"laptop", "laptop-4d5e6f"}, std::nullopt, false})},
      {"LinkWaitEvent.error",
       to_json(LinkWaitEvent{std::nullopt, "the code was not answered in time", false})},
      {"LinkWaitEvent.cancelled", to_json(LinkWaitEvent{std::nullopt, std::nullopt, true})},
      {"LinkCandidate", to_json(LinkCandidate{"laptop", "laptop-4d5e6f"})},
      {"InviteList", to_json(InviteList{2, 5, 1767225600000, {used_invite(), bare_invite()}})},
      {"InviteList.empty", to_json(InviteList{5, 5, std::nullopt, {}})},
      {"InviteView", to_json(bare_invite())},
      {"InviteView.full", to_json(used_invite())},
      {"InviteLink", to_json(InviteLink{"inv3", "https://relay.example.org/invite/inv3", std::nullopt})},
      {"InviteLink.expires",
       to_json(InviteLink{"inv3", "https://relay.example.org/invite/inv3", 1765152000000})},
      // Never written: lastAt null, no stop key, and an empty Dropbox list still present.
      {"BackupStatus",
       to_json(BackupStatus{false, {}, {}, std::nullopt, 0, std::nullopt, {}, std::nullopt, false, true})},
      {"BackupStatus.full", to_json(BackupStatus{true,
                                                 "Dropbox (Personal)",
                                                 "nolvane-desk",
                                                 1764547200000,
                                                 123456,
                                                 stop(),
                                                 {personal(), {"business", "Dropbox (Acme)"}},
                                                 "info.json could not be read",
                                                 true,
                                                 false})},
      {"BackupStop", to_json(stop())},
      {"DropboxFolder", to_json(personal())},
      {"BackupFolderChoice", to_json(BackupFolderChoice{"nolvane-desk", false})},
      {"RecoveryKeyResult", to_json(RecoveryKeyResult{})},
      {"RecoveryKeyResult.key", to_json(RecoveryKeyResult{"ABCD-EFGH-JKMN", std::nullopt})},
      {"RecoveryKeyResult.full",
       to_json(RecoveryKeyResult{"ABCD-EFGH-JKMN", "the backup setting could not be saved"})},
      {"BackupEntry", to_json(entry_without_time())},
      {"RestorePlace", to_json(RestorePlace{"dropbox-personal",
                                            "Dropbox (Personal)",
                                            {{"desk-a1b2c3", "nolvane-desk", 1764547200000, 2048},
                                             {"laptop-4d5e6f", "nolvane-laptop", std::nullopt, 0}}})},
      {"RestorePlaces", to_json(RestorePlaces{})},
      {"RestorePlaces.full",
       to_json(RestorePlaces{{{"dropbox-personal", "Dropbox (Personal)", {}}},
                             "info.json could not be read",
                             RestorePlace{"picked", "/media/usb/backups", {entry_without_time()}}})},
      {"DeviceKeep", to_json(DeviceKeep{"forever", "30"})},
      // No notSearchable key for a room whose texts are all searchable.
      {"RoomKeep", to_json(kitchen_keep())},
      {"RoomKeep.full",
       to_json(RoomKeep{"dm-1",
                        "Bob",
                        "bob.042",
                        true,
                        10,
                        2000,
                        300,
                        2310,
                        "0",
                        "forever",
                        {"2 messages written before this device joined"}})},
      {"StorageReport", to_json(StorageReport{4096, 0, 0, 8192, std::nullopt, {"forever", "forever"}, {}})},
      {"StorageReport.full",
       to_json(StorageReport{4096, 2300, kJsMax, kJsMax, 1000000, {"90", "0"}, {kitchen_keep()}})},
      {"FileCount", to_json(FileCount{3, 4096})},
      {"RoomStorage", to_json(kitchen_storage())},
      {"StoragePlan", to_json(StoragePlan{{1, 100}, {kitchen_storage()}})},
      {"StoragePlan.empty", to_json(StoragePlan{})},
      {"FailedFile", to_json(damaged())},
      {"ExportResult",
       to_json(ExportResult{ExportSummary{"/home/ann/nolvane-export", 2, 40, 3, 1, {damaged()}}})},
      // Cancelled: the one key and no counts.
      {"ExportResult.cancelled", to_json(ExportResult{ExportCancelled{}})},
      {"SkippedRoom", to_json(owned())},
      {"DeleteAccountResult", to_json(DeleteAccountResult{{owned()}})},
      {"DeleteAccountResult.empty", to_json(DeleteAccountResult{})},
  };
  // The trace adds the golden name to a failure message, since all rows share one assertion.
  // EXPECT_EQ does not stop the test, so one run reports every row that differs.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(row.json, testing::read_golden(row.file));
  }
}

// In the last check the input holds a real quote, newline and backslash, while the raw string
// expects their escapes as visible characters: the newline becomes a backslash and an n, and the
// single backslash becomes two.
TEST(AccountRows, ListsAreArraysInTheGivenOrder) {
  // The ids run "b" then "a", so a writer that sorted the list would be caught. Both nicknames are
  // empty, so neither object may have that key.
  const std::vector<DeviceView> devices = {{"b", "laptop", std::nullopt, false, false},
                                           {"a", "desk", std::nullopt, true, false}};
  // The two raw strings are joined by the compiler into one array. The comma that ends the first
  // piece is the separator between the objects, not part of the C++ code.
  EXPECT_EQ(to_json(devices), R"([{"id":"b","name":"laptop","current":false,"agentKey":false},)"
                              R"({"id":"a","name":"desk","current":true,"agentKey":false}])");
  // A saturated sum is written exactly, as a 64-bit integer.
  EXPECT_EQ(to_json(FileCount{1, std::numeric_limits<std::uint64_t>::max()}),
            R"({"count":1,"bytes":18446744073709551615})");
  // Texts from outside are escaped, never written raw.
  EXPECT_EQ(to_json(FailedFile{"a\"b\n.txt", "\\"}), R"({"name":"a\"b\n.txt","reason":"\\"})");
}

}  // namespace
}  // namespace nolvane::app::rows
