/*
 * Checks parsing, paths and settings keys against literal values, so a change to a stored form
 * shows up as a failure. The parsing and file-kind tests need no store; the others use the
 * fixture's store_, writing through one layer and often reading back through another. Error texts
 * are compared whole, with the "store: " that message() puts in front.
 */
#include "core/files/keep_times.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
#include "crypto/hash.h"

namespace nolvane::core::files {
namespace {

using store::StoreError;

// Adds nothing to its base, which supplies store_. It needs a name other than KeepTimes because
// GoogleTest does not let TEST and TEST_F share a suite name.
class KeepTimesTest : public store::testing::FakeStoreTest {};

// Unwraps a result inside an expectation. On an error it records a failure and returns T{}, so the
// test goes on without reading a missing value. For an optional, T{} equals none and a comparison
// with none would hold, but the recorded failure still fails the test.
template <typename T>
T value_of(expected<T, StoreError> result) {
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return T{};
  }
  return std::move(*result);
}

TEST(KeepTimes, ParseAndFormat) {
  struct Row {
    const char* text;
    std::optional<KeepTime> time;  // none: refused
  };
  // The longest refused number, 18446744073709551623, is 2^64 + 7. It would wrap to 7 even in 64
  // bits if the range were checked only after the last digit.
  const Row rows[] = {
      {"forever", KeepTime::Forever},
      {"365", KeepTime::Days365},
      {"90", KeepTime::Days90},
      {"30", KeepTime::Days30},
      {"7", KeepTime::Days7},
      {"0", KeepTime::Days0},
      {"+7", KeepTime::Days7},
      {"007", KeepTime::Days7},
      {"+0000000000000000000000000030", KeepTime::Days30},  // zeros are not an overflow
      {"Forever", {}},
      {" 7", {}},
      {"7 ", {}},
      {"-7", {}},
      {"8", {}},
      {"14", {}},
      {"", {}},
      {"+", {}},
      {"++7", {}},
      {"4294967296", {}},  // 2^32 does not fit
      {"4294967303", {}},  // 2^32 + 7 must not wrap to 7
      {"18446744073709551623", {}},
      {"7.0", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = parse_keep_time(row.text);
    if (row.time) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(*parsed, *row.time);
      // Compares values, not texts: "+7" parses to Days7 and is formatted as "7", which differs
      // from the row's text but parses to the same time.
      EXPECT_EQ(parse_keep_time(format_keep_time(*parsed)), parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind(), StoreError::Kind::Invalid);
      EXPECT_EQ(parsed.error().message(),
                "store: " + std::string(row.text) +
                    " is not a keep time; it is one of forever, 365, 90, 30, 7 or 0 "
                    "days");
    }
  }
  EXPECT_EQ(format_keep_time(KeepTime::Days90), "90");
  EXPECT_EQ(format_keep_time(KeepTime::Forever), "forever");
  EXPECT_EQ(format_keep_time(KeepTime::Days0), "0");
}

TEST(KeepTimes, FileKinds) {
  // "image/" counts as a photo with nothing after the slash, while a missing slash or capital
  // letters make the type an ordinary file.
  const std::pair<const char*, FileKind> rows[] = {
      {"image/png", FileKind::Photo}, {"image/", FileKind::Photo},          {"image", FileKind::Other},
      {"IMAGE/PNG", FileKind::Other}, {"application/pdf", FileKind::Other}, {"", FileKind::Other},
  };
  for (const auto& [type, kind] : rows) {
    SCOPED_TRACE(type);
    EXPECT_EQ(file_kind(type), kind);
  }
}

TEST_F(KeepTimesTest, KeptPaths) {
  // This id uses every permitted group of characters: small and capital letters, a digit, "_" and
  // "-".
  const auto path = kept_file_path(*store_, "room_A-1", "ref-1");
  ASSERT_TRUE(path);
  // The expected name is built from the digest here, so the test checks the cut and the placement,
  // not the hash function itself.
  const Bytes digest = crypto::sha256(to_bytes("ref-1"));
  EXPECT_EQ(*path, store_->kept_files_folder() / "room_A-1" / hex_encode(BytesView(digest).first(16)));
  EXPECT_EQ(path->filename().string().size(), 32u);
  // The same reference in another room differs only in the room folder.
  const auto other = kept_file_path(*store_, "room2", "ref-1");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->filename(), path->filename());
  // Two levels up from either copy is the shared kept-files folder.
  EXPECT_EQ(other->parent_path().parent_path(), path->parent_path().parent_path());
  EXPECT_NE(other->parent_path(), path->parent_path());
  // The folder need not exist, since the path is only put together.
  EXPECT_EQ(kept_file_path_in("/backup/files", "room2", "ref-1")->filename(), path->filename());

  // The last id is "r" followed by a UTF-8 encoded accented letter; letters outside ASCII are
  // refused too.
  for (const char* room : {"", "a/b", "..", "a.b", "a b", "r\xc3\xa9"}) {
    SCOPED_TRACE(room);
    const std::string text =
        "store: " + std::string(room) + " is not a room id; refusing to keep files for it";
    // All four calls must give the same text, because each one runs the room-id check before it
    // touches a path or a setting.
    EXPECT_EQ(kept_file_path(*store_, room, "ref").error().message(), text);
    EXPECT_EQ(room_keep_time(*store_, room, FileKind::Photo).error().message(), text);
    EXPECT_EQ(set_room_keep_time(*store_, room, FileKind::Photo, KeepTime::Days7).error().message(), text);
    EXPECT_EQ(clear_room_keep_time(*store_, room, FileKind::Other).error().message(), text);
  }
}

TEST_F(KeepTimesTest, SettingsRoundTrip) {
  // In a fresh store an unset time reads as none, which is neither an error nor a default.
  EXPECT_EQ(value_of(keep_time_setting(*store_, FileKind::Photo)), std::optional<KeepTime>());
  EXPECT_EQ(value_of(room_keep_time(*store_, "r1", FileKind::Other)), std::optional<KeepTime>());

  // Each of the four keys gets a different value, so a write that lands under the wrong key
  // changes a text compared below.
  ASSERT_TRUE(set_keep_time(*store_, FileKind::Photo, KeepTime::Days30));
  ASSERT_TRUE(set_keep_time(*store_, FileKind::Other, KeepTime::Days0));
  ASSERT_TRUE(set_room_keep_time(*store_, "r1", FileKind::Photo, KeepTime::Forever));
  ASSERT_TRUE(set_room_keep_time(*store_, "r1", FileKind::Other, KeepTime::Days365));

  // The stored forms other code and other versions read.
  const std::pair<const char*, const char*> stored[] = {
      {"files.keep.photos", "30"},
      {"files.keep.files", "0"},
      {"files.keep.room.r1.photos", "forever"},
      {"files.keep.room.r1.files", "365"},
  };
  for (const auto& [key, text] : stored) {
    SCOPED_TRACE(key);
    // Reads the raw setting instead of using the keep-time readers. A changed format in both
    // writer and reader would pass a plain round trip, but not this.
    EXPECT_EQ(value_of(store::local_setting(*store_, key)), std::optional<json::Value>(json::Value(text)));
  }
  EXPECT_EQ(value_of(keep_time_setting(*store_, FileKind::Photo)), std::optional(KeepTime::Days30));
  EXPECT_EQ(value_of(keep_time_setting(*store_, FileKind::Other)), std::optional(KeepTime::Days0));
  EXPECT_EQ(value_of(room_keep_time(*store_, "r1", FileKind::Photo)), std::optional(KeepTime::Forever));
  EXPECT_EQ(value_of(room_keep_time(*store_, "r1", FileKind::Other)), std::optional(KeepTime::Days365));
  // The device has Days0 for this kind by now, yet a room without its own time must still read as
  // none.
  EXPECT_EQ(value_of(room_keep_time(*store_, "r2", FileKind::Other)), std::optional<KeepTime>());

  ASSERT_TRUE(clear_room_keep_time(*store_, "r1", FileKind::Photo));
  ASSERT_TRUE(clear_room_keep_time(*store_, "r1", FileKind::Photo));  // already gone
  // Clearing removes one key only: the room's time for other files and the device's time for
  // photos stay as they were.
  EXPECT_EQ(value_of(room_keep_time(*store_, "r1", FileKind::Photo)), std::optional<KeepTime>());
  EXPECT_EQ(value_of(room_keep_time(*store_, "r1", FileKind::Other)), std::optional(KeepTime::Days365));
  EXPECT_EQ(value_of(keep_time_setting(*store_, FileKind::Photo)), std::optional(KeepTime::Days30));
}

TEST_F(KeepTimesTest, DamagedStoredValues) {
  struct Row {
    const char* name;
    json::Value value;
    std::string text;
  };
  // A stored null is a value, not an absent setting, so it must be reported as damaged.
  const Row rows[] = {
      {"a number", json::Value(30), "store: the keep time files.keep.files is not stored as text"},
      {"null", json::Value(nullptr), "store: the keep time files.keep.files is not stored as text"},
      {"a text that is no keep time", json::Value("8"),
       "store: 8 is not a keep time; it is one of forever, 365, 90, 30, 7 or 0 days"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Written straight to the store, because set_keep_time cannot produce such values.
    ASSERT_TRUE(store::put_local_setting(*store_, "files.keep.files", row.value));
    auto read = keep_time_setting(*store_, FileKind::Other);
    ASSERT_FALSE(read);
    // For "8" parse_keep_time itself answers Invalid; read through a setting, the same text must
    // come back as Corrupt.
    EXPECT_EQ(read.error().kind(), StoreError::Kind::Corrupt);
    EXPECT_EQ(read.error().message(), row.text);
  }
  // The text "7" would be a keep time, but the JSON number 7 is not. The message must name the
  // room's key, not the device's.
  ASSERT_TRUE(store::put_local_setting(*store_, "files.keep.room.r1.photos", json::Value(7)));
  EXPECT_EQ(room_keep_time(*store_, "r1", FileKind::Photo).error().message(),
            "store: the keep time files.keep.room.r1.photos is not stored as text");
}

}  // namespace
}  // namespace nolvane::core::files
