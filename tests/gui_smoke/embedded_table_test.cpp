// The table the build embedded: the three files of the front end, each
// whole, and an entry page that names exactly the built module and style
// sheet and carries the policy in its meta element.
#include <gtest/gtest.h>

#include <string>

#include "app/shell/embedded_files.h"

namespace nolvane::app {
namespace {

TEST(EmbeddedTable, ThreeFilesThatTheEntryPageNames) {
  auto table = embedded_files();
  ASSERT_EQ(table.size(), 3u);
  const EmbeddedFile* page = nullptr;
  const EmbeddedFile* script = nullptr;
  const EmbeddedFile* style = nullptr;
  for (const auto& file : table) {
    SCOPED_TRACE(std::string(file.path));
    auto served = decompress(file);
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->size(), file.served_size);
    if (file.path == "index.html") page = &file;
    if (file.path.starts_with("assets/") && file.path.ends_with(".js")) script = &file;
    if (file.path.starts_with("assets/") && file.path.ends_with(".css")) style = &file;
  }
  ASSERT_TRUE(page && script && style);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(style->content_type, "text/css; charset=utf-8");
  EXPECT_TRUE(carries_policy(*page));
  EXPECT_FALSE(carries_policy(*script));
  EXPECT_FALSE(carries_policy(*style));

  std::string html = decompress(*page).value();
  // the same policy as the header, whichever way the web view treats headers of its own scheme
  EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                      std::string(kContentSecurityPolicy) + "\""),
            std::string::npos);
  // module scripts on a custom scheme load only with crossorigin
  EXPECT_NE(html.find("<script type=\"module\" crossorigin src=\"/" + std::string(script->path) + "\""),
            std::string::npos);
  EXPECT_NE(html.find("href=\"/" + std::string(style->path) + "\""), std::string::npos);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);
}

}  // namespace
}  // namespace nolvane::app
