#include "core/backup/folder_head.h"

#include <gtest/gtest.h>

namespace nolvane::core::backup {
namespace {

TEST(FolderHeadReader, TakesObjectsAndArraysAndNamesFaults) {
  const FolderHead expected_head{
      crypto::SecretBytes(to_bytes("ak")), "pc", crypto::SecretBytes(to_bytes("ck")), -3, 4, 5};
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // empty when it reads as expected_head
    // Looked at only for rows that read; a row that expects an error never compares it.
    bool moved = false;
  };
  const std::string marked = R"("at":"this history was made by a newer nolvane; update nolvane")";
  // Columns count from 1 and end at the offending token: in the row with last_piece twice, the
  // second key's closing quote is character 28. A text in `at` other than the marker falls through
  // to the plain form, hence the complaint that u64 was expected.
  const Row rows[] = {
      {"rows moved",
       R"({"account_key":"ak","device_name":"pc","content_key":"ck","last_piece":-3,"full_piece":4,)" +
           marked + R"(,"written_at":5})",
       "", true},
      {"rows moved without the time",
       R"({"account_key":"ak","device_name":"pc","content_key":"ck","last_piece":-3,"full_piece":4,)" +
           marked + "}",
       "missing field `written_at` at line 1 column 153", true},
      {"another text as at",
       R"({"account_key":"ak","device_name":"pc","content_key":"ck","last_piece":-3,"full_piece":4,"at":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 97"},
      {"any member order and another member",
       R"( {"at":5,"x":{"y":[1]},"full_piece":4,"last_piece":-3,"content_key":"ck","device_name":"pc","account_key":"ak"} )",
       ""},
      {"array form", R"(["ak","pc","ck",-3,4,5])", ""},
      {"no at", R"({"account_key":"ak","device_name":"pc","content_key":"ck","last_piece":1,"full_piece":4})",
       "missing field `at` at line 1 column 88"},
      {"last_piece twice", R"({"last_piece":1,"last_piece":2})",
       "duplicate field `last_piece` at line 1 column 28"},
      {"negative at", R"(["ak","pc","ck",-3,4,-5])",
       "invalid value: integer `-5`, expected u64 at line 1 column 23"},
      {"last_piece with a fraction", R"(["ak","pc","ck",1.0,4,5])",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 19"},
      {"five values", R"(["ak","pc","ck",-3,4])",
       "invalid length 5, expected struct FolderHead with 6 elements at line 1 column 21"},
      {"seven values", R"(["ak","pc","ck",-3,4,5,6])", "trailing characters at line 1 column 24"},
      {"a second value", R"(["ak","pc","ck",-3,4,5] [])", "trailing characters at line 1 column 25"},
      {"a text", R"("head")", "invalid type: string \"head\", expected struct FolderHead at line 1 column 6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto head = read_folder_head(to_bytes(row.text));
    if (row.error.empty()) {
      // ASSERT ends the whole test, so later rows do not run; going on would read a head that is
      // not there.
      ASSERT_TRUE(head.has_value()) << head.error();
      const FolderHead want{crypto::SecretBytes(to_bytes("ak")),
                            "pc",
                            crypto::SecretBytes(to_bytes("ck")),
                            -3,
                            4,
                            5,
                            row.moved};
      EXPECT_EQ(*head, want);
    } else {
      ASSERT_FALSE(head.has_value());
      EXPECT_EQ(head.error(), row.error);
    }
  }
}

// The plain head is the form an older nolvane reads; with rows moved, it
// stops at `at` and shows the text there.
TEST(FolderHeadWriter, WritesTheMarkOnlyForRowsMoved) {
  FolderHead head{crypto::SecretBytes(to_bytes("ak")), "pc", crypto::SecretBytes(to_bytes("ck")), 3, 1, 5};
  // Left without its closing brace, because the two forms differ only from `at` on and each tail
  // closes the object.
  const std::string plain =
      R"({"account_key":"ak","device_name":"pc","content_key":"ck","last_piece":3,"full_piece":1)";
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved);
    head.rows_moved = moved;
    const crypto::SecretBytes text = write_folder_head(head);
    // Comparing the whole text also fixes the key order and the absence of spaces.
    EXPECT_EQ(
        std::string(text.view().begin(), text.view().end()),
        plain + (moved ? R"(,"at":"this history was made by a newer nolvane; update nolvane","written_at":5})"
                       : R"(,"at":5})"));
    auto back = read_folder_head(text.view());
    ASSERT_TRUE(back) << back.error();
    // Equality covers rows_moved and at, so in the moved form the 5 must come back through
    // `written_at`.
    EXPECT_EQ(*back, head);
  }
}

}  // namespace
}  // namespace nolvane::core::backup
