/*
 * Runs a table of URIs through the static Shell::is_own_page and compares each answer with the
 * verdict in its row.
 */
#include "platform/linux/gtk/shell.h"

#include <gtest/gtest.h>

namespace nolvane::platform::gtk {
namespace {

TEST(IsOwnPage, OnlyTheEmbeddedOrigin) {
  struct Row {
    const char* uri;
    bool own;
  };
  // Accepted rows differ only in path, query and fragment; the last rows have no host to compare,
  // down to the empty string.
  const Row rows[] = {
      {"nolvane://localhost/index.html", true},
      {"nolvane://localhost/", true},
      {"nolvane://localhost/assets/index-bP-fMIpr.js?x=1#top", true},
      // the host is compared exactly
      {"nolvane://localhost.evil.example/index.html", false},
      {"nolvane://127.0.0.1/index.html", false},
      {"nolvane://evil@example.com/index.html", false},
      // localhost under HTTP is someone else's server
      {"http://localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"javascript:alert(1)", false},
      {"not a uri", false},
      {"", false},
  };
  for (const Row& row : rows) {
    // Every row fails at the same EXPECT_EQ, so the trace names the URI; later rows still run.
    SCOPED_TRACE(row.uri);
    EXPECT_EQ(Shell::is_own_page(row.uri), row.own);
  }
}

}  // namespace
}  // namespace nolvane::platform::gtk
