/*
 * Pins the JSON form of the rows by comparing written text with golden files, and checks that two
 * ways of building an attachment row agree. The first test feeds hand-made rows to to_json, mostly
 * one sparse and one full example per type. The second starts from PendingAttachment entries,
 * sends them through pending_attachment_row_of and compares the text with the shell's own row. Two
 * golden files are shared by both tests, which ties the hand-made rows to the derived ones.
 */
#include "app/rows/room_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/commands/attachments.h"
#include "app/rows/golden.h"
#include "app/state.h"
#include "base/json.h"

namespace nolvane::app::rows {
namespace {

using testing::read_golden;

// Must equal, character for character, the text pending_attachment_row_of formats for "HEIC": the
// golden file PendingAttachment.full is compared with both. A change of wording has to be made
// here, in that function, in the shell's row and in the golden file.
const std::string kWarning =
    "This picture is in a format (HEIC) nolvane cannot clean of its location and camera data yet. It can "
    "only be sent as a file, with that data.";

// Each row pairs a golden name with a function that writes the record, so records of different
// types fit one table and are written inside the loop, under the trace that names them.
TEST(RoomRecords, GoldenJson) {
  struct Row {
    const char* golden;
    std::function<std::string()> write;
  };
  const Row rows[] = {
      // `last` is written as null; the optional keys are left out.
      {"RoomSummary",
       [] {
         // Designated initializers leave the other members at their defaults, so this also pins
         // that false flags such as "deleted" are written and not left out.
         return to_json(RoomSummary{.id = "6b1f0c2e9d8a4f3b", .name = "Garden club", .confirmed = true});
       }},
      {"RoomSummary.full",
       [] {
         // Values are positional here: after the time come confirmed, deleted, left and
         // is_private. A member inserted in the struct shifts what follows, and neighbouring flags
         // would take each other's values without a compile error. The quotes and the line break
         // in the description exercise escaping.
         return to_json(RoomSummary{"c41d7e0a5b9f2c38", "Ann Lee", "ann.204", 1767225600000, false, true,
                                    true, true, 1767225000000, "the connection failed: timed out",
                                    "Plans for \"spring\"\nand more", "Bo Lind"});
       }},
      // Empty files and mentions are still written.
      {"MessageView",
       [] {
         return to_json(MessageView{.id = "0f3a9c1b2d4e5f60718293a4b5c6d7e8",
                                    .kind = "message",
                                    .author = "Ann Lee",
                                    .text = "hello",
                                    .at = 1767225600000,
                                    .delivery = "sent"});
       }},
      {"MessageView.full",
       [] {
         // Fills every optional member so that each key appears. The combination is for the writer
         // alone: author_name would give an agent no nickname, but append_json writes whatever the
         // row holds.
         return to_json(MessageView{"5e6f708192a3b4c5d6e7f8091a2b3c4d",
                                    "message",
                                    "my agent",
                                    "ann.204",
                                    "see [@Bo](mention:0) and the plan",
                                    1767225600001,
                                    true,
                                    true,
                                    true,
                                    true,
                                    {{0, "plan.md", 2048, "md", FileState::Kept},
                                     {1, "photo.jpg", 88000, "photo", FileState::Asked}},
                                    {{0, "Bo", "bo.311", false}, {1, "my agent", std::nullopt, true}},
                                    "Claude · outside agent",
                                    "reviewed",
                                    "failed",
                                    "the room was deleted"});
       }},
      {"MessageFileView",
       [] { return to_json(MessageFileView{2, "notes.txt", 0, "file", FileState::None}); }},
      {"MentionView", [] { return to_json(MentionView{3, "Bot Ann Lee", std::nullopt, false}); }},
      {"MentionView.full", [] { return to_json(MentionView{0, "Bo", "bo.311", true}); }},
      {"SearchHit",
       [] {
         // The snippet begins and ends with a character outside ASCII, so the golden file also
         // fixes how such text is written.
         return to_json(SearchHit{"6b1f0c2e9d8a4f3b", "Unnamed room (6b1f0c2e)",
                                  "0f3a9c1b2d4e5f60718293a4b5c6d7e8", "Bot Ann Lee", std::nullopt,
                                  1767225600000, "…the garden plan…"});
       }},
      {"SearchHit.full",
       [] {
         return to_json(SearchHit{"6b1f0c2e9d8a4f3b", "Garden club", "0f3a9c1b2d4e5f60718293a4b5c6d7e8",
                                  "Ann Lee", "ann.204", 1767225600000, "the garden plan"});
       }},
      {"MemberView",
       [] {
         return to_json(MemberView{.name = "unknown person", .role = RoomRole::Member, .agents_off = true});
       }},
      {"MemberView.full",
       [] {
         // The flags after the role are, in order, me, can_make_admin, can_unmake_admin,
         // can_pass_ownership, can_remove and agents_off. They are mixed so that some swapped keys
         // would show up in the text.
         return to_json(
             MemberView{"Ann Lee", "ann.204", 2, RoomRole::Admin, false, false, true, true, true, false});
       }},
      // Without a ceiling `agentCeiling` is null; without a reason `leaveReason` is left out.
      {"RoomRights",
       [] {
         // agent_files is not set, so its default "review" is expected in the output.
         return to_json(
             RoomRights{.role = RoomRole::Admin, .can_rename = true, .can_add = true, .can_leave = true});
       }},
      {"RoomRights.full",
       [] {
         // can_leave is false and comes with a reason, and the ceiling of 600 is written as a
         // number where the sparse case has null.
         return to_json(RoomRights{RoomRole::Owner, true, true, true, false,
                                   "pass ownership on before you leave", 600, true, "own"});
       }},
      {"KeyChangeRoom", [] { return to_json(KeyChangeRoom{"6b1f0c2e9d8a4f3b", "Garden club"}); }},
      {"KeyChangeView",
       [] {
         // The name is absent and left out, while the empty room list still goes through the list
         // call.
         return to_json(KeyChangeView{"bo.311", std::nullopt, "4821 0937 5510", "00ff10a2", {}, false});
       }},
      {"KeyChangeView.full",
       [] {
         return to_json(
             KeyChangeView{"bo.311",
                           "Bo",
                           "4821 0937 5510",
                           "00ff10a2",
                           {{"6b1f0c2e9d8a4f3b", "Garden club"}, {"c41d7e0a5b9f2c38", "your private chat"}},
                           true});
       }},
      {"OwnNames", [] { return to_json(OwnNames{}); }},
      {"OwnNames.full", [] { return to_json(OwnNames{"Ann Lee", "ann.204", "Annie"}); }},
      {"PendingAttachment",
       [] {
         return to_json(
             PendingAttachmentRow{"0123456789abcdef0123456789abcdef", "cat.png", 5120, "photo", {}});
       }},
      {"PendingAttachment.full",
       [] {
         // Holds the same values that the unconfirmed HEIC entry in the next test must produce.
         return to_json(PendingAttachmentRow{"fedcba9876543210fedcba9876543210", "IMG_0001.HEIC", 1048576,
                                             "file", kWarning});
       }},
      {"PendingAttachments",
       [] {
         return to_json(PendingAttachments{
             "6b1f0c2e9d8a4f3b", {{"0123456789abcdef0123456789abcdef", "cat.png", 5120, "photo", {}}}});
       }},
      {"PendingAttachments.empty", [] { return to_json(PendingAttachments{"6b1f0c2e9d8a4f3b", {}}); }},
  };
  // The comparison is on whole strings, so key order, spacing and escaping count as well as
  // values.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.golden);
    EXPECT_EQ(row.write(), read_golden(row.golden));
  }
}

// The window's attachment lists are written by the shell itself; both forms
// must stay one.
TEST(RoomRecords, PendingAttachmentRowMatchesTheShellsRow) {
  struct Row {
    const char* name;
    PendingAttachment entry;
    const char* golden;  // or null: only compared with the shell's row
  };
  // The last value of each entry is send_as_file. The two HEIC entries differ in nothing else, so
  // the pair shows that confirming removes the warning. The entry without a picture covers the
  // path where no format can be read.
  const Row rows[] = {
      {"clean picture",
       {PictureKind{"PNG", false}, "0123456789abcdef0123456789abcdef", {}, "cat.png", 5120, false},
       "PendingAttachment"},
      {"picture only as file, unconfirmed",
       {PictureKind{"HEIC", true}, "fedcba9876543210fedcba9876543210", {}, "IMG_0001.HEIC", 1048576, false},
       "PendingAttachment.full"},
      {"picture confirmed as file",
       {PictureKind{"HEIC", true}, "fedcba9876543210fedcba9876543210", {}, "IMG_0001.HEIC", 1048576, true},
       nullptr},
      {"plain file", {std::nullopt, "00000000000000000000000000000000", {}, "a.txt", 3, false}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string mine = to_json(pending_attachment_row_of(row.entry));
    // The shell builds a JSON value and writes it through json::write, while this side appends
    // text directly, so equality here covers key order and number format too.
    EXPECT_EQ(mine, json::write(pending_attachment_row(row.entry)));
    // Cases with a null golden have no file of their own; agreement with the shell's row is their
    // whole check.
    if (row.golden) {
      EXPECT_EQ(mine, read_golden(row.golden));
    }
  }
}

}  // namespace
}  // namespace nolvane::app::rows
