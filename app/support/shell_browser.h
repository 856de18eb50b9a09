// The browser a sign-in opens: the shell's opener, which the desktop (or the
// test host's stand-in browser) provides.
#pragma once

#include <string>

#include "core/login/provider_login.h"
#include "platform/opener.h"

namespace nolvane::app::commands {

class ShellBrowser final : public core::login::BrowserOpener {
 public:
  explicit ShellBrowser(platform::Opener& opener) : opener_(opener) {}
  expected<void, std::string> open(const std::string& url) override { return opener_.open_uri(url); }

 private:
  platform::Opener& opener_;
};

}  // namespace nolvane::app::commands
