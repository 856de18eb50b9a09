#include "core/login/provider_login.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "base/unicode.h"
#include "core/login/handover.h"
#include "core/login/pkce.h"

namespace nolvane::core::login {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using net::NetError;
using Steady = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- Address check ----

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::optional<std::uint16_t> effective_port(const boost::urls::url_view& url) {
  if (url.has_port()) return url.port_number();
  const std::string scheme = lower_ascii(url.scheme());
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

// The path's segments, or nothing when the path could mean something else to
// a browser than it reads here.
std::optional<std::vector<std::string>> plain_segments(const boost::urls::url_view& url) {
  if (url.encoded_path().find('%') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> segments;
  for (auto segment : url.encoded_segments()) {
    if (segment == "." || segment == "..") return std::nullopt;
    segments.emplace_back(segment);
  }
  return segments;
}

// Boost.URL 1.81 reads "http://127.0.0.1.example/" as the address 127.0.0.1
// followed by the path ".example/"; after an authority a path must start
// with "/", so such a reading is refused.
bool path_follows_authority(const boost::urls::url_view& url) {
  return url.encoded_path().empty() || url.encoded_path().starts_with('/');
}

bool matches_page(const boost::urls::url_view& url, std::string_view page_text) {
  const auto page = boost::urls::parse_uri(page_text);
  if (!page || !page->has_authority() || !path_follows_authority(*page)) return false;
  if (lower_ascii(url.scheme()) != lower_ascii(page->scheme())) return false;
  if (lower_ascii(url.encoded_host()) != lower_ascii(page->encoded_host())) return false;
  if (effective_port(url) != effective_port(*page)) return false;
  auto want = plain_segments(*page);
  auto have = plain_segments(url);
  if (!want || !have) return false;
  // "/auth/provider/" names the folder: its last, empty segment is no segment.
  if (!want->empty() && want->back().empty()) want->pop_back();
  return want->size() <= have->size() && std::equal(want->begin(), want->end(), have->begin());
}

// ---- Relay calls off the loop's thread ----

// The relay calls block for up to their 30 s limit; each runs on a thread of
// its own so that the loop goes on serving the browser meanwhile. The thread
// holds work on the loop, so the sign-in returns only after every call it
// started has ended, and nothing the call uses is freed under it.
template <typename R>
struct OffThreadCall {
  explicit OffThreadCall(const asio::any_io_executor& executor)
      : finished(executor, Steady::time_point::max()) {}
  asio::steady_timer finished;  // cancelled when the answer is in
  bool done = false;
  std::optional<R> answer;
  std::exception_ptr failure;
};

// Starts `call` (which owns its inputs) on a new thread.
template <typename F, typename R = std::invoke_result_t<F&>>
std::shared_ptr<OffThreadCall<R>> start_off_thread(const asio::any_io_executor& executor, F call) {
  auto state = std::make_shared<OffThreadCall<R>>(executor);
  std::thread([state, work = asio::make_work_guard(executor), call = std::move(call)]() mutable {
    std::optional<R> answer;
    std::exception_ptr failure;
    try {
      answer.emplace(call());
    } catch (...) {
      failure = std::current_exception();
    }
    // The state and the work guard are let go on the loop's thread, where the
    // timer lives.
    const auto loop = work.get_executor();
    asio::post(loop, [state = std::move(state), work = std::move(work), answer = std::move(answer),
                      failure]() mutable {
      state->answer = std::move(answer);
      state->failure = failure;
      state->done = true;
      state->finished.cancel();
    });
  }).detach();
  return state;
}

// Returns once the call has ended, or early when cancelled (then `done` is
// still false).
template <typename R>
awaitable<void> call_ended(OffThreadCall<R>& call) {
  if (call.done) co_return;
  (void)co_await call.finished.async_wait(kTuple);
}

// The call's answer; a call that threw throws here, on the loop's thread.
template <typename R>
R answer_of(OffThreadCall<R>& call) {
  if (call.failure) std::rethrow_exception(call.failure);
  return std::move(*call.answer);
}

// Returns once the call has ended. Takes the call by reference: g++ 12 may
// destroy a coroutine's by-value parameters twice.
template <typename R>
awaitable<void> finished(OffThreadCall<R>& call) {
  while (!call.done) co_await call_ended(call);
}

// ---- Waiting on the clock ----

// Returns once `clock` reaches `due`; wakes at least every `check` to read the
// clock again. Ends early, quietly, when cancelled.
awaitable<void> wait_until(const Clock& clock, Steady::time_point due, std::chrono::milliseconds check) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const Steady::time_point now = clock.steady_now();
    if (now >= due) co_return;
    timer.expires_after(std::min<Steady::duration>(due - now, check));
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
  }
}

// Waiting for readiness rather than accepting: when the race is lost, a
// cancelled wait loses no browser connection, a cancelled accept could.
awaitable<ErrorCode> browser_knocks(tcp::acceptor& acceptor) {
  auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
  co_return ec;
}

// ---- One browser connection ----

awaitable<std::optional<std::string>> read_browser_request(tcp::socket& socket) {
  BrowserHeadReader reader;
  char byte = 0;
  for (;;) {
    // One byte at a time, so reading stops exactly at the end of the head.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
    if (ec || n == 0) co_return std::nullopt;
    switch (reader.feed(byte)) {
      case BrowserHeadReader::Step::More:
        break;
      case BrowserHeadReader::Step::Complete:
        co_return reader.first_line();
      case BrowserHeadReader::Step::TooLong:
        co_return std::nullopt;
    }
  }
}

awaitable<expected<void, NetError>> answer_browser(tcp::socket& socket, std::uint16_t status,
                                                   std::string_view reason, std::string_view page) {
  const std::string text = browser_answer(status, reason, page);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), kTuple);
  if (ec) co_return unexpected(NetError::connection_failed("answering the browser failed: " + ec.message()));
  if (n != text.size()) {
    co_return unexpected(
        NetError::connection_failed("answering the browser failed: the write stopped short"));
  }
  co_return expected<void, NetError>{};
}

void close_quietly(tcp::socket& socket) {
  ErrorCode ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// ---- The sign-in ----

struct Pending {
  std::string server;
  std::string login;
  SecretText verifier;
};

std::string did_not_finish(const NetError& error) { return "the login did not finish: " + error.to_string(); }

std::string not_started(const NetError& error) {
  return "the login could not be started: " + error.to_string();
}

using Result = expected<LoginOutcome, std::string>;

// A browser connection's hand-over: the sign-in's result when it ended the
// sign-in, nothing when the wait goes on.
awaitable<std::optional<Result>> hand_over(tcp::socket socket, const Pending& pending,
                                           const LoginOptions& options, Steady::time_point deadline) {
  const Clock& clock = *options.clock;
  const Steady::time_point now = clock.steady_now();
  const Steady::time_point read_until =
      now + std::min<Steady::duration>(kBrowserReadLimit, std::max<Steady::duration>(deadline - now, {}));
  auto read = co_await (read_browser_request(socket) || wait_until(clock, read_until, options.clock_check));

  std::optional<std::string> code;
  if (read.index() == 0) {
    if (const auto& line = std::get<0>(read))
      code = parse_browser_request(trim_white_space_end(*line), pending.login);
  }
  if (!code) {
    // A stray or impatient browser must not end the sign-in: it may well have
    // hung up already, so a failed "not found" is not worth a failure.
    (void)co_await answer_browser(socket, 404, "Not Found", kNotFoundPage);
    close_quietly(socket);
    co_return std::nullopt;
  }
  auto answered = co_await answer_browser(socket, 200, "OK", kLoggedInPage);
  if (!answered) {
    close_quietly(socket);
    co_return Result(unexpected(did_not_finish(answered.error())));
  }
  auto finish = start_off_thread(socket.get_executor(), [server = pending.server, login = pending.login,
                                                         verifier = pending.verifier, code = *code] {
    return finish_auth_with_code(server, login, verifier.reveal(), code);
  });
  co_await finished(*finish);
  auto outcome = answer_of(*finish);
  close_quietly(socket);
  if (!outcome) co_return Result(unexpected(did_not_finish(outcome.error())));
  co_return Result(std::move(*outcome));
}

// Takes the knocking browser and serves it: the sign-in's result when it ended
// the sign-in, nothing when the wait goes on.
awaitable<std::optional<Result>> serve_browser(tcp::acceptor& acceptor, ErrorCode knocked,
                                               const Pending& pending, const LoginOptions& options,
                                               Steady::time_point deadline) {
  if (knocked) {
    co_return Result(unexpected(
        did_not_finish(NetError::connection_failed("accepting the browser failed: " + knocked.message()))));
  }
  tcp::socket socket(acceptor.get_executor());
  ErrorCode ec;
  acceptor.accept(socket, ec);
  // Gone again before it was taken: nothing to answer.
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::connection_aborted) {
    co_return std::nullopt;
  }
  if (ec) {
    co_return Result(unexpected(
        did_not_finish(NetError::connection_failed("accepting the browser failed: " + ec.message()))));
  }
  co_return co_await hand_over(std::move(socket), pending, options, deadline);
}

// One poll; browsers that come meanwhile are served, and one of them may end
// the sign-in before the poll's answer is in. The sign-in's result when the
// poll or a browser ended it, nothing when the wait goes on.
awaitable<std::optional<Result>> poll_once(tcp::acceptor& acceptor, const Pending& pending,
                                           const LoginOptions& options, Steady::time_point deadline) {
  auto poll = start_off_thread(acceptor.get_executor(),
                               [server = pending.server, login = pending.login, verifier = pending.verifier] {
                                 return poll_auth_result(server, login, verifier.reveal(), std::nullopt);
                               });
  while (!poll->done) {
    auto woke = co_await (call_ended(*poll) || browser_knocks(acceptor));
    // A finished poll goes first, so that a stream of browsers cannot hold it up.
    if (woke.index() == 0 || poll->done) continue;
    if (auto ended = co_await serve_browser(acceptor, std::get<1>(woke), pending, options, deadline))
      co_return std::move(ended);
  }
  auto answer = answer_of(*poll);
  if (!answer) co_return Result(unexpected(did_not_finish(answer.error())));
  if (auto* failed = std::get_if<Failed>(&*answer)) {
    co_return Result(unexpected(did_not_finish(NetError::refused(failed->text))));
  }
  if (auto* outcome = std::get_if<LoginOutcome>(&*answer)) co_return Result(std::move(*outcome));
  co_return std::nullopt;  // Waiting, Forbidden, and a NotYourLogin that cannot come without a code
}

// Polls and hand-overs until one of them ends the sign-in or the time is up.
// The deadline is looked at first and the poll second, so that a stream of
// browser connections can hold up neither.
awaitable<Result> wait_for_result(tcp::acceptor& acceptor, const Pending& pending,
                                  const LoginOptions& options) {
  const Clock& clock = *options.clock;
  const Steady::time_point deadline = clock.steady_now() + kLoginWait;
  Steady::time_point next_poll = clock.steady_now() + kLoginPollEvery;
  for (;;) {
    const Steady::time_point now = clock.steady_now();
    if (now >= deadline)
      co_return unexpected(did_not_finish(NetError::timeout("the login was not finished")));
    if (now >= next_poll) {
      next_poll = now + kLoginPollEvery;
      if (auto ended = co_await poll_once(acceptor, pending, options, deadline)) co_return std::move(*ended);
      continue;
    }

    auto woke = co_await (wait_until(clock, std::min(deadline, next_poll), options.clock_check) ||
                          browser_knocks(acceptor));
    if (woke.index() == 0) continue;
    if (auto ended = co_await serve_browser(acceptor, std::get<1>(woke), pending, options, deadline))
      co_return std::move(*ended);
  }
}

awaitable<Result> run_login(BrowserOpener& opener, std::string server, std::string provider,
                            const LoginOptions& options) {
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  {
    ErrorCode ec;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor.open(loopback.protocol(), ec);
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec)
      co_return unexpected(
          not_started(NetError::connection_failed("the app could not listen on 127.0.0.1: " + ec.message())));
  }
  ErrorCode port_ec;
  const tcp::endpoint bound = acceptor.local_endpoint(port_ec);
  if (port_ec) {
    co_return unexpected(not_started(
        NetError::connection_failed("the app's listening port is not known: " + port_ec.message())));
  }

  auto verifier = make_login_verifier();
  if (!verifier) co_return unexpected(not_started(verifier.error()));
  json::Value body;
  body.set("provider", provider);
  body.set("challenge", login_challenge_of(verifier->reveal()));
  body.set("port", bound.port());
  auto start_call = start_off_thread(acceptor.get_executor(),
                                     [server, body = std::move(body)] { return start_auth(server, body); });
  co_await finished(*start_call);
  auto start = answer_of(*start_call);
  if (!start) co_return unexpected(not_started(start.error()));

  if (!login_url_allowed(start->url, options.provider_pages)) {
    co_return unexpected(
        "the server sent a login address that is not Google's or GitHub's; nothing was opened");
  }
  if (!opener.open(start->url)) co_return unexpected("the browser could not be opened; nothing was started");

  const Pending pending{std::move(server), std::move(start->login), std::move(*verifier)};
  if (start->code) {
    auto finish = start_off_thread(
        acceptor.get_executor(),
        [server = pending.server, login = pending.login, verifier = pending.verifier, code = *start->code] {
          return finish_auth_with_code(server, login, verifier.reveal(), code);
        });
    co_await finished(*finish);
    auto outcome = answer_of(*finish);
    if (!outcome) co_return unexpected(did_not_finish(outcome.error()));
    co_return std::move(*outcome);
  }
  co_return co_await wait_for_result(acceptor, pending, options);
}

}  // namespace

bool login_url_allowed(std::string_view url, const std::vector<std::string>& pages) {
  const auto target = boost::urls::parse_uri(url);
  if (!target || !target->has_authority() || target->has_userinfo() || !path_follows_authority(*target)) {
    return false;
  }
  return std::any_of(pages.begin(), pages.end(),
                     [&](const std::string& page) { return matches_page(*target, page); });
}

expected<LoginOutcome, std::string> provider_login(BrowserOpener& opener, std::string_view server,
                                                   std::string_view provider, const LoginOptions& options) {
  asio::io_context io(1);
  std::optional<Result> result;
  std::exception_ptr failure;
  asio::co_spawn(io, run_login(opener, std::string(server), std::string(provider), options),
                 [&](std::exception_ptr e, Result r) {
                   if (e) {
                     failure = e;
                   } else {
                     result = std::move(r);
                   }
                 });
  io.run();
  // A broken internal rule ends the task that met it; its edge reports it.
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace nolvane::core::login
