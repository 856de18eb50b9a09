/*
 * Checks the attachment lists from the way in to the way out: typing by name and bytes, dialog
 * paths, drops, the picker, confirming, removing, taking and dropping. Most tests run real files
 * from a temporary folder through a ShellHarness, by its commands or by calling the list functions
 * directly with window_mutex held. Many are tables of rows, and in some of them the rows build on
 * the list that earlier rows left, so their order matters. Tests that set the global report hook
 * clear it again before they end, since it refers to their local variables.
 */
#include "app/commands/attachments.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/commands/posting.h"
#include "app/report_hook.h"
#include "app/testing/shell_harness.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;
using testing::object_of;
using testing::ShellHarness;

// Just the eight signature bytes and filler: the detector goes by the first bytes, so no real
// image is needed.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');
const std::string kJpeg = "\xff\xd8\xff\xe0" + std::string(40, 'j');
// The length 12 is given because the text starts with zero bytes and would otherwise be taken as
// empty. The literal is split after \x18 because the f of "ftyp" is a hex digit and would be read
// as part of the escape.
const std::string kHeic = std::string(
                              "\0\0\0\x18"
                              "ftypheic",
                              12) +
                          std::string(40, 'h');
// The whole text is compared, so a change to the wording in pending_attachment_row must be made
// here too.
const std::string kWarning =
    "This picture is in a format (HEIC) nolvane cannot clean of its location and camera data yet. It can "
    "only be "
    "sent as a file, with that data.";

fs::path write_file(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before the path is returned. Binary mode keeps them unchanged.
  std::ofstream(dir / name, std::ios::binary) << bytes;
  return dir / name;
}

json::Value parse(const std::string& text) { return json::parse(text).value(); }

TEST(Attachments, MimeFromName) {
  struct Row {
    const char* name;
    const char* mime;
  };
  // Capitals, several dots, no dot and an empty ending are covered beside the plain endings.
  const Row rows[] = {
      {"a.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"x.tar.PNG", "image/png"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.pdf", "application/pdf"},
      {"a.txt", "text/plain"},
      {"a.md", "text/markdown"},
      {"a.json", "application/json"},
      {"a.csv", "text/csv"},
      {"a.zip", "application/zip"},
      {"a.heic", "application/octet-stream"},
      {"png", "image/png"},  // no dot: the whole name is the ending
      {"README", "application/octet-stream"},
      {"a.", "application/octet-stream"},  // empty ending
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mime_from_name(row.name), row.mime);
  }
}

// Each row sets bytes, name and mark against each other, to show which one wins.
TEST(Attachments, MimeAtSendingTime) {
  using K = AttachmentMime::Kind;
  struct Row {
    const char* name;
    std::string bytes;
    const char* file_name;
    bool as_file;
    AttachmentMime want;
  };
  const Row rows[] = {
      {"jpeg in capitals", kJpeg, "A.JPG", false, {K::CleanPicture, "JPEG"}},
      // A picture's name over bytes that are none is not trusted.
      {"jpg name, no picture", "hello", "A.JPG", false, {K::File, "application/octet-stream"}},
      {"png name without dot", "hello", "png", false, {K::File, "application/octet-stream"}},
      {"text", "hello", "notes.md", false, {K::File, "text/markdown"}},
      {"no ending", "hello", "README", false, {K::File, "application/octet-stream"}},
      {"heic unmarked", kHeic, "p.heic", false, {K::Uncleanable, "HEIC"}},
      {"heic marked", kHeic, "p.heic", true, {K::File, "application/octet-stream"}},
      // The mark never stops a cleanable picture from being cleaned.
      {"png marked", kPng, "p.png", true, {K::CleanPicture, "PNG"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Uses the real detector, so the rows also depend on the three sample headers being
    // recognised.
    EXPECT_EQ(attachment_mime(to_bytes(row.bytes), row.file_name, row.as_file, detect_picture_kind),
              row.want);
  }
}

TEST(Attachments, LocalPathOfDialogEntries) {
  struct Row {
    const char* entry;
    const char* path;  // null: refused with `error`
    const char* error;
  };
  // Covers both accepted forms, then each cause of refusal: another host, another scheme, a
  // relative path, an escape cut short and an escaped zero byte.
  const Row rows[] = {
      {"/home/a/b.png", "/home/a/b.png", nullptr},
      {"file:///home/a/b%20c.png", "/home/a/b c.png", nullptr},
      {"file://host/a.png", nullptr, "file://host/a.png names another computer"},
      {"https://example.com/a.png", nullptr, "https://example.com/a.png is not a file on this computer"},
      {"relative/a.png", nullptr, "relative/a.png is not a file on this computer"},
      {"file:///a%2", nullptr, "file:///a%2 is not a valid address"},
      {"file:///a%00b", nullptr, "file:///a%00b is not a valid address"},  // no NUL in a path
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    auto path = local_path_of(row.entry);
    // A null path marks a row that must fail, and then the exact error text is compared.
    if (row.path) {
      ASSERT_TRUE(path) << path.error();
      EXPECT_EQ(path->string(), row.path);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error(), row.error);
    }
  }
}

// Tries both ways of having no room in view: none set yet, and one set and then cleared. Neither
// drop may send an event or even create an empty list.
TEST(Attachments, DropWithoutARoomAddsNothing) {
  ShellHarness shell;
  auto png = write_file(shell.dir.path() / "files", "a.png", kPng);
  attach_dropped_files(*shell.handle, {png});
  ASSERT_TRUE(shell.call("set_room_in_view", object_of({{"room", "r1"}}))->has_value());
  ASSERT_TRUE(shell.call("set_room_in_view", object_of({}))->has_value());  // left out clears it too
  attach_dropped_files(*shell.handle, {png});
  EXPECT_TRUE(shell.events.payloads("attachments").empty());
  EXPECT_TRUE(shell.state->window.pending.empty());
}

TEST(Attachments, DropReportsAfterTheList) {
  ShellHarness shell;
  std::vector<std::string> reported;
  // Reports are also put into the event log, so a report sent by mistake during the second drop
  // would show up there as an extra event.
  hook::set_report_error([&](std::string_view text) {
    reported.emplace_back(text);
    shell.events.emit("error", json::quote(text));
  });
  auto folder = shell.dir.path() / "files" / "folder";
  fs::create_directories(folder);
  auto png = write_file(shell.dir.path() / "files", "a.png", kPng);
  attach_dropped_files(*shell.handle, {png});
  ASSERT_EQ(reported, std::vector<std::string>{std::string(kOpenRoomFirst)});

  ASSERT_TRUE(shell.call("set_room_in_view", object_of({{"room", "r1"}}))->has_value());
  // The first drop's report is wiped here, so the checks below see the second drop alone.
  shell.events.clear();
  reported.clear();
  // The folder comes first on purpose: its refusal must not keep the picture after it from being
  // added.
  attach_dropped_files(*shell.handle, {folder, png});
  auto events = shell.events.events();
  // Cleared before the assertions that can leave the test early, because the hook holds references
  // to `reported` and `shell`.
  hook::set_report_error({});
  // What the person can mend goes to the composer, not to the fault banner.
  EXPECT_TRUE(reported.empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "attachments");
  json::Value payload = parse(events[0].payload);
  EXPECT_EQ(*payload.find("room")->if_string(), "r1");
  const auto& pending = *payload.find("pending")->if_array();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(*pending[0].find("name")->if_string(), "a.png");
  EXPECT_EQ(*pending[0].find("kind")->if_string(), "photo");
  EXPECT_EQ(*pending[0].find("size")->if_unsigned(), kPng.size());
  EXPECT_EQ(pending[0].find("warning"), nullptr);
  // The refusal travels inside the event as JSON, which is why the quotes around the folder's name
  // are escaped.
  EXPECT_EQ(json::write(*payload.find("refused")), R"(["\"folder\" is not a file"])");
}

TEST(Attachments, HeicCarriesItsWarningUntilConfirmed) {
  ShellHarness shell;
  auto heic = write_file(shell.dir.path() / "files", "p.heic", kHeic);
  auto empty = write_file(shell.dir.path() / "files", "empty.txt", "");
  ASSERT_TRUE(shell.call("set_room_in_view", object_of({{"room", "r1"}}))->has_value());
  // An empty file is accepted like others, and a repeated path is not merged with the first.
  attach_dropped_files(*shell.handle, {heic, heic, empty});
  json::Value list = shell.call("pending_attachments", object_of({{"room", "r1"}}))->value();
  const auto& rows = *list.if_array();
  ASSERT_EQ(rows.size(), 3u);
  // The same file twice: two entries with their own ids.
  const std::string first = *rows[0].find("id")->if_string(), second = *rows[1].find("id")->if_string();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(*rows[0].find("kind")->if_string(), "file");
  EXPECT_EQ(*rows[0].find("warning")->if_string(), kWarning);
  // Compares the written row whole, which fixes the order of its keys and shows that `warning` is
  // left out rather than sent as null.
  EXPECT_EQ(json::write(rows[2]), R"({"id":")" + *rows[2].find("id")->if_string() +
                                      R"(","name":"empty.txt","size":0,"kind":"file"})");

  struct Row {
    const char* name;
    const char* command;
    std::string id;
    std::vector<bool> warnings;  // per remaining row
  };
  // The steps run on one list and each expects what the one before left. Confirming the first
  // entry gives false, true, false; removing it then leaves true, false, the twin's warning being
  // untouched.
  const Row steps[] = {
      {"unknown id changes nothing", "confirm_attachment_as_file", "nope", {true, true, false}},
      {"confirm drops the warning", "confirm_attachment_as_file", first, {false, true, false}},
      {"unknown id removes nothing", "remove_attachment", "nope", {false, true, false}},
      {"remove leaves the twin", "remove_attachment", first, {true, false}},
  };
  for (const Row& step : steps) {
    SCOPED_TRACE(step.name);
    json::Value after = shell.call(step.command, object_of({{"room", "r1"}, {"id", step.id}}))->value();
    std::vector<bool> warnings;
    for (const auto& row : *after.if_array()) {
      // Only the presence of the key is noted, since its text was checked above.
      warnings.push_back(row.find("warning") != nullptr);
      EXPECT_EQ(*row.find("kind")->if_string(), "file");
    }
    EXPECT_EQ(warnings, step.warnings);
  }
  // An id counts only within its room: `second` is still listed in r1, yet naming it under another
  // room finds nothing and creates nothing.
  EXPECT_EQ(json::write(shell.call("pending_attachments", object_of({{"room", "other"}}))->value()), "[]");
  EXPECT_EQ(
      json::write(shell.call("remove_attachment", object_of({{"room", "other"}, {"id", second}}))->value()),
      "[]");
}

// Feeds the picker one prepared answer per row and checks the reply as well as the stored list.
TEST(Attachments, PickThroughTheDialog) {
  ShellHarness shell;
  std::vector<std::string> reported;
  hook::set_report_error([&](std::string_view text) { reported.emplace_back(text); });
  // The space in the name makes the file URI row need its %20 decoded before the file can be
  // found.
  auto png = write_file(shell.dir.path() / "files", "a b.png", kPng);
  const std::string missing = (shell.dir.path() / "files" / "gone.txt").string();
  using platform::DialogChoice;
  // `rows` is the size of r2's list after the row, whether the command succeeded or failed;
  // `refused` is read only on success.
  struct Row {
    const char* name;
    std::optional<DialogChoice> answer;
    std::size_t rows;   // the list afterwards
    const char* error;  // null: success
    std::size_t refused;
  };
  // The list grows through the table: 0, then 1 for the URI, still 1 after two missing files, 2
  // for the same picture again, and 2 to the end. Missing files are refusals inside a success,
  // while an entry that is no local path fails the command.
  const Row rows[] = {
      {"cancelled on an empty room", DialogChoice{true, {}}, 0, nullptr, 0},
      {"a file URI", DialogChoice{false, {"file://" + (shell.dir.path() / "files" / "a%20b.png").string()}},
       1, nullptr, 0},
      {"every file failing", DialogChoice{false, {missing, missing}}, 1, nullptr, 2},
      {"the same file again", DialogChoice{false, {png.string()}}, 2, nullptr, 0},
      // One unusable entry refuses the whole choice.
      {"not a local file", DialogChoice{false, {png.string(), "https://example.com/x"}}, 2,
       "a chosen file could not be used: https://example.com/x is not a file on this computer", 0},
      {"gone without answer", std::nullopt, 2, "the file picker closed unexpectedly", 0},
      {"cancelled keeps the list", DialogChoice{true, {}}, 2, nullptr, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reported.clear();
    shell.dialogs.queue(row.answer);
    auto result = shell.call("pick_attachments", object_of({{"room", "r2"}}));
    ASSERT_TRUE(result);
    if (row.error) {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error(), row.error);
    } else {
      ASSERT_TRUE(result->has_value()) << result->error();
      EXPECT_EQ(*(*result)->find("room")->if_string(), "r2");
      EXPECT_EQ((*result)->find("pending")->if_array()->size(), row.rows);
      EXPECT_EQ((*result)->find("refused")->if_array()->size(), row.refused);
    }
    // Read again straight from the state, so a failed command is also shown to have left the list
    // alone. The list functions expect the caller to hold this lock.
    std::lock_guard lock(shell.state->window_mutex);
    EXPECT_EQ(pending_attachments_of_room(shell.state->window, "r2").if_array()->size(), row.rows);
    EXPECT_TRUE(reported.empty());
  }
  hook::set_report_error({});
  // pick_attachments sends no attachments event of its own.
  EXPECT_TRUE(shell.events.payloads("attachments").empty());
  // One dialog per row, so no answer was given without opening one and none was opened twice.
  EXPECT_EQ(shell.dialogs.opened().size(), std::size(rows));
}

TEST(Attachments, DroppedCallbackBreaksTheWait) {
  ShellHarness shell;
  // A dialog that goes away and drops its callback unanswered.
  struct ForgetfulDialogs : platform::Dialogs {
    // Clearing the callback destroys its hold on the promise. The waiting side has let go of its
    // own, so the promise breaks and the wait ends instead of hanging.
    void open_files(platform::DialogDone done) override { done = nullptr; }
    void pick_folder(platform::DialogDone) override {}
  } dialogs;
  AppHandle& h = *shell.handle;
  // Shares everything with the harness's handle except the dialogs. The body is called directly
  // because shell.call would not use this handle.
  AppHandle forgetful{h.state,
                      {h.platform.window, h.platform.notifier, dialogs, h.platform.opener, h.platform.events},
                      h.pools,
                      h.version,
                      h.picture_kind};
  auto result = pick_attachments_body(forgetful, CommandArgs(object_of({{"room", "r"}})));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kPickerClosed);
}

TEST(Attachments, SendingCopiesAndDropsExactlyTheSentOnes) {
  ShellHarness shell;
  auto a = write_file(shell.dir.path() / "files", "a.txt", "a");
  auto b = write_file(shell.dir.path() / "files", "b.txt", "b");
  // Held for the whole test, since the functions called here do not lock for themselves.
  std::lock_guard lock(shell.state->window_mutex);
  add_pending_attachments(shell.state->window, "r", {a}, detect_picture_kind);
  // A copy of the id, not a reference: the next addition may move the list's entries in memory.
  const std::string at_enter = shell.state->window.pending["r"][0].id;
  // Added after Enter, before the send runs: not this message's.
  add_pending_attachments(shell.state->window, "r", {b}, detect_picture_kind);
  // The id "gone" matches no entry and is passed over, so one copy comes back and b.txt is not
  // among them.
  auto sending = pending_entries_to_send(shell.state->window, "r", {at_enter, "gone"});
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0].name, "a.txt");
  json::Value left = drop_sent_attachments(shell.state->window, "r", {sending[0].id});
  ASSERT_EQ(left.if_array()->size(), 1u);
  EXPECT_EQ(*(*left.if_array())[0].find("name")->if_string(), "b.txt");
  EXPECT_TRUE(pending_entries_to_send(shell.state->window, "none", {at_enter}).empty());
  // Exactly the ids named are taken; naming none frees them all.
  add_pending_attachments(shell.state->window, "r", {a}, detect_picture_kind);
  // The list is now b.txt followed by a new entry for a.txt, so index 1 is the one taken below and
  // index 0 must stay free.
  auto& list = shell.state->window.pending["r"];
  take_pending_attachments(shell.state->window, "r", {list[1].id, "gone"});
  EXPECT_FALSE(list[0].taken);
  EXPECT_TRUE(list[1].taken);
  // No ids at all must clear the mark set just before, as the call replaces the marks instead of
  // adding to them.
  take_pending_attachments(shell.state->window, "r", {});
  EXPECT_FALSE(list[1].taken);
}

// What a message may not carry is told when the file is attached: a name's
// characters a recipient refuses are replaced in the name that is sent (the
// file keeps its own), and a file too large or one too many is refused.
TEST(Attachments, AddingTellsTheLimitsAndCleansNames) {
  ShellHarness shell;
  const fs::path dir = shell.dir.path() / "files";
  // Writes an empty file and sets its length, which gives sizes around the limit without the test
  // producing the data itself.
  auto sized = [&](const std::string& name, std::uintmax_t size) {
    auto path = write_file(dir, name, "");
    fs::resize_file(path, size);
    return path;
  };
  std::vector<fs::path> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(write_file(dir, "m" + std::to_string(i) + ".txt", "m"));
  const std::vector<fs::path> odd = {write_file(dir, "tab\tname.txt", "t"),
                                     write_file(dir, "new\nline.txt", "n"),
                                     write_file(dir, "back\\slash.txt", "b")};
  // Here `held` counts every entry in the list, taken ones included, unlike the variable of that
  // name in add_pending_attachments.
  struct Row {
    const char* name;
    std::size_t held;  // entries in the room's list before
    std::vector<fs::path> paths;
    std::size_t added;
    std::vector<std::string> errors;
    std::size_t taken = 0;  // of those held, the ones a message made and not yet sent has taken
  };
  // The limit rows sit on either side of 32: 2 + 30 fits and 3 + 30 does not; with taken entries,
  // 22 - 20 + 30 fits and 22 - 19 + 30 does not.
  const Row rows[] = {
      {"a tab, a newline and a backslash", 0, odd, 3, {}},
      {"at the size limit", 0, {sized("limit.bin", commands::kMaxPostFileBytes)}, 1, {}},
      {"over the size limit",
       0,
       {sized("over.bin", commands::kMaxPostFileBytes + 1)},
       0,
       {"over.bin: file larger than 20 MB"}},
      {"up to 32 in the list", 2, thirty, 30, {}},
      {"one more: none of them", 3, thirty, 0, {"at most 32 files can be sent in one message"}},
      {"a waiting message's files are its own", 22, thirty, 30, {}, 20},
      {"the rest still count", 22, thirty, 0, {"at most 32 files can be sent in one message"}, 19},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::lock_guard lock(shell.state->window_mutex);
    auto& list = shell.state->window.pending["r"];
    // Replaces what the previous row left, so these rows do not depend on each other. Blank
    // entries are enough, since only their number and the `taken` flag count.
    list.assign(row.held, PendingAttachment{});
    for (std::size_t i = 0; i < row.taken; ++i) list[i].taken = true;
    AddedAttachments added =
        add_pending_attachments(shell.state->window, "r", row.paths, detect_picture_kind);
    EXPECT_EQ(added.errors, row.errors);
    // On a refusal `added` is 0, so this also shows that no part of the batch slipped in.
    EXPECT_EQ(list.size(), row.held + row.added);
  }
  std::lock_guard lock(shell.state->window_mutex);
  // Removes the entries left by the last row, so the names collected below come from `odd` alone.
  shell.state->window.pending.clear();
  add_pending_attachments(shell.state->window, "r", odd, detect_picture_kind);
  std::vector<std::string> names;
  for (const auto& entry : shell.state->window.pending["r"]) names.push_back(entry.name);
  // Each refused character becomes one underscore, and the names keep the order of the paths.
  EXPECT_EQ(names, (std::vector<std::string>{"tab_name.txt", "new_line.txt", "back_slash.txt"}));
  // The file is read from its own path, which keeps its name.
  EXPECT_EQ(shell.state->window.pending["r"][0].path, odd[0]);
}

}  // namespace
}  // namespace nolvane::app
