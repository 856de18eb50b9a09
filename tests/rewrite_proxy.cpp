/*
 * Listens on a free local port, reads one HTTP request from each accepted connection, connects to
 * the relay and then forwards either plain HTTP calls or a WebSocket. The coroutines share one I/O
 * thread, while the test sets rules and reads the records from its own thread, so both sides take
 * mutex_ for them. The rules are copied under the lock and called after it is released, except the
 * request rule, which runs with it held. A WebSocket has one pump for each direction, and the two
 * share a map that pairs answers with requests.
 */
#include "tests/rewrite_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <mutex>
#include <thread>

namespace nolvane::e2e {

namespace proxy_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Makes each awaited call return its error code in a tuple instead of throwing, so a pump can
// choose how to end.
inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
using WebSocket = websocket::stream<beast::tcp_stream>;
}  // namespace proxy_detail

struct RewriteProxy::Impl {
  // The port is bound and read back before the thread starts, so address() needs no lock.
  // accept_loop is spawned before run(), which would return at once if it found no work.
  explicit Impl(std::uint16_t relay_port) : relay_port_(relay_port) {
    using namespace proxy_detail;
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Impl() {
    // stop() makes run() return with accepts and reads still pending; the join must come before
    // the members that thread uses are destroyed.
    ioc_.stop();
    thread_.join();
  }

  using Awaitable = boost::asio::awaitable<void>;

  Awaitable accept_loop() {
    using namespace proxy_detail;
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
      if (ec) co_return;
      asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
    }
  }

  Awaitable session(proxy_detail::tcp::socket socket) {
    using namespace proxy_detail;
    beast::tcp_stream down(std::move(socket));
    // Bytes read past the first request stay here, and pump_http gets the buffer so that a request
    // sent right behind the first is not lost.
    beast::flat_buffer buffer;
    http::request<http::string_body> head;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(down, buffer, parser, kAsTuple);
    if (ec) co_return;
    head = parser.release();
    beast::tcp_stream up(ioc_);
    auto [cec] =
        co_await up.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay_port_), kAsTuple);
    if (cec) co_return;
    if (websocket::is_upgrade(head)) {
      {
        std::lock_guard lock(mutex_);
        // Counted before either handshake, so an upgrade the relay then refuses counts too. The
        // block drops the lock before the co_await.
        ++sockets_;
      }
      co_await pump_socket(std::move(down), std::move(up), std::move(head));
    } else {
      co_await pump_http(std::move(down), std::move(up), std::move(head), std::move(buffer));
    }
  }

  // One HTTP call after another on the same connection, forwarded whole.
  Awaitable pump_http(proxy_detail::beast::tcp_stream down, proxy_detail::beast::tcp_stream up,
                      proxy_detail::http::request<proxy_detail::http::string_body> request,
                      proxy_detail::beast::flat_buffer down_buffer) {
    using namespace proxy_detail;
    beast::flat_buffer up_buffer;
    for (;;) {
      const std::string line = std::string(request.method_string()) + " " + std::string(request.target());
      HttpRule rule;
      HttpStandIn stand_in;
      {
        // The copies let a rule run without the lock, and taking them anew for each call makes a
        // new rule apply to connections already open. The line is recorded before anything can
        // answer or cut the call.
        std::lock_guard lock(mutex_);
        http_requests_.push_back(line);
        rule = http_rule_;
        stand_in = http_stand_in_;
      }
      if (auto own = stand_in ? stand_in(line) : std::nullopt) {
        http::response<http::string_body> answer{static_cast<http::status>(own->status), request.version()};
        answer.set(http::field::content_type, "application/json");
        answer.body() = std::move(own->body);
        answer.keep_alive(request.keep_alive());
        answer.prepare_payload();
        auto [aec, an] = co_await http::async_write(down, answer, kAsTuple);
        if (aec || !answer.keep_alive()) co_return;
        http::request_parser<http::string_body> next;
        next.body_limit(64 * 1024 * 1024);
        auto [nec, nn] = co_await http::async_read(down, down_buffer, next, kAsTuple);
        if (nec) co_return;
        request = next.release();
        continue;
      }
      auto [wec, wn] = co_await http::async_write(up, request, kAsTuple);
      if (wec) co_return;
      http::response_parser<http::string_body> response;
      response.body_limit(64 * 1024 * 1024);
      // An answer to HEAD may state a Content-Length but carries no body; without skip the read
      // would wait for bytes that never come.
      if (request.method() == http::verb::head) response.skip(true);
      auto [rec, rn] = co_await http::async_read(up, up_buffer, response, kAsTuple);
      if (rec) co_return;
      auto answer = response.release();
      if (rule) {
        if (auto replaced = rule(line, answer.result_int(), answer.body())) {
          // Returning destroys both streams, which closes the connections.
          if (replaced->cut) co_return;
          answer.result(replaced->status);
          answer.body() = std::move(replaced->body);
          // Sets Content-Length anew: when a 20-byte body is replaced by "{}" it must say 2, or
          // the client would wait for 18 more bytes.
          answer.prepare_payload();
        }
      }
      const bool keep = answer.keep_alive();
      auto [aec, an] = co_await http::async_write(down, answer, kAsTuple);
      if (aec || !keep) co_return;
      http::request_parser<http::string_body> next;
      next.body_limit(64 * 1024 * 1024);
      auto [nec, nn] = co_await http::async_read(down, down_buffer, next, kAsTuple);
      if (nec) co_return;
      request = next.release();
    }
  }

  Awaitable pump_socket(proxy_detail::beast::tcp_stream down_stream,
                        proxy_detail::beast::tcp_stream up_stream,
                        proxy_detail::http::request<proxy_detail::http::string_body> head) {
    using namespace proxy_detail;
    using namespace asio::experimental::awaitable_operators;
    WebSocket down(std::move(down_stream));
    WebSocket up(std::move(up_stream));
    const std::string protocol(head["nolvane-protocol"]);
    // A new computer's pairing upgrade carries its session.
    const std::string authorization(head[http::field::authorization]);
    up.set_option(websocket::stream_base::decorator([protocol, authorization](websocket::request_type& r) {
      r.set("nolvane-protocol", protocol);
      if (!authorization.empty()) r.set(http::field::authorization, authorization);
    }));
    // The relay is asked first, so the client's upgrade is accepted only once the relay has
    // accepted its own; a refusal closes the client's connection without an answer.
    auto [hec] =
        co_await up.async_handshake("127.0.0.1:" + std::to_string(relay_port_), head.target(), kAsTuple);
    if (hec) co_return;
    auto [aec] = co_await down.async_accept(head, kAsTuple);
    if (aec) co_return;
    // Requests still waiting for an answer, by id. Both pumps use it without a lock because they
    // run on one thread, and it outlives them because this frame waits for both.
    std::map<std::uint64_t, json::Value> asked;
    // && would cancel the other pump only if one threw; these return normally, so shut() is what
    // ends the partner.
    co_await (to_relay(down, up, asked) && to_client(up, down, asked));
  }

  // Either side gone ends both directions: the other pump's read fails too.
  static void shut(proxy_detail::WebSocket& a, proxy_detail::WebSocket& b) {
    // Errors are ignored because the second pump to fail closes the same sockets again.
    boost::system::error_code ignored;
    a.next_layer().socket().close(ignored);
    b.next_layer().socket().close(ignored);
  }

  Awaitable to_relay(proxy_detail::WebSocket& from, proxy_detail::WebSocket& to,
                     std::map<std::uint64_t, json::Value>& asked) {
    using namespace proxy_detail;
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await from.async_read(buffer, kAsTuple);
      if (ec) {
        shut(from, to);
        co_return;
      }
      std::string frame = beast::buffers_to_string(buffer.data());
      // Only JSON with an unsigned id counts as a request; other frames are forwarded unrecorded
      // and do not meet the rule.
      if (auto value = json::parse(frame); value && value->find("id") && value->find("id")->if_unsigned()) {
        // Stored before the write below, so the entry is there when the answer comes. It stays the
        // client's own request even if the rule replaces the frame, and a reused id overwrites the
        // earlier entry.
        asked[*value->find("id")->if_unsigned()] = *value;
        // The lock lasts to the end of this block, through the rule's call, so a request rule must
        // not call the proxy's setters or record getters: the mutex is not recursive.
        std::lock_guard lock(mutex_);
        requests_.push_back(*value);
        if (request_rule_) {
          if (auto replaced = request_rule_(*value)) frame = std::move(*replaced);
        }
      }
      to.text(from.got_text());
      auto [wec, wn] = co_await to.async_write(asio::buffer(frame), kAsTuple);
      if (wec) {
        shut(from, to);
        co_return;
      }
    }
  }

  Awaitable to_client(proxy_detail::WebSocket& from, proxy_detail::WebSocket& to,
                      std::map<std::uint64_t, json::Value>& asked) {
    using namespace proxy_detail;
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await from.async_read(buffer, kAsTuple);
      if (ec) {
        shut(from, to);
        co_return;
      }
      std::string frame = beast::buffers_to_string(buffer.data());
      auto value = json::parse(frame);
      // An answer has "t" equal to "re"; other JSON is offered to the notice rule, and a frame
      // that does not parse passes untouched.
      const bool answer = value && value->find("t") && value->find("t")->if_string() &&
                          *value->find("t")->if_string() == "re";
      if (value && !answer) {
        NoticeRule drop;
        {
          std::lock_guard lock(mutex_);
          drop = notice_rule_;
        }
        if (drop && drop(*value)) continue;
      }
      if (answer && value->find("id")) {
        const auto id = value->find("id")->if_unsigned();
        // An id that is not unsigned, or that no open request has, leaves `it` at the end, and the
        // answer passes without meeting the rule.
        if (auto it = id ? asked.find(*id) : asked.end(); it != asked.end()) {
          Rule rule;
          {
            std::lock_guard lock(mutex_);
            rule = rule_;
          }
          if (rule) {
            if (auto replaced = rule(it->second, *value)) {
              if (replaced->empty()) {
                shut(from, to);
                co_return;
              }
              frame = std::move(*replaced);
            }
          }
          // Each request is paired once: a second answer with id 7 finds no entry and passes
          // unchanged. Nothing is awaited between find and erase, so the iterator stays valid.
          asked.erase(it);
        }
      }
      to.text(from.got_text());
      auto [wec, wn] = co_await to.async_write(asio::buffer(frame), kAsTuple);
      if (wec) {
        shut(from, to);
        co_return;
      }
    }
  }

  std::uint16_t relay_port_;
  // Must stay above acceptor_, which is built on it and has to be destroyed first.
  proxy_detail::asio::io_context ioc_;
  proxy_detail::tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Rule rule_;
  RequestRule request_rule_;
  NoticeRule notice_rule_;
  HttpRule http_rule_;
  HttpStandIn http_stand_in_;
  std::vector<json::Value> requests_;
  std::vector<std::string> http_requests_;
  std::size_t sockets_ = 0;
};

RewriteProxy::RewriteProxy(std::uint16_t relay_port) : impl_(std::make_unique<Impl>(relay_port)) {}

RewriteProxy::~RewriteProxy() = default;

std::string RewriteProxy::address() const { return "http://127.0.0.1:" + std::to_string(impl_->port_); }

void RewriteProxy::set_rule(Rule rule) {
  std::lock_guard lock(impl_->mutex_);
  impl_->rule_ = std::move(rule);
}

void RewriteProxy::set_request_rule(RequestRule rule) {
  std::lock_guard lock(impl_->mutex_);
  impl_->request_rule_ = std::move(rule);
}

void RewriteProxy::set_notice_rule(NoticeRule rule) {
  std::lock_guard lock(impl_->mutex_);
  impl_->notice_rule_ = std::move(rule);
}

void RewriteProxy::set_http_stand_in(HttpStandIn stand_in) {
  std::lock_guard lock(impl_->mutex_);
  impl_->http_stand_in_ = std::move(stand_in);
}

void RewriteProxy::set_http_rule(HttpRule rule) {
  std::lock_guard lock(impl_->mutex_);
  impl_->http_rule_ = std::move(rule);
}

std::vector<std::string> RewriteProxy::http_requests() {
  std::lock_guard lock(impl_->mutex_);
  return impl_->http_requests_;
}

std::size_t RewriteProxy::sockets_opened() {
  std::lock_guard lock(impl_->mutex_);
  return impl_->sockets_;
}

std::vector<json::Value> RewriteProxy::requests() {
  std::lock_guard lock(impl_->mutex_);
  return impl_->requests_;
}

std::vector<json::Value> RewriteProxy::requests_of(std::string_view op) {
  std::vector<json::Value> out;
  // requests() returns a copy, so moving elements out of it leaves the proxy's own record whole.
  for (json::Value& request : requests()) {
    if (request_op(request) == op) out.push_back(std::move(request));
  }
  return out;
}

std::string request_op(const json::Value& request) {
  const json::Value* t = request.find("t");
  return t && t->if_string() ? *t->if_string() : std::string();
}

// The id is dereferenced unchecked, so `answer` must have one; the answers a Rule is given do.
std::string refusal_of(const json::Value& answer, std::string_view text) {
  json::Value refused;
  refused.set("t", "re");
  refused.set("id", *answer.find("id"));
  refused.set("err", text);
  return json::write(refused);
}

}  // namespace nolvane::e2e
