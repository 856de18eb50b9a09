// The browser sign-in against a stand-in relay (Beast, on its own thread) and
// a stand-in browser that talks raw HTTP to the loopback listener. Time is a
// hand-moved clock; the tests wait for the sign-in to sit idle before moving
// it, so no outcome depends on how fast the machine is.
#include "core/login/provider_login.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "core/login/fixtures/watched_clock.h"
#include "core/login/handover.h"
#include "core/login/pkce.h"
#include "core/login/test_support.h"

namespace nolvane::core::login {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

using stand_in::kPatience;
using stand_in::WatchedClock;

using testing::kKeyHex;
using testing::kPerson;
// Ends a sign-in with a session: HandOverWithTheRightLoginFinishesTheSignIn reads back "S1",
// "ann.042" and a 32-byte account key from it.
const std::string kSessionAnswer = R"({"person":")" + kPerson +
                                   R"(","nickname":"ann.042","session":"S1","accountKey":")" + kKeyHex +
                                   R"("})";

// One request as the relay received it. A header the caller did not send is kept as an empty
// string, and a body that does not parse becomes a default json::Value, so a malformed call is
// still recorded.
struct Seen {
  std::string method;
  std::string target;
  std::string protocol;
  std::string content_type;
  json::Value body;
};

// The status defaults to 200, so a bare Reply{} is a 200 with an empty body; the tests use it
// where that answer is not expected to be fetched.
struct Reply {
  int status = 200;
  std::string body;
};

// The relay's sign-in calls as scripted by the test: one start answer, the
// answers to polls in order (then waiting), and one answer to a call with a
// hand-over code.
class StandInRelay {
 public:
  // Port 0 lets the system choose a free port. The acceptor is already listening when the
  // constructor ends, so address() can be used at once. The accept loop is spawned before the
  // thread starts; otherwise io_.run() could find no work and return immediately.
  StandInRelay() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The accept loop has no end of its own, so stop() is what makes run() return. The join must
  // come before any member is destroyed, because the coroutines use them on that thread.
  ~StandInRelay() {
    io_.stop();
    thread_.join();
  }

  // Has no trailing slash; callers append a path such as "/provider/".
  std::string address() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // Replaces the answers but keeps what was already recorded. A test that scripts the same relay
  // several times therefore sees the calls of all its rows in seen() and polls_seen().
  void script(Reply start, std::deque<Reply> polls, Reply with_code) {
    std::lock_guard lock(mutex_);
    start_ = std::move(start);
    polls_ = std::move(polls);
    with_code_ = std::move(with_code);
  }

  // Polls get their answers only after release_polls() (or kPatience).
  void hold_polls() {
    // Call this before the poll that should hang arrives: serve() looks at the flag once per poll.
    // Nothing sets it back.
    std::lock_guard lock(mutex_);
    hold_polls_ = true;
  }
  // Posted to the relay's thread because a timer must not be used from two threads at once.
  // cancel() wakes only the polls waiting at that moment; the expiry stays as it was, so a poll
  // arriving later waits for that.
  void release_polls() {
    asio::post(io_, [this] { released_.cancel(); });
  }
  // Counted after the answer was written, so 0 while polls_seen() is 1 or more means that a poll
  // is still in flight at the relay.
  std::size_t polls_answered() const {
    std::lock_guard lock(mutex_);
    return polls_answered_;
  }
  // Checks all recorded requests, not just new ones, so it returns true at once when the call has
  // already come. False means that kPatience ran out.
  bool wait_for_code_call() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      return std::any_of(seen_.begin(), seen_.end(),
                         [](const Seen& s) { return s.body.find("code") != nullptr; });
    });
  }

  // Hands out a copy, so the test can go through it while the relay's thread goes on recording.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Counts every call to /auth/result, also the one that presents a code. A sign-in finished by a
  // browser before any poll was due therefore shows 1, not 0.
  std::size_t polls_seen() const {
    std::lock_guard lock(mutex_);
    return std::count_if(seen_.begin(), seen_.end(),
                         [](const Seen& s) { return s.target == "/auth/result"; });
  }
  // True as soon as n calls have arrived, which is before they are answered. Tests that need the
  // answer handled as well wait for the clock to be idle afterwards. Calls with a code count here
  // too.
  bool wait_for_polls(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      return static_cast<std::size_t>(std::count_if(
                 seen_.begin(), seen_.end(), [](const Seen& s) { return s.target == "/auth/result"; })) >= n;
    });
  }
  // The loopback port the sign-in sent in its start call.
  std::uint16_t listener_port() const {
    // Gives 0 while no start call has been recorded, so ask only once the browser was opened: the
    // address to open comes from the start answer, hence the call is recorded by then.
    std::lock_guard lock(mutex_);
    for (const Seen& s : seen_) {
      if (s.target == "/auth/start")
        return static_cast<std::uint16_t>(s.body.find("port")->if_unsigned().value_or(0));
    }
    return 0;
  }

 private:
  Reply answer(const Seen& seen) {
    // Recording the request and choosing its answer happen under one lock, so the order in seen_
    // is also the order in which the scripted polls are used up.
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
    changed_.notify_all();
    if (seen.target == "/auth/start") return start_;
    if (seen.target == "/auth/result") {
      // Tested before the queue, so that a call with a code never uses up an answer meant for a
      // poll.
      if (seen.body.find("code") != nullptr) return with_code_;
      // With the script used up the relay says "waiting" for good; such a sign-in ends only by a
      // code or by its deadline.
      if (polls_.empty()) return Reply{200, R"({"waiting":true})"};
      Reply next = polls_.front();
      polls_.pop_front();
      return next;
    }
    return Reply{404, R"({"error":"not found"})"};
  }

  // Serves one request and closes. Errors come back as values through as_tuple, so a broken
  // connection ends only its own coroutine and throws nothing into io_.run().
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    stream.expires_after(kPatience);
    auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Seen seen{std::string(request.method_string()), std::string(request.target()),
              std::string(request["nolvane-protocol"]), std::string(request[http::field::content_type]),
              json::parse(request.body()).value_or(json::Value())};
    // The request is recorded before any holding back, which is why wait_for_polls() can see a
    // poll that is still hanging.
    const Reply reply = answer(seen);
    // Only calls without a code are held, so a hand-over can be answered while an earlier poll
    // still waits.
    const bool poll = seen.target == "/auth/result" && seen.body.find("code") == nullptr;
    // The result is dropped because cancelling and expiring mean the same here: go on and answer.
    if (poll && polls_held()) (void)co_await released_.async_wait(asio::as_tuple(asio::use_awaitable));
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(false);
    response.body() = reply.body;
    // Sets the Content-Length from the body, so the body must be assigned before this.
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    // Placed after the write, so that a held poll does not count as answered.
    if (poll) {
      std::lock_guard lock(mutex_);
      ++polls_answered_;
    }
    // The caller may have closed its end already, so a failing shutdown is of no interest.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Each connection gets a coroutine of its own, so a held poll does not keep the next call from
  // being accepted, although all of them share one thread.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  // Takes the lock itself, so it must not be called with mutex_ held; answer() has let go of it by
  // the time serve() asks.
  bool polls_held() const {
    std::lock_guard lock(mutex_);
    return hold_polls_;
  }

  // Declared before the acceptor and the timer, which are built on it and must be destroyed before
  // it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // The time runs from the relay's construction, not from hold_polls(), and caps how long a held
  // poll can hang when a test never releases it.
  asio::steady_timer released_{io_, kPatience};
  // Started in the constructor's body, when the members declared below exist as well; starting it
  // in the initialiser list would let coroutines touch an unbuilt mutex.
  std::thread thread_;
  // Guards everything below it. Mutable, as is the condition variable, so that the const queries
  // can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Reply start_;
  std::deque<Reply> polls_;
  Reply with_code_;
  std::vector<Seen> seen_;
  bool hold_polls_ = false;
  std::size_t polls_answered_ = 0;
};

// Plays the browser on the loopback listener: sends `request` as raw bytes
// (nothing for a silent browser), then reads the whole answer.
class RawBrowser {
 public:
  // Connects at once and throws if nobody listens. The destructor closes the socket, which is how
  // a test makes the browser hang up.
  explicit RawBrowser(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // Only a safety net: the sign-in always answers or closes first.
    const timeval patience{static_cast<time_t>(kPatience.count()), 0};
    // Set on the native socket because answer() reads with plain recv(), which then fails after
    // kPatience instead of blocking the test for good.
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  void send(std::string_view request) { asio::write(socket_, asio::buffer(request)); }
  // Everything up to the sign-in's close.
  std::string answer() {
    // Reads until the other end closes, or until an error or the time limit, and returns what has
    // come so far. A missing or cut-off answer thus shows up as a failed comparison in the test.
    std::string all;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      if (n <= 0) return all;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// Inserts both values as they are. A code that needs percent-encoding must be passed encoded, as
// "c%2F1" is.
std::string hand_over_request(std::string_view login, std::string_view code) {
  return "GET /done?login=" + std::string(login) + "&code=" + std::string(code) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// These are complete answers, and RawBrowser reads up to the close, so comparing with them covers
// the status line and headers and also shows that nothing follows the page.
const std::string kLoggedInAnswer = browser_answer(200, "OK", kLoggedInPage);
const std::string kNotFoundAnswer = browser_answer(404, "Not Found", kNotFoundPage);

// Records what it is asked to open and hands the address to the test.
class StandInOpener final : public BrowserOpener {
 public:
  // The address is recorded before the failure is returned, so opened() also holds attempts that
  // failed; the "no browser" row counts on finding one.
  expected<void, std::string> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    changed_.notify_all();
    if (fail_) return unexpected(std::string("no browser here"));
    return {};
  }
  // Writes the flag without the lock, so call it before the sign-in is started.
  void fail() { fail_ = true; }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Wakes when the address is recorded, which can be slightly before open() has returned to the
  // sign-in. wait_until_waiting() therefore waits for the clock to be idle as well.
  bool wait_opened() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return !opened_.empty(); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> opened_;
  bool fail_ = false;
};

// One relay, opener and hand-moved clock per test, with options that tie a sign-in to them. The
// sign-in runs on another thread and refers to these members, so it has to end before the fixture
// does.
class LoginProvider : public ::testing::Test {
 protected:
  LoginProvider() {
    options_.clock = &clock_;
    // The loop looks at the clock again after this much time, so advance() is noticed almost at
    // once instead of after the default half second.
    options_.clock_check = 1ms;
    // Replaces Google's and GitHub's pages with one below the relay's own address; otherwise the
    // loopback addresses in the scripted start answers would be refused.
    options_.provider_pages = {relay_.address() + "/provider/"};
  }

  // The closing brace is added last so that a code can be slipped in. With "C0" the body ends in
  // ,"code":"C0"}, and without one the object closes right after the url.
  Reply start_reply(std::optional<std::string> code = std::nullopt) const {
    std::string body = R"({"login":"L1","url":")" + relay_.address() + R"(/provider/google?state=L1")";
    if (code) body += R"(,"code":")" + *code + R"(")";
    return Reply{200, body + "}"};
  }

  // provider_login blocks, so it gets a thread of its own. The server text is captured by value
  // because this function returns first. A future from std::async also waits in its destructor
  // until the sign-in has returned.
  std::future<expected<LoginOutcome, std::string>> start_login(std::string server = {}) {
    if (server.empty()) server = relay_.address();
    return std::async(std::launch::async,
                      [this, server] { return provider_login(opener_, server, "google", options_); });
  }

  // The sign-in has opened the browser and sits in its waiting loop.
  void wait_until_waiting() {
    ASSERT_TRUE(opener_.wait_opened());
    ASSERT_TRUE(clock_.wait_idle());
  }

  // Takes the result out of the future, so call it once per sign-in. It waits in real time,
  // independent of the hand-moved clock.
  static expected<LoginOutcome, std::string> result_of(
      std::future<expected<LoginOutcome, std::string>>& login) {
    if (login.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the sign-in did not end";
      std::abort();  // the sign-in thread still refers to the fixture
    }
    return login.get();
  }

  WatchedClock clock_;
  StandInRelay relay_;
  StandInOpener opener_;
  LoginOptions options_;
};

// The clock is never moved here, so no poll comes due: the relay must see exactly the start call
// and the call with the code.
TEST_F(LoginProvider, HandOverWithTheRightLoginFinishesTheSignIn) {
  relay_.script(start_reply(), {}, Reply{200, kSessionAnswer});
  auto login = start_login();
  wait_until_waiting();

  RawBrowser browser(relay_.listener_port());
  browser.send(hand_over_request("L1", "c%2F1"));
  EXPECT_EQ(browser.answer(), kLoggedInAnswer);

  auto outcome = result_of(login);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const auto* session = std::get_if<Session>(&*outcome);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->session.reveal(), "S1");
  EXPECT_EQ(session->person, kPerson);
  EXPECT_EQ(session->nickname, "ann.042");
  EXPECT_EQ(session->account_key.size(), 32u);

  EXPECT_EQ(opener_.opened(), std::vector<std::string>{relay_.address() + "/provider/google?state=L1"});
  const auto seen = relay_.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.protocol, "1");
    EXPECT_EQ(s.content_type, "application/json");
  }
  const json::Value& start = seen[0].body;
  EXPECT_EQ(seen[0].target, "/auth/start");
  EXPECT_EQ(*start.find("provider")->if_string(), "google");
  const json::Value& result = seen[1].body;
  EXPECT_EQ(seen[1].target, "/auth/result");
  EXPECT_EQ(*result.find("login")->if_string(), "L1");
  // The code goes on exactly as the browser brought it.
  EXPECT_EQ(*result.find("code")->if_string(), "c%2F1");
  // PKCE: the verifier of the result call is the one behind the challenge.
  const std::string& verifier = *result.find("verifier")->if_string();
  // 43 characters is the shortest verifier PKCE permits; the range is 43 to 128.
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(login_challenge_of(verifier), *start.find("challenge")->if_string());
}

// The relay calls run off the sign-in's loop: while a poll hangs at the relay,
// a browser's hand-over is still taken, answered and presented.
TEST_F(LoginProvider, BrowserIsServedWhileAPollHangs) {
  relay_.script(start_reply(), {}, Reply{200, kSessionAnswer});
  relay_.hold_polls();
  auto login = start_login();
  wait_until_waiting();
  // Equals kLoginPollEvery, so exactly the first poll is due.
  clock_.advance(2s);
  ASSERT_TRUE(relay_.wait_for_polls(1));

  RawBrowser browser(relay_.listener_port());
  browser.send(hand_over_request("L1", "C1"));
  EXPECT_EQ(browser.answer(), kLoggedInAnswer);
  ASSERT_TRUE(relay_.wait_for_code_call());
  EXPECT_EQ(relay_.polls_answered(), 0u);  // the poll was still in flight
  // Needed before the result can be had: provider_login returns only once all its calls have
  // ended, the held poll included.
  relay_.release_polls();

  auto outcome = result_of(login);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<Session>(*outcome));
  EXPECT_EQ(relay_.polls_seen(), 2u);  // the held poll, then the call with the code
}

// All rows run against one sign-in and one listener, so every request also shows that the ones
// before it did not end the wait. None of them may lead to a call at the relay.
TEST_F(LoginProvider, OtherBrowserRequestsAreAnswered404AndTheWaitGoesOn) {
  relay_.script(start_reply(), {}, Reply{200, R"({"signup":"T1","email":"ann@example.org"})"});
  auto login = start_login();
  wait_until_waiting();
  const std::uint16_t port = relay_.listener_port();

  std::string endless = "GET /done?login=L1&code=C1 HTTP/1.1\r\nx: ";
  // Makes the request one byte longer than the largest head, with no blank line in it, so only the
  // size limit can end the reading.
  endless.resize(kMaxBrowserHead + 1, 'a');  // all of it is read, so the close is a clean one
  struct Row {
    const char* name;
    std::string request;
    bool hangs_up;
  };
  const Row rows[] = {
      {"a page icon", "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"another login id", hand_over_request("L2", "C1"), false},
      {"no code", "GET /done?login=L1 HTTP/1.1\r\n\r\n", false},
      {"an empty code", "GET /done?login=L1&code= HTTP/1.1\r\n\r\n", false},
      {"POST", "POST /done?login=L1&code=C1 HTTP/1.1\r\ncontent-length: 0\r\n\r\n", false},
      {"not UTF-8", "GET /done?login=L1&code=\xff HTTP/1.1\r\n\r\n", false},
      {"a head that never ends", endless, false},
      {"a browser that hangs up half-way", "GET /done?login=L1", true},
      {"a browser that hangs up at once", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives for one row. Where hangs_up is set, nothing is read and the destructor closes the
    // connection half-way through the request.
    RawBrowser browser(port);
    browser.send(row.request);
    if (!row.hangs_up) {
      EXPECT_EQ(browser.answer(), kNotFoundAnswer);
    }
  }

  // Still waiting: a proper hand-over, its head ended by bare line feeds.
  RawBrowser browser(port);
  browser.send("GET /done?login=L1&code=C1 HTTP/1.1\nHost: x\n\n");
  EXPECT_EQ(browser.answer(), kLoggedInAnswer);
  auto outcome = result_of(login);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const auto* signup = std::get_if<Signup>(&*outcome);
  ASSERT_NE(signup, nullptr);
  EXPECT_EQ(signup->signup.reveal(), "T1");
  EXPECT_EQ(signup->email, "ann@example.org");
  // Time stood still, so no poll was due. A count above 1 would mean that one of the refused
  // requests had been presented to the relay.
  EXPECT_EQ(relay_.polls_seen(), 1u);  // only the call with the code
}

TEST_F(LoginProvider, SilentBrowserIsAnswered404WhenItsTenSecondsAreUp) {
  relay_.script(start_reply(), {}, Reply{200, kSessionAnswer});
  auto login = start_login();
  wait_until_waiting();
  const std::uint16_t port = relay_.listener_port();

  RawBrowser silent(port);
  ASSERT_TRUE(clock_.wait_idle());  // reading the silent browser
  // One second short of kBrowserReadLimit; the next step brings it to 10 s, and only then may the
  // answer come.
  clock_.advance(9s);
  ASSERT_TRUE(clock_.wait_idle());  // still reading
  clock_.advance(1s);
  EXPECT_EQ(silent.answer(), kNotFoundAnswer);

  // The polls that came due meanwhile were answered "waiting"; the sign-in
  // goes on and a hand-over still ends it.
  RawBrowser browser(port);
  browser.send(hand_over_request("L1", "C1"));
  EXPECT_EQ(browser.answer(), kLoggedInAnswer);
  auto outcome = result_of(login);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<Session>(*outcome));
}

// A browser normally gets 10 s, but after 595 s only 5 s of the 600 s are left. Moving the clock
// by those 5 s must both answer the browser and end the sign-in.
TEST_F(LoginProvider, SilentBrowserNearTheDeadlineGetsOnlyTheTimeLeft) {
  relay_.script(start_reply(), {}, Reply{200, kSessionAnswer});
  auto login = start_login();
  wait_until_waiting();
  clock_.advance(595s);
  // The jump makes a poll due. Letting it finish first leaves the loop with nothing but the silent
  // browser to deal with.
  ASSERT_TRUE(relay_.wait_for_polls(1));
  ASSERT_TRUE(clock_.wait_idle());

  RawBrowser silent(relay_.listener_port());
  ASSERT_TRUE(clock_.wait_idle());
  clock_.advance(5s);
  EXPECT_EQ(silent.answer(), kNotFoundAnswer);
  auto outcome = result_of(login);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "the login did not finish: the login was not finished");
}

// A 403 to a poll without a code counts as "not yet" and the polling goes on; the same status to a
// call with a code ends the sign-in, as HandOversTheRelayDoesNotTake shows.
TEST_F(LoginProvider, PollsGoOnThroughWaitingAnd403UntilTheDeadline) {
  relay_.script(start_reply(),
                {Reply{200, R"({"waiting":true})"}, Reply{403, "{}"}, Reply{200, R"({"waiting":true})"}},
                Reply{500, "unused"});
  auto login = start_login();
  wait_until_waiting();
  for (std::size_t poll = 1; poll <= 3; ++poll) {
    clock_.advance(2s);
    ASSERT_TRUE(relay_.wait_for_polls(poll));
    ASSERT_TRUE(clock_.wait_idle());
  }
  EXPECT_EQ(relay_.polls_seen(), 3u);
  // Three polls took 3 × 2 s = 6 s, and 6 + 594 = 600. A fourth poll is due at the same moment,
  // but the deadline is served first, so the error is the time-out.
  clock_.advance(594s);  // 600 s after the wait began
  auto outcome = result_of(login);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "the login did not finish: the login was not finished");
  for (const Seen& s : relay_.seen()) EXPECT_EQ(s.body.find("code"), nullptr);
}

// Each row's answer is given to the first poll, 2 s into the wait, and must end the sign-in at
// once, with a session or with the exact error text.
TEST_F(LoginProvider, PollsThatEndTheSignIn) {
  struct Row {
    const char* name;
    Reply poll;
    std::string error;  // empty: a session
  };
  const Row rows[] = {
      {"a relay error text", Reply{200, R"({"error":"the verifier does not match this login"})"},
       "the login did not finish: the server refused: the verifier does not match this login"},
      {"a refusing status", Reply{500, R"({"error":"broken"})"},
       "the login did not finish: the server refused: the server answered 500 Internal Server Error: broken"},
      {"a malformed answer holding tokens",
       Reply{200, R"({"session":"SECRET-S","signup":"SECRET-T","accountKey":"SECRET-K","person":1})"},
       "the login did not finish: the server sent something unexpected: the auth/result answer is not "
       "waiting, an "
       R"x(error, a session or a sign-up: {"session":"(removed)","signup":"(removed)","accountKey":"(removed)","person":1})x"},
      {"a session", Reply{200, kSessionAnswer}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh for each row, since recorded calls, opened addresses and the clock's time would
    // otherwise carry over. The sign-in holds references to them, which is fine because
    // result_of() waits for its end within the row.
    StandInRelay relay;
    StandInOpener opener;
    WatchedClock clock;
    LoginOptions options = options_;
    options.clock = &clock;
    options.provider_pages = {relay.address() + "/provider/"};
    relay.script(Reply{200, R"({"login":"L1","url":")" + relay.address() + R"(/provider/github?state=L1"})"},
                 {row.poll}, Reply{500, "unused"});
    auto login = std::async(std::launch::async,
                            [&] { return provider_login(opener, relay.address(), "github", options); });
    ASSERT_TRUE(opener.wait_opened());
    ASSERT_TRUE(clock.wait_idle());
    clock.advance(2s);
    auto outcome = result_of(login);
    if (row.error.empty()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_TRUE(std::holds_alternative<Session>(*outcome));
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), row.error);
      // An error text may quote the malformed answer, but the values of session, signup and
      // accountKey must have been removed from it.
      EXPECT_EQ(outcome.error().find("SECRET"), std::string::npos);
    }
  }
}

// Once a code has been presented, any answer but a session or a sign-up is final: 403 and even
// "waiting" end the sign-in. The fixture's clock is shared by the rows and never moved, so no poll
// interferes.
TEST_F(LoginProvider, HandOversTheRelayDoesNotTake) {
  struct Row {
    const char* name;
    Reply with_code;
    std::string error;
  };
  const Row rows[] = {
      {"403", Reply{403, R"({"error":"this is not your login"})"},
       "the login did not finish: the server refused: this is not your login"},
      {"still waiting", Reply{200, R"({"waiting":true})"},
       "the login did not finish: the server sent something unexpected: the server is still waiting after "
       "the "
       "hand-over code"},
      {"an error text", Reply{200, R"({"error":"this login is finished"})"},
       "the login did not finish: the server refused: this login is finished"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StandInRelay relay;
    StandInOpener opener;
    LoginOptions options = options_;
    options.provider_pages = {relay.address() + "/provider/"};
    relay.script(Reply{200, R"({"login":"L1","url":")" + relay.address() + R"(/provider/google?state=L1"})"},
                 {}, row.with_code);
    auto login = std::async(std::launch::async,
                            [&] { return provider_login(opener, relay.address(), "google", options); });
    ASSERT_TRUE(opener.wait_opened());
    ASSERT_TRUE(clock_.wait_idle());
    RawBrowser browser(relay.listener_port());
    browser.send(hand_over_request("L1", "C1"));
    // The browser hears "Logged in" before the relay is asked.
    EXPECT_EQ(browser.answer(), kLoggedInAnswer);
    auto outcome = result_of(login);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), row.error);
  }
}

// When the start answer already brings a code, the browser is still opened once, and then the code
// is presented without waiting for a poll or a hand-over. That is why the test neither moves the
// clock nor plays a browser.
TEST_F(LoginProvider, StartAnswerWithACodeFinishesAtOnceAfterOpening) {
  relay_.script(start_reply("C0"), {}, Reply{200, kSessionAnswer});
  auto login = start_login();
  auto outcome = result_of(login);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(opener_.opened().size(), 1u);
  const auto seen = relay_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/auth/result");
  EXPECT_EQ(*seen[1].body.find("code")->if_string(), "C0");
}

// Every row fails before the waiting loop, so provider_login can run on the test's own thread
// without a clock being moved.
TEST_F(LoginProvider, SignInsThatNeverOpenTheBrowser) {
  struct Row {
    const char* name;
    std::string server;  // empty: the stand-in relay
    Reply start;
    std::vector<std::string> pages;  // empty: the stand-in relay's provider page
    bool opener_fails;
    std::string error;
    bool opened;
  };
  const std::string here = relay_.address();
  const Row rows[] = {
      {"an address on another host",
       "",
       Reply{200, R"({"login":"L1","url":"http://127.0.0.2)" + here.substr(here.rfind(':')) +
                      R"(/provider/google"})"},
       {},
       false,
       "the server sent a login address that is not Google's or GitHub's; nothing was opened",
       false},
      {"the real providers' pages only",
       "",
       Reply{200, R"({"login":"L1","url":")" + here + R"(/provider/google"})"},
       {std::string(kGoogleLoginPage), std::string(kGithubLoginPage)},
       false,
       "the server sent a login address that is not Google's or GitHub's; nothing was opened",
       false},
      {"a path that only starts like the page",
       "",
       Reply{200, R"({"login":"L1","url":")" + here + R"(/providerx"})"},
       {},
       false,
       "the server sent a login address that is not Google's or GitHub's; nothing was opened",
       false},
      {"no browser",
       "",
       Reply{200, R"({"login":"L1","url":")" + here + R"(/provider/google"})"},
       {},
       true,
       "the browser could not be opened; nothing was started",
       true},
      {"a refused start",
       "",
       Reply{403, R"({"error":"no sign-ins today"})"},
       {},
       false,
       "the login could not be started: the server refused: the server answered 403 Forbidden: no sign-ins "
       "today",
       false},
      {"a start answer without url",
       "",
       Reply{200, R"({"login":"L1"})"},
       {},
       false,
       "the login could not be started: the server sent something unexpected: the auth/start answer has no "
       "url",
       false},
      {"not a server address",
       "ftp://relay.example",
       Reply{},
       {},
       false,
       "the login could not be started: the connection failed: the server address must start with http:// or "
       "https://, not ftp://relay.example",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    relay_.script(row.start, {}, Reply{500, "unused"});
    StandInOpener opener;
    if (row.opener_fails) opener.fail();
    LoginOptions options = options_;
    if (!row.pages.empty()) options.provider_pages = row.pages;
    auto outcome = provider_login(opener, row.server.empty() ? here : row.server, "google", options);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), row.error);
    EXPECT_EQ(opener.opened().size(), row.opened ? 1u : 0u);
  }
  // The relay is shared by all rows and keeps its record, so this one check covers every row: no
  // failed start led to a poll.
  EXPECT_EQ(relay_.polls_seen(), 0u);
}

// The parts are compared one by one, not as a text prefix. "/o/oauth2/v2/authorize-x" begins with
// the characters of "/o/oauth2/v2/auth" but its last segment differs, so it is refused, while
// "/login/oauth/authorize/more" adds a whole segment and passes.
TEST(LoginAddress, ProviderPagesAreComparedByTheirParts) {
  const std::vector<std::string> pages = {std::string(kGoogleLoginPage), std::string(kGithubLoginPage)};
  struct Row {
    const char* name;
    const char* url;
    bool allowed;
  };
  const Row rows[] = {
      {"Google's page", "https://accounts.google.com/o/oauth2/v2/auth?client_id=x&state=L1", true},
      {"GitHub's page", "https://github.com/login/oauth/authorize?client_id=x&state=L1", true},
      {"scheme and host in capitals", "HTTPS://ACCOUNTS.GOOGLE.COM/o/oauth2/v2/auth?x=1", true},
      {"the default port written out", "https://github.com:443/login/oauth/authorize", true},
      {"a further path segment", "https://github.com/login/oauth/authorize/more", true},
      {"a segment that only starts the same", "https://accounts.google.com/o/oauth2/v2/authorize-x", false},
      {"dot segments", "https://github.com/login/oauth/authorize/../../../evil", false},
      {"encoded slash", "https://github.com/login/oauth/authorize%2F..%2Fx", false},
      {"user information", "https://accounts.google.com@evil.example/o/oauth2/v2/auth", false},
      {"user information naming the host", "https://x@accounts.google.com/o/oauth2/v2/auth", false},
      {"a longer host", "https://accounts.google.com.evil.example/o/oauth2/v2/auth", false},
      {"plain http", "http://accounts.google.com/o/oauth2/v2/auth", false},
      {"another port", "https://accounts.google.com:8443/o/oauth2/v2/auth", false},
      {"shorter than both", "https://github.com/login", false},
      {"the host alone", "https://github.com", false},
      {"a script", "javascript:alert(1)", false},
      {"white space", "https://github.com/login/oauth/authorize x", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(login_url_allowed(row.url, pages), row.allowed);
  }
  // A page given with a folder's trailing slash covers what lies below it.
  EXPECT_TRUE(
      login_url_allowed("http://127.0.0.1:8/provider/google?state=L", {"http://127.0.0.1:8/provider/"}));
  EXPECT_FALSE(login_url_allowed("http://127.0.0.1:8/providerx", {"http://127.0.0.1:8/provider/"}));
  // Here the page's host is a text prefix of the address's host, so only comparing whole hosts
  // refuses it. The check after it repeats this without a port, where no ":8" separates the two.
  EXPECT_FALSE(
      login_url_allowed("http://127.0.0.1.evil.example:8/provider/google", {"http://127.0.0.1:8/provider/"}));
  EXPECT_FALSE(
      login_url_allowed("http://127.0.0.1.evil.example/provider/google", {"http://127.0.0.1/provider/"}));
}

}  // namespace
}  // namespace nolvane::core::login

namespace nolvane::core::login {
namespace {

// The padding is white space, which JSON allows after the value, so the long body still parses.
// The object is 23 bytes; with a limit of 1048576, as the error text gives it, 1048553 spaces
// reach it exactly and one more must fail.
TEST(LoginHttp, AnswersAreReadUpToTheirLimit) {
  StandInRelay relay;
  const std::string answer = R"({"login":"L","url":"u"})";
  struct Row {
    const char* name;
    std::string body;
    std::string error;  // empty: read
  };
  const Row rows[] = {
      {"exactly the limit", answer + std::string(net::kMaxHttpAnswerBytes - answer.size(), ' '), ""},
      {"one byte more", answer + std::string(net::kMaxHttpAnswerBytes - answer.size() + 1, ' '),
       "the connection failed: reading the server's answer failed: the answer is longer than 1048576 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    relay.script(Reply{200, row.body}, {}, Reply{});
    // start_auth takes "u" as a url without complaint; whether a login address is allowed is
    // decided later, in provider_login.
    auto start = start_auth(relay.address(), json::Value(json::Object{}));
    if (row.error.empty()) {
      ASSERT_TRUE(start.has_value()) << start.error().to_string();
      EXPECT_EQ(start->login, "L");
    } else {
      ASSERT_FALSE(start.has_value());
      EXPECT_EQ(start.error().to_string(), row.error);
    }
  }
}

// A loopback port nobody listens on.
std::uint16_t closed_port() {
  // The system picks a free port and the acceptor closes it again on return, so a connection to it
  // is refused.
  asio::io_context io;
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return closed.local_endpoint().port();
}

// Sets an environment variable (or clears it, for nullptr) until dropped.
class EnvSet {
 public:
  // The old value is copied before put() changes it, since the pointer from getenv may not outlast
  // setenv. A variable that was not set stays an empty optional and is unset again at the end, not
  // left as an empty string.
  EnvSet(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    put(value);
  }
  ~EnvSet() { put(old_ ? old_->c_str() : nullptr); }
  // A copy would restore the variable a second time, possibly over a later setting.
  EnvSet(const EnvSet&) = delete;
  EnvSet& operator=(const EnvSet&) = delete;

 private:
  void put(const char* value) {
    if (value != nullptr) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LoginHttp, LoopbackIsNeverSentThroughAProxy) {
  StandInRelay relay;
  relay.script(Reply{200, R"({"login":"L","url":"u"})"}, {}, Reply{});
  // A proxy that takes no calls: anything sent through it fails.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  const EnvSet http_proxy("http_proxy", proxy.c_str());
  const EnvSet no_proxy("no_proxy", nullptr);
  const EnvSet no_proxy_caps("NO_PROXY", nullptr);
  auto start = start_auth(relay.address(), json::Value(json::Object{}));
  ASSERT_TRUE(start.has_value()) << start.error().to_string();
  EXPECT_EQ(start->login, "L");
}

// A refused connection must come back as an error of kind ConnectionFailed, not as an exception.
// Only the start of the text is compared, as the rest may differ between systems.
TEST(LoginHttp, NoServerIsAFailedCall) {
  auto start = start_auth("http://127.0.0.1:" + std::to_string(closed_port()), json::Value(json::Object{}));
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().kind(), net::NetError::Kind::ConnectionFailed);
  EXPECT_TRUE(start.error().text().starts_with("the HTTP call failed: ")) << start.error().text();
}

}  // namespace
}  // namespace nolvane::core::login
