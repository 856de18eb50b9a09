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
  };
  const Row rows[] = {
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
      ASSERT_TRUE(head.has_value()) << head.error();
      EXPECT_EQ(*head, expected_head);
    } else {
      ASSERT_FALSE(head.has_value());
      EXPECT_EQ(head.error(), row.error);
    }
  }
}

}  // namespace
}  // namespace nolvane::core::backup
