// The update address: 204 without --update-answer, the file's release with
// it, read anew for every request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "relay/test_client.h"

namespace nolvane::relay::testing {
namespace {

// Truncation drops the earlier answer entirely, and binary mode keeps the bytes as given for the
// exact body comparisons. The stream closes on return, so the text is written out before the next
// request is made.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

constexpr const char* kTarget = "/updates/linux/x86_64/1.0.0";

TEST(RelayUpdates, AnswersTheFileAsItIsAtEachRequest) {
  TempDir dir;
  std::string answer = dir.path() + "/update.json";
  write_file(answer, R"({"version":"1.0.1","url":"https://example.com/a","signature":"s"})");
  // The relay gets the path once and is not restarted in this test, so each later change to the
  // file can show only if the relay reads it again.
  RelayProcess relay(dir.path(), {"--update-answer", answer});

  // Served without the protocol header, like the updater asks.
  HttpResult first = http_call(relay.port(), "GET", kTarget, "", "", false);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"version":"1.0.1","url":"https://example.com/a","signature":"s"})");

  write_file(answer, R"({"version":"1.2.0","notes":"n","url":"https://example.com/b","signature":"t"})");
  EXPECT_EQ(http_call(relay.port(), "GET", kTarget, "", "", false).body,
            R"({"version":"1.2.0","notes":"n","url":"https://example.com/b","signature":"t"})");

  struct Row {
    const char* name;
    const char* text;  // null: the file is removed
  };
  // The order matters: the first row leaves a cut-off JSON text in place, and the second removes
  // that file. Both must give the same 500 and the same body.
  const Row rows[] = {
      {"not JSON", "{\"version\":"},
      {"missing", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.text)
      write_file(answer, row.text);
    else
      std::filesystem::remove(answer);
    HttpResult broken = http_call(relay.port(), "GET", kTarget, "", "", false);
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, R"({"error":"the update answer could not be read"})");
  }
  // Neither a bad nor a missing file may stop the relay.
  EXPECT_TRUE(relay.running());
}

TEST(RelayUpdates, OffersNothingWithoutTheFlag) {
  TempDir dir;
  RelayProcess relay(dir.path());
  HttpResult none = http_call(relay.port(), "GET", kTarget, "", "", false);
  // A 204 answer carries no body, so the empty string is checked as well.
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
}

}  // namespace
}  // namespace nolvane::relay::testing
