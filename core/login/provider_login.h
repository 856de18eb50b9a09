// Sign-in with an outside account (Google, GitHub) in the system's default
// browser. The relay runs the exchange with the provider; this side starts a
// sign-in at the relay with a PKCE challenge, opens the provider page the relay
// names, and then learns the result two ways at once: it asks the relay every
// 2 s, and it listens on 127.0.0.1 (a port the system picks) for the browser's
// hand-over of a code, which it presents to the relay.
//
// provider_login blocks the calling thread for up to 600 s plus the last relay
// call: call it from a worker, never from the window's thread. It touches no
// store and takes no lock. Each relay call runs on a short-lived thread of its
// own, so that the browser is served while a call is in flight; it returns
// only after every call it started has ended, and its listener, verifier and
// login id are gone by then.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"
#include "core/login/relay_calls.h"

namespace nolvane::core::login {

// The shell's link opener: asks the system to show a page in the default
// browser and returns at once. An error text when that could not be asked.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  [[nodiscard]] virtual expected<void, std::string> open(const std::string& url) = 0;
};

// The providers' authorisation pages: a login address must have the scheme,
// host, port and leading path segments of one of them.
inline constexpr std::string_view kGoogleLoginPage = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kGithubLoginPage = "https://github.com/login/oauth/authorize";

inline constexpr std::chrono::seconds kLoginWait{600};
inline constexpr std::chrono::seconds kLoginPollEvery{2};
inline constexpr std::chrono::seconds kBrowserReadLimit{10};

struct LoginOptions {
  // The pages a login address may lead to, whichever provider was asked for.
  std::vector<std::string> provider_pages{std::string(kGoogleLoginPage), std::string(kGithubLoginPage)};
  // Every time limit is measured on this clock's steady time.
  const Clock* clock = &system_clock();
  // How often a wait looks at the clock again, so that a clock that jumps (or
  // a test clock moved by hand) is noticed.
  std::chrono::milliseconds clock_check{500};
};

// True when `url` parses as an absolute URL without user information whose
// scheme and host (both without regard to case) and port (explicit or the
// scheme's) equal those of one of `pages`, and whose path begins with that
// page's path segments. Paths holding '%', "." or ".." segments are refused, so
// "/authorize-x" or "/authorize/../x" never pass for "/authorize".
bool login_url_allowed(std::string_view url, const std::vector<std::string>& pages);

// The whole sign-in. `provider` is "google" or "github", checked by the caller.
// A browser connection that brings no hand-over is answered "not found" and
// the wait goes on, also when that answer cannot be written (the browser may
// have hung up); only a failed "logged in" answer ends the sign-in. When the
// deadline, a due poll and a browser are ready together, they are served in
// that order, so that a stream of browser connections holds up neither.
// Error texts: "the login could not be started: {}", "the server sent a login
// address that is not Google's or GitHub's; nothing was opened", "the browser
// could not be opened; nothing was started", "the login did not finish: {}"
// (after 600 s: "the login did not finish: the login was not finished").
[[nodiscard]] expected<LoginOutcome, std::string> provider_login(BrowserOpener& opener,
                                                                 std::string_view server,
                                                                 std::string_view provider,
                                                                 const LoginOptions& options = {});

}  // namespace nolvane::core::login
