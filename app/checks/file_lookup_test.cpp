/*
 * Checks the file lookup against a real store file and the text helpers against tables. Each
 * lookup case starts from a new store with the same rooms and files, may spoil it through its own
 * set-up step, and then expects either a file's name or the start of a refusal.
 */
#include "app/checks/file_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/errors/test_store.h"
#include "core/store/key_changes.h"
#include "core/store/messages.h"

namespace nolvane::app::checks {
namespace {

// The public wrappers are needed because the cases' lambdas hold a FileLookupTest reference,
// through which the derived test class may not reach protected members.
class FileLookupTest : public testing::ErrorsStoreTest {
 public:
  // For the cases' set-up steps.
  core::store::Store& store() { return *store_; }
  void sql(std::string_view text) { run(text, {}); }
  void file(std::string_view message, std::string_view name) { add_file("kitchen", message, name); }

 protected:
  // The base's set-up comes first, as fill adds its rows to the store.
  void SetUp() override {
    ErrorsStoreTest::SetUp();
    fill();
  }
  // A new store file for each case.
  void fresh() {
    // The store is let go before its files are removed. The "-wal" and "-shm" files are SQLite's
    // side files and must go with the database, or old content could reach the new one.
    store_.reset();
    for (const char* end : {"", "-wal", "-shm"})
      std::filesystem::remove(dir_.path() / (std::string("s.db") + end));
    // The fake MLS state is replaced along with the store, so nothing in it carries over from the
    // case before.
    mls_ = std::make_shared<core::store::testing::FakeMlsState>();
    open_store(core::store::testing::fake_factory(mls_));
    fill();
  }
  // Message m1 has two files, so index 1 is its last valid one; g1 exists only in the other room.
  void fill() {
    add_room("kitchen", "Kitchen");
    add_room("garden", "Garden");
    add_file("kitchen", "m1", "first.txt");
    add_file("kitchen", "m1", "second.txt");
    add_file("garden", "g1", "elsewhere.txt");
  }
};

TEST_F(FileLookupTest, FindsTheFileOrTheFirstRefusal) {
  struct Row {
    const char* name;
    // Left empty where the filled store already suits the case.
    std::function<void(FileLookupTest&)> before;
    const char* message;
    std::uint64_t index;
    std::optional<std::string> file;  // the file's name, or
    std::string error;                // the refusal's text
  };
  const Row rows[] = {
      {"the second of two files", {}, "m1", 1, "second.txt", ""},
      {"an index past the files", {}, "m1", 2, std::nullopt, "that file is no longer available"},
      // The id exists, but in another room.
      {"a message of another room", {}, "g1", 0, std::nullopt, "that message is not in this room"},
      {"a deleted message whose files are still stored",
       [](FileLookupTest& t) {
         // The content is deleted first and a file added afterwards, so index 0 does exist and
         // only the deleted mark can refuse it.
         ASSERT_TRUE(core::store::delete_message_content(t.store(), "m1"));
         t.file("m1", "left-over.txt");
       },
       "m1", 0, std::nullopt, "that message was deleted"},
      // The files table is gone too: refused before the files are read.
      {"an author whose account key waits",
       [](FileLookupTest& t) {
         // With the files table dropped as well, a lookup that read the files first would answer
         // with a store failure instead of this refusal.
         ASSERT_TRUE(core::store::note_unaccepted_device(t.store(), "p/d", "p", Bytes(32, 9)));
         t.sql("DROP TABLE message_files");
       },
       "m1", 0, std::nullopt, "that message's account key is not accepted yet"},
      {"the unaccepted devices cannot be read",
       [](FileLookupTest& t) {
         // The messages still read; only the list of unaccepted devices fails.
         t.sql("DROP TABLE unaccepted_devices");
         // Recreated with one column, so a query that needs only the identity still works while
         // one that names another column fails.
         t.sql("CREATE TABLE unaccepted_devices (identity TEXT)");
       },
       "m1", 0, std::nullopt, "the unaccepted devices could not be read: "},
      {"the files cannot be read", [](FileLookupTest& t) { t.sql("DROP TABLE message_files"); }, "m1", 0,
       std::nullopt, "that message's files could not be read: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Needed for each row, since earlier steps drop tables.
    fresh();
    if (row.before) row.before(*this);
    auto found = message_files_for_fetch(*store_, "kitchen", row.message, row.index);
    if (row.file) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->name, *row.file);
    } else {
      ASSERT_FALSE(found);
      // Compared by its start, because a store failure's ending is the store's own wording.
      EXPECT_TRUE(found.error().starts_with(row.error)) << found.error();
      // Store failures carry the store's own text after the step's words.
      if (row.error.ends_with(": ")) {
        EXPECT_GT(found.error().size(), row.error.size());
      }
    }
  }
}

TEST(FileLookup, KeysAndBase64) {
  EXPECT_EQ(join_with_slashes("kitchen", "m1", 2), "kitchen/m1/2");
  struct Row {
    Bytes bytes;
    const char* text;
  };
  // The rows cover both paddings and none, and the two signs that differ in the URL alphabet: the
  // bits of 0xfb split into 62 and 48, giving "+w==", and 0xfb 0xff gives 62, 63 and 60, or
  // "+/8=".
  const Row rows[] = {{{}, ""}, {{0xfb}, "+w=="}, {{0xfb, 0xff}, "+/8="}, {{'a', 'b', 'c'}, "YWJj"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(to_base64(row.bytes), row.text);
  }
}

// Besides other schemes, the refused rows hide a control character inside an otherwise good link.
// "mailto:" alone is allowed, though shorter than the eight characters the check looks at.
TEST(FileLookup, LinkSchemes) {
  struct Row {
    const char* link;
    bool allowed;
  };
  const Row rows[] = {
      {"  HTTPS://example.org/a  ", true},
      {"http://example.org", true},
      {"mailto:", true},
      {"MailTo:ann@example.org", true},
      {"", false},
      {"   ", false},
      {"http:/example.org", false},            // one slash
      {"https://exa\nmple.org", false},        // a line break inside
      {"https://example.org/\x7f", false},     // DEL
      {"https://exa\xc2\x85mple.org", false},  // U+0085, a C1 control inside
      {"ftp://example.org", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link);
    EXPECT_EQ(link_scheme_allowed(row.link), row.allowed);
  }
}

}  // namespace
}  // namespace nolvane::app::checks
