/*
 * Checks what leaves the device for a pending file and what the posting commands refuse, down to
 * the exact error text. The OutgoingFile tests put real files in a temporary folder and run
 * outgoing_file on them. The PostingCommands tests go through a ShellHarness on a profile that
 * cannot connect, so a post that passes the earlier checks ends with the error connect_this_device
 * gave at the start of the test. That error serves as proof of how far a post came. The pending
 * list is shared with the commands, so the tests touch it only under window_mutex and let go
 * before each call.
 */
#include "app/commands/posting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "app/commands/attachments.h"
#include "app/support/guards.h"
#include "app/testing/shell_harness.h"
#include "core/files/picture_clean.h"
#include "core/store/test_support.h"

namespace nolvane::app::commands {
namespace {

namespace fs = std::filesystem;
using testing::object_of;

// A missing file and an empty one look the same here: both give no bytes. ADD_FAILURE marks the
// test failed but does not stop it, because the ASSERT macros cannot return from a function with a
// result.
Bytes posting_fixture(std::string_view name) {
  const std::string path = std::string(NOLVANE_SOURCE_DIR) + "/tests/fixtures/pictures/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (out.empty()) ADD_FAILURE() << "missing fixture " << path;
  return out;
}

// Truncates first, since the table below writes row after row to one path and a short row must not
// keep the tail of a longer one. The stream closes on return, so the bytes are on file before the
// caller reads them.
void posting_write(const fs::path& path, BytesView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The smallest header picture_kind takes for a BMP, then a few pixel bytes.
Bytes posting_bmp() {
  return concat(Bytes{'B', 'M', 30, 0, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0, 12, 0, 0, 0}, Bytes(12, 0x7f));
}

// An empty needle counts as found in any hay that is not empty, so a caller's needle must hold
// bytes for the answer to mean something.
bool posting_contains(BytesView hay, BytesView needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(OutgoingFile, WhatGoesOutForEachKindOfFile) {
  core::store::testing::TempDir dir;
  const Bytes text = to_bytes("# notes\nnot a picture\n");
  const Bytes png = posting_fixture("png_text_time_exif8.png");
  const Bytes broken_png = posting_fixture("png_no_iend.png");
  const Bytes webp = posting_fixture("webp_extended_exif3.webp");
  const Bytes gif = posting_fixture("gif_xmp.gif");
  struct Row {
    const char* name;
    Bytes bytes;
    bool send_as_file;
    std::string result;         // the type, or the error after "!"
    std::optional<Bytes> sent;  // the bytes sent, when not the file's own
  };
  // The two BMP rows differ only in the mark: unmarked is refused, marked goes out unchanged as
  // plain bytes. The mark does not spare a PNG its cleaning. The PNG rows take their expected
  // bytes from clean_picture itself, so they show that its result is what gets sent; the WebP and
  // GIF rows compare with stored results instead.
  const Row rows[] = {
      {"notes.MD", text, false, "text/markdown", std::nullopt},
      {"report.pdf", text, false, "application/pdf", std::nullopt},
      // A name that claims a picture over text is not believed.
      {"x.png", text, false, "application/octet-stream", std::nullopt},
      {"archive", text, false, "application/octet-stream", std::nullopt},
      {"scan.bmp", posting_bmp(), false,
       "!scan.bmp is a BMP picture nolvane cannot clean yet; send it as a file first", std::nullopt},
      {"scan.bmp", posting_bmp(), true, "application/octet-stream", std::nullopt},
      // The cleaner's format decides the type, not the name.
      {"photo.jpg", png, false, "image/png", core::files::clean_picture(png)->bytes},
      {"photo.jpg", png, true, "image/png", core::files::clean_picture(png)->bytes},
      {"sticker.webp", webp, false, "image/webp", posting_fixture("webp_extended_exif3.clean.webp")},
      {"wave", gif, false, "image/gif", posting_fixture("gif_xmp.clean.gif")},
      {"broken.png", broken_png, false,
       "!broken.png could not be cleaned: " + core::files::clean_picture(broken_png).error().to_string(),
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (row.send_as_file ? " marked" : ""));
    // The file on disk has the same bare name in each row. The type can therefore come only from
    // entry.name or from the bytes, not from the path.
    const fs::path path = dir.path() / "file";
    posting_write(path, row.bytes);
    PendingAttachment entry;
    entry.name = row.name;
    entry.path = path;
    entry.send_as_file = row.send_as_file;
    auto out = outgoing_file(entry, detect_picture_kind);
    if (row.result.starts_with("!")) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), row.result.substr(1));
      // A refused file has no value to look at, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->type, row.result);
    // Without bytes of its own a row demands the file back byte for byte.
    EXPECT_EQ(out->bytes, row.sent.value_or(row.bytes));
  }
}

TEST(OutgoingFile, AJpegLosesItsCameraDataAndKeepsOnlyItsOrientation) {
  core::store::testing::TempDir dir;
  const Bytes jpeg = posting_fixture("jpeg_exif_orientation6.jpg");
  posting_write(dir.path() / "IMG_1.jpeg", jpeg);
  PendingAttachment entry{std::nullopt, "e1", dir.path() / "IMG_1.jpeg", "IMG_1.jpeg", jpeg.size(), false};
  auto out = outgoing_file(entry, detect_picture_kind);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->type, "image/jpeg");
  EXPECT_EQ(out->bytes, posting_fixture("jpeg_exif_orientation6.clean.jpg"));
  // The stored result already fixes each byte; this search also ties it to orientation 6, so a
  // stored file replaced by one without that block would fail here.
  const auto orientation = core::files::exif_orientation_block(6);
  EXPECT_TRUE(posting_contains(out->bytes, Bytes(orientation.begin(), orientation.end())));
}

TEST(OutgoingFile, SizeLimitAndUnreadableFiles) {
  core::store::testing::TempDir dir;
  struct Row {
    const char* name;
    std::optional<std::uint64_t> size;  // none: no file there
    std::string error;                  // empty: it goes
    bool fifo = false;                  // a FIFO in the file's place, no writer on it
  };
  // The limit itself still goes: 20,971,520 bytes pass and 20,971,521 are refused. The empty file
  // passes too, so zero bytes is no error.
  const Row rows[] = {
      {"limit.bin", kMaxPostFileBytes, ""},
      {"over.bin", kMaxPostFileBytes + 1, "over.bin: file larger than 20 MB"},
      {"far-over.bin", kMaxPostFileBytes + 4096, "far-over.bin: file larger than 20 MB"},
      {"empty.txt", 0, ""},
      {"gone.txt", std::nullopt, "gone.txt could not be read: No such file or directory"},
      // Swapped after it was added: refused at once instead of waiting for a writer.
      {"swapped.txt", std::nullopt, "swapped.txt could not be read: it is not a regular file", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir.path() / row.name;
    // No one writes to this FIFO, so an open that blocks would hang the test here instead of
    // failing it.
    if (row.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    }
    // Rows without a size get no file written. For the FIFO this matters, as opening it for
    // writing would wait for a reader.
    if (row.size) {
      std::ofstream out(path, std::ios::binary);
      // Size 0 must skip the seek, because 0 - 1 wraps round in an unsigned type; opening the
      // stream has already made the empty file.
      if (*row.size > 0) {
        // One byte at the last position gives the file its full length without writing the rest:
        // for the limit, a seek to 20,971,519 and one byte make 20,971,520.
        out.seekp(static_cast<std::streamoff>(*row.size - 1));
        out.put('z');
      }
    }
    PendingAttachment entry{std::nullopt, "e1", path, row.name, row.size.value_or(0), false};
    auto out = outgoing_file(entry, detect_picture_kind);
    if (!row.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), row.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->bytes.size(), *row.size);
  }
}

// A folder gets the system's own text, not kNotRegularFile as the FIFO does.
TEST(OutgoingFile, AFolderIsUnreadable) {
  core::store::testing::TempDir dir;
  PendingAttachment entry{std::nullopt, "e1", dir.path(), "folder", 0, false};
  auto out = outgoing_file(entry, detect_picture_kind);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "folder could not be read: Is a directory");
}

// One record comes out per mention, in the order given. The repeated p1 stays twice, so nothing is
// merged. An agent becomes its person and its own id joined by a slash, with the person field left
// empty.
TEST(MentionRecords, PeopleAndAgentsInOrder) {
  using core::records::Mention;
  const std::vector<Mention> mentions = {Mention{Mention::Person{"p1"}},
                                         Mention{Mention::Agent{"p0", "0123456789ab"}},
                                         Mention{Mention::Person{"p1"}}};
  const auto records = mention_records(mentions);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].person, std::optional<std::string>("p1"));
  EXPECT_FALSE(records[0].agent);
  EXPECT_EQ(records[1].agent, std::optional<std::string>("p0/0123456789ab"));
  EXPECT_FALSE(records[1].person);
  EXPECT_EQ(records[2].person, std::optional<std::string>("p1"));
}

// The command bodies on a device that is not set up: what they refuse before
// the store or the relay is needed.
TEST(PostingCommands, RefusalsBeforeTheRelayIsNeeded) {
  testing::ShellHarness shell;
  const fs::path folder = shell.dir.path();
  // Atomic because the command's task, which need not run on this thread, does the counting.
  std::atomic<int> looked_at{0};
  shell.handle->picture_kind = [&](BytesView b) {
    ++looked_at;
    return detect_picture_kind(b);
  };
  json::Array ids;
  // Replaces the room's pending list and the ids together, so the "files" argument names just what
  // is pending. Takes window_mutex itself: the caller must not hold it.
  auto pend = [&](int count) {
    std::lock_guard window(shell.state->window_mutex);
    auto& list = shell.state->window.pending["room1"];
    list.clear();
    ids.clear();
    // The files are there, as their check before the connect needs.
    for (int i = 0; i < count; ++i) {
      const fs::path path = folder / ("file" + std::to_string(i));
      std::ofstream(path) << "x";
      list.push_back(PendingAttachment{std::nullopt, "id" + std::to_string(i), path, "f.txt", 1, false});
      ids.emplace_back(list.back().id);
    }
  };
  // What connecting says on this fresh profile, whatever that is.
  std::string not_connected;
  {
    // The lock ends with this block, since the commands called later need the state lock
    // themselves.
    CoreLock lock = lock_app_state(*shell.state->core());
    auto connected = connect_this_device(*lock);
    ASSERT_FALSE(connected);
    not_connected = connected.error();
  }
  struct Row {
    const char* name;
    const char* command;
    std::string text;
    int pending;
    std::string error;
  };
  // U+3000 in the first row shows that white space beyond ASCII counts as empty. The 32 files go
  // with an empty text, so files alone are enough for a post.
  const Row rows[] = {
      {"post of white space", "post", " \t\n\u3000", 0, "the message is empty"},
      {"send of white space without files", "send_with_attachments", "  ", 0, "the message is empty"},
      {"33 files", "send_with_attachments", "hi", 33, "at most 32 files can be sent in one message"},
      // 32 pass the count and stop at the connection.
      {"32 files", "send_with_attachments", "", 32, not_connected},
      {"post without a device", "post", "hi", 0, not_connected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pend(row.pending);
    auto result = shell.call(row.command, object_of({{"room", "room1"},
                                                     {"text", row.text},
                                                     {"mentions", json::Value(json::Array{})},
                                                     {"files", json::Value(ids)}}));
    // The outer result tells whether an answer came at all, the inner one whether the command
    // succeeded.
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), row.error);
    EXPECT_EQ(looked_at.load(), 0) << "a file was read";
    std::lock_guard window(shell.state->window_mutex);
    // A refusal keeps the files waiting: after the row with 33 files all 33 are still pending, so
    // the person can take one out and try again.
    EXPECT_EQ(shell.state->window.pending["room1"].size(), static_cast<std::size_t>(row.pending));
  }
  // No refusal above may tell the page that something changed.
  EXPECT_TRUE(shell.events.payloads("changed").empty());
  EXPECT_TRUE(shell.events.payloads("attachments").empty());

  // An empty post is refused without waiting for the state lock.
  {
    // This thread keeps the state lock during the call. The five seconds turn a post that waits
    // for it into a failed test rather than one that never ends.
    CoreLock held = lock_app_state(*shell.state->core());
    auto empty = shell.call(
        "post", object_of({{"room", "room1"}, {"text", "  "}, {"mentions", json::Value(json::Array{})}}),
        std::chrono::seconds(5));
    ASSERT_TRUE(empty) << "post waited for the lock";
    ASSERT_FALSE(*empty);
    EXPECT_EQ(empty->error(), "the message is empty");
  }

  auto forget = shell.call("forget_failed_post", object_of({{"room", "room1"}, {"id", "m1"}}));
  ASSERT_TRUE(forget);
  ASSERT_FALSE(*forget);
  // Only some error text is required here; its wording is not fixed by this test.
  EXPECT_FALSE(forget->error().empty());
}

// The page hands a room's posts over at their Enters and gives back every
// one behind a post that was not taken: those must not be taken either.
TEST(PostingCommands, APostBehindOneNotTakenIsRefusedAndAnotherChainIsNot) {
  testing::ShellHarness shell;
  const fs::path file = shell.dir.path() / "cat.txt";
  std::ofstream(file) << "x";
  std::string not_connected;
  {
    CoreLock lock = lock_app_state(*shell.state->core());
    auto connected = connect_this_device(*lock);
    ASSERT_FALSE(connected);
    not_connected = connected.error();
  }
  // Folds each outcome into one string so the steps below read as a sequence. Refused files come
  // as a successful answer with a "refused" entry, not as an error.
  auto send = [&](const std::string& chain, json::Array files) {
    json::Value args = object_of({{"room", "room1"},
                                  {"text", "hi"},
                                  {"mentions", json::Value(json::Array{})},
                                  {"files", json::Value(std::move(files))}});
    // An empty chain leaves the argument out altogether, which is how a post outside any chain is
    // sent.
    if (!chain.empty()) args.set("chain", chain);
    auto result = shell.call("send_with_attachments", args);
    if (!result) return std::string("no answer");
    if (*result) return std::string(result->value()->find("refused") ? "refused files" : "taken");
    return result->error();
  };
  // A failed post ends its chain.
  EXPECT_EQ(send("c1", {}), not_connected);
  // The device still cannot connect, yet the answer is the chain's error: the broken chain is what
  // refuses this post.
  EXPECT_EQ(send("c1", {}), kEarlierPostNotSent);
  // Failures in c1 do not reach c2 or the post without a chain; both get as far as the connection.
  EXPECT_EQ(send("c2", {}), not_connected);
  EXPECT_EQ(send("", {}), not_connected);
  // So does a file changed since it was attached.
  {
    std::lock_guard window(shell.state->window_mutex);
    shell.state->window.pending["room1"].push_back(
        PendingAttachment{std::nullopt, "cat", file, "cat.txt", 1, false});
  }
  // Removed only after it was listed, so the pending entry stays while its file is gone.
  fs::remove(file);
  EXPECT_EQ(send("c3", {json::Value("cat")}), "refused files");
  // The answer before was no error, but its post was not taken, so c3 is closed just as c1 was.
  EXPECT_EQ(send("c3", {}), kEarlierPostNotSent);
}

}  // namespace
}  // namespace nolvane::app::commands
