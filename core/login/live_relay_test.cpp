// The browser sign-in and sign-up end to end against a real nolvane-relay with
// its built-in test provider, the browser played by BrowserStandIn. The relay
// binary is the one this build made, or NOLVANE_RELAY_BIN when set.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include "base/encoding.h"
#include "base/testing/child_process.h"
#include "core/login/fixtures/browser_stand_in.h"
#include "core/login/fixtures/watched_clock.h"
#include "core/login/handover.h"
#include "core/login/provider_login.h"
#include "core/login/relay_calls.h"
#include "crypto/random.h"

extern char** environ;

namespace nolvane::core::login {
namespace {

using namespace std::chrono_literals;
using stand_in::BrowserStandIn;
using stand_in::kPatience;
using stand_in::WatchedClock;

// One nolvane-relay process on 127.0.0.1 with a port of its choosing.
class RelayProcess {
 public:
  RelayProcess(const std::string& binary, const std::string& data_dir) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {binary, "--listen", "127.0.0.1:0", "--data", data_dir, "--test-sign-in"};
    pid_ = nolvane::testing::spawn_child(std::move(args), fds[1], fds[0]);
    const int spawned = pid_ < 0 ? errno : 0;
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      pid_ = -1;
      throw std::runtime_error("nolvane-relay could not be started: " + std::string(std::strerror(spawned)));
    }
    // The first line of its output is the bound address.
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) break;
      char buf[256];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (line.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("nolvane-relay printed no address: " + line);
    }
    address_ = "http://" + line.substr(0, line.find('\n'));
  }
  ~RelayProcess() { stop(); }

  const std::string& address() const { return address_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string address_;
};

// `url` with the value of `key` in its query replaced.
std::string with_query_value(std::string url, std::string_view key, std::string_view value) {
  const std::size_t query = url.find('?');
  for (std::size_t at = url.find(std::string(key) + "=", query); at != std::string::npos;
       at = url.find(std::string(key) + "=", at + 1)) {
    if (url[at - 1] != '?' && url[at - 1] != '&') continue;
    const std::size_t start = at + key.size() + 1;
    const std::size_t end = std::min(url.find('&', start), url.size());
    return url.replace(start, end - start, value);
  }
  return url;
}

// Opens nothing: a person who never finishes in the browser.
class IdleBrowser final : public BrowserOpener {
 public:
  expected<void, std::string> open(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

class LoginLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The build names the relay it made; NOLVANE_RELAY_BIN may point elsewhere.
    const char* binary = std::getenv("NOLVANE_RELAY_BIN");
    if (binary == nullptr || *binary == '\0') binary = NOLVANE_RELAY_BINARY;
    ASSERT_EQ(access(binary, X_OK), 0) << binary << " is not an executable nolvane-relay";
    std::string pattern = (std::filesystem::temp_directory_path() / "nolvane-login-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    data_dir_ = pattern;
    relay_.emplace(binary, data_dir_);
    server_ = relay_->address();
    options_.clock = &clock_;
    options_.clock_check = 1ms;
    options_.provider_pages = {server_ + "/auth/provider/"};
  }
  void TearDown() override {
    relay_.reset();
    if (!data_dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(data_dir_, ignored);
    }
  }

  std::future<expected<LoginOutcome, std::string>> start_login(BrowserOpener& browser,
                                                               std::string provider = "google") {
    return std::async(std::launch::async, [this, &browser, provider] {
      return provider_login(browser, server_, provider, options_);
    });
  }

  static expected<LoginOutcome, std::string> result_of(
      std::future<expected<LoginOutcome, std::string>>& login) {
    if (login.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the sign-in did not end";
      std::abort();  // the sign-in thread still refers to the fixture
    }
    return login.get();
  }

  // A full sign-in through the stand-in browser that must give `T`.
  template <typename T>
  T login_as(const std::string& email, std::string provider = "google") {
    BrowserStandIn browser(email);
    auto login = start_login(browser, std::move(provider));
    auto outcome = result_of(login);
    const auto visits = browser.wait_for_visits(1);
    EXPECT_EQ(visits.size(), 1u);
    for (const auto& visit : visits) {
      EXPECT_EQ(visit.error, "");
      EXPECT_EQ(visit.handover_status, 200);
      EXPECT_EQ(visit.handover_page, kLoggedInPage);
    }
    if (!outcome) {
      ADD_FAILURE() << outcome.error();
      return T{};
    }
    if (!std::holds_alternative<T>(*outcome)) {
      ADD_FAILURE() << "the sign-in ended with the other outcome";
      return T{};
    }
    return std::get<T>(std::move(*outcome));
  }

  WatchedClock clock_;
  std::string data_dir_;
  std::optional<RelayProcess> relay_;
  std::string server_;
  LoginOptions options_;
};

TEST_F(LoginLive, SignUpOfANewPersonThenSignInAsThem) {
  const Signup waiting = login_as<Signup>("ann@example.org");
  EXPECT_EQ(waiting.email, "ann@example.org");
  ASSERT_FALSE(waiting.signup.empty());

  const Bytes account_key = *crypto::random_bytes(32);
  SignupRequest request{waiting.signup, "ann.042", account_key, std::nullopt};
  auto made = sign_up(server_, request);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  EXPECT_TRUE(made->person.size() == 32 && is_lower_hex(made->person)) << made->person;
  EXPECT_EQ(made->nickname, "ann.042");
  EXPECT_FALSE(made->session.empty());

  // A sign-up token serves once.
  auto again = sign_up(server_, request);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "the server refused: this sign-up has expired; log in again");

  // Ann is now an existing person, also through the other provider's name.
  const Session session = login_as<Session>("ann@example.org");
  EXPECT_EQ(session.person, made->person);
  EXPECT_EQ(session.nickname, "ann.042");
  EXPECT_EQ(session.account_key, account_key);
  EXPECT_FALSE(session.session.empty());

  // Someone else cannot take Ann's nickname.
  const Signup bob = login_as<Signup>("bob@example.org", "github");
  auto taken =
      sign_up(server_, SignupRequest{bob.signup, "ann.042", *crypto::random_bytes(32), std::nullopt});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().to_string(), "the server refused: that nickname is taken");
}

TEST_F(LoginLive, HandOverWithAWrongCodeIsRefused) {
  BrowserStandIn browser("ann@example.org",
                         [](std::string url) { return with_query_value(url, "code", "not-the-code"); });
  auto login = start_login(browser);
  auto outcome = result_of(login);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "the login did not finish: the server refused: this is not your login");
  const auto visits = browser.wait_for_visits(1);
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_NE(visits[0].handover_url.find("code=not-the-code"), std::string::npos);
  // The browser was told "logged in" before the relay was asked.
  EXPECT_EQ(visits[0].handover_status, 200);
}

TEST_F(LoginLive, HandOverWithAnotherLoginIdIsIgnoredAndThePollFinishes) {
  BrowserStandIn browser("cleo@example.org",
                         [](std::string url) { return with_query_value(url, "login", "someone-else"); });
  auto login = start_login(browser);
  const auto visits = browser.wait_for_visits(1);  // the provider step is done once the visit is over
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].error, "");
  EXPECT_EQ(visits[0].handover_status, 404);
  EXPECT_EQ(visits[0].handover_page, kNotFoundPage);

  ASSERT_TRUE(clock_.wait_idle());
  clock_.advance(2s);
  auto outcome = result_of(login);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const auto* signup = std::get_if<Signup>(&*outcome);
  ASSERT_NE(signup, nullptr);
  EXPECT_EQ(signup->email, "cleo@example.org");
}

TEST_F(LoginLive, LoginAddressOfAnotherHostIsNotOpened) {
  const std::string port = server_.substr(server_.rfind(':'));
  struct Row {
    const char* name;
    std::vector<std::string> pages;
  };
  const Row rows[] = {
      {"the same port on another host name", {"http://localhost" + port + "/auth/provider/"}},
      {"the real providers only", {std::string(kGoogleLoginPage), std::string(kGithubLoginPage)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    options_.provider_pages = row.pages;
    BrowserStandIn browser("ann@example.org");
    auto outcome = provider_login(browser, server_, "google", options_);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(),
              "the server sent a login address that is not Google's or GitHub's; nothing was opened");
    EXPECT_TRUE(browser.visits().empty());
  }
}

TEST_F(LoginLive, NobodyFinishingInTheBrowserEndsAfterTenMinutes) {
  IdleBrowser browser;
  auto login = start_login(browser);
  ASSERT_TRUE(clock_.wait_idle());
  clock_.advance(2s);  // one poll: the relay says it is still waiting
  ASSERT_TRUE(clock_.wait_idle());
  clock_.advance(598s);
  auto outcome = result_of(login);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "the login did not finish: the login was not finished");
  ASSERT_EQ(browser.opened.size(), 1u);
  EXPECT_TRUE(browser.opened[0].starts_with(server_ + "/auth/provider/google?state="));
}

}  // namespace
}  // namespace nolvane::core::login
