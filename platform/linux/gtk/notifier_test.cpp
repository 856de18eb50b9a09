#include "platform/linux/gtk/notifier.h"

#include <gtest/gtest.h>

namespace nolvane::platform::gtk {
namespace {

TEST(NotificationBody, OtherPeoplesMarkupShowsAsWritten) {
  struct Row {
    const char* body;
    const char* sent;
  };
  const Row rows[] = {
      {"see you at 5", "see you at 5"},
      {"<b>urgent</b>", "&lt;b&gt;urgent&lt;/b&gt;"},
      {R"(<a href="https://evil.example/">your bank</a>)",
       "&lt;a href=&quot;https://evil.example/&quot;&gt;your bank&lt;/a&gt;"},
      {R"(<img src="file:///home/me/.ssh/id_ed25519"/>)",
       "&lt;img src=&quot;file:///home/me/.ssh/id_ed25519&quot;/&gt;"},
      // An entity must not turn into the character it names.
      {"fish &amp; chips 'n' more", "fish &amp;amp; chips &apos;n&apos; more"},
      {"Grüße 🌱", "Grüße 🌱"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(notification_body_markup(row.body), row.sent);
  }
}

}  // namespace
}  // namespace nolvane::platform::gtk
