/*
 * Opens a WebSocket over TCP or TLS, carries out the challenge handshake and then serves the
 * connection with a reader and a writer coroutine. Socket operations run on one I/O thread; the
 * blocking methods spawn a coroutine there and wait on a future. Opening comes first, since it
 * sets the socket that the later steps use. Challenge, hello and single-frame reads share one
 * reading routine under a time limit. Once started, the reader feeds the incoming channel and
 * counts pongs, while the writer drains the outgoing channel, sends pings and watches that count.
 */
#include "core/net/connection.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/unicode.h"
#include "core/net/address.h"
#include "core/net/http.h"
#include "core/net/texts.h"

namespace nolvane::core::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
// Makes an awaited operation hand back its error code in a tuple instead of throwing, so each step
// can turn the failure into its own text.
constexpr auto kAsTuple = asio::as_tuple(use_awaitable);

expected<std::string, NetError> websocket_base(std::string_view address) {
  if (address.size() > 7 && address.starts_with("https://")) return "wss://" + std::string(address.substr(8));
  if (address.size() >= 7 && address.starts_with("http://")) return "ws://" + std::string(address.substr(7));
  return unexpected(NetError::connection_failed(
      fmt::format("the server address must start with http:// or https://, not {}", address)));
}

// The signature becomes two hex digits per byte. Sorted writing puts "proofs" before "t" although
// "t" is set first, so the order of the set calls does not matter.
std::string hello_text(std::string_view identity, BytesView signature) {
  json::Value proof;
  proof.set("identity", identity);
  proof.set("sig", hex_encode(signature));
  json::Value hello;
  hello.set("t", "hello");
  hello.set("proofs", json::Value(json::Array{std::move(proof)}));
  return json::write(hello, json::KeyOrder::sorted);
}

namespace {

// One frame as the reader sees it, or how the read failed.
struct Frame {
  // `binary` and `text` are filled only when this holds no error, so readers must test it first.
  beast::error_code ec;
  bool binary = false;
  std::string text;
  websocket::close_reason close;  // after error::closed
};

// Groups the ways a peer can vanish without a close frame: a plain end of file, the end of the
// HTTP stream, and a TLS stream cut off without its shutdown message. Callers report these as an
// ended connection, not as a socket failure.
bool stream_ended(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == ssl::error::stream_truncated;
}

// The socket behind one connection, plain or over TLS. Used on the I/O
// thread only: one read and one write may be outstanding at a time.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual awaitable<Frame> read() = 0;
  virtual awaitable<beast::error_code> write(std::string text) = 0;
  // Sends the close frame; a failure is of no interest.
  virtual awaitable<void> close() = 0;
  // Breaks every pending operation (a time limit ran out).
  virtual void cut() = 0;
};

// `ws` is public because opening has to connect, verify and upgrade the concrete stream before the
// rest of the code sees it as a Socket.
template <class Ws>
class WsSocket final : public Socket {
 public:
  template <class... Args>
  explicit WsSocket(Args&&... args) : ws(std::forward<Args>(args)...) {}

  awaitable<Frame> read() override {
    Frame f;
    // async_read appends to the buffer, so without this the previous message would be read again
    // in front of the new one.
    buffer_.clear();
    auto [ec, n] = co_await ws.async_read(buffer_, kAsTuple);
    (void)n;
    f.ec = ec;
    // The stream has a close reason only after the peer's close frame, which is what error::closed
    // reports.
    if (ec == websocket::error::closed) f.close = ws.reason();
    if (!ec) {
      f.binary = ws.got_binary();
      f.text = beast::buffers_to_string(buffer_.data());
    }
    co_return f;
  }

  // `text` is taken by value so that it lives in the coroutine frame: async_write refers to its
  // bytes until the operation completes.
  awaitable<beast::error_code> write(std::string text) override {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kAsTuple);
    (void)n;
    co_return ec;
  }

  awaitable<void> close() override {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, kAsTuple);
    (void)ec;
  }

  void cut() override {
    beast::error_code ignored;
    // Closes the TCP socket beneath any TLS and WebSocket layers without their shutdown exchange,
    // which could itself block on a dead peer. Pending operations then complete with an error.
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  Ws ws;

 private:
  beast::flat_buffer buffer_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The pong counter: the reader publishes, the writer watches.
struct PongCell {
  // Only grows, and the writer compares it with the value noted before a ping, so surplus pongs do
  // no harm. Both tasks run on the I/O thread, hence the plain integer without a lock.
  std::uint64_t value = 0;
  bool publisher_alive = true;
  // Set only while the writer is waiting for a pong. It points at a timer in the writer's
  // coroutine frame, so it must be cleared after each wait.
  asio::steady_timer* waiter = nullptr;

  void publish() {
    ++value;
    if (waiter) waiter->cancel();
  }
  void publisher_gone() {
    publisher_alive = false;
    // Wakes the writer at once; otherwise it would sit out the whole pong limit for an answer that
    // nobody can publish any more.
    if (waiter) waiter->cancel();
  }
};

constexpr const char* kNoPong = "no pong within 10 s; the connection is dead";

// Each way out of the loop, apart from a refused send, first queues one item saying why. All of
// them then reach the shared ending below, so End follows the reason.
awaitable<void> reader_task(std::shared_ptr<Socket> socket, std::shared_ptr<IncomingChannel> in,
                            std::shared_ptr<PongCell> pong) {
  for (;;) {
    Frame f = co_await socket->read();
    if (f.ec == websocket::error::closed) {
      std::optional<std::uint16_t> code;
      // A close frame may carry no code. That case becomes nullopt with an empty reason, which
      // keeps it apart from any real code.
      if (f.close.code != websocket::close_code::none) code = static_cast<std::uint16_t>(f.close.code);
      in->send(incoming::Closed{
          code, code ? std::string(f.close.reason.data(), f.close.reason.size()) : std::string()});
      break;
    }
    if (stream_ended(f.ec)) {
      in->send(incoming::Closed{std::nullopt, "the connection ended"});
      break;
    }
    if (f.ec) {
      in->send(incoming::Failed{"the socket failed: " + f.ec.message()});
      break;
    }
    if (f.binary) {
      in->send(incoming::Failed{"a binary frame"});
      break;
    }
    // This is an ordinary text frame answering the writer's "ping", not a WebSocket control frame.
    // It is caught before the JSON parse, which would otherwise end the connection over it.
    if (f.text == "pong") {
      pong->publish();
      continue;
    }
    auto value = json::parse(f.text);
    if (!value) {
      in->send(incoming::Failed{"a frame that is not JSON: " + value.error()});
      break;
    }
    // A false result from the channel stops the reading, as there is no use in parsing further
    // frames.
    if (!in->send(incoming::Message{std::move(*value)})) break;
  }
  in->send(incoming::End{});
  // Must happen on every exit, since the writer may be suspended on the pong timer at this moment.
  pong->publisher_gone();
  in->release_sender();
}

// Each round does one thing: a due ping, else one queued text, else a sleep. Since the clock is
// looked at between texts, a full queue cannot hold back the pings.
awaitable<void> writer_task(std::shared_ptr<Socket> socket, std::shared_ptr<OutgoingChannel> out,
                            std::shared_ptr<PongCell> pong, std::shared_ptr<std::atomic<bool>> dead,
                            std::shared_ptr<IncomingChannel> in, ConnectionLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(executor);
  asio::steady_timer pong_timer(executor);
  // The cancel is posted to the I/O thread because a timer must not be used from two threads at
  // once. It also prevents a lost wake-up: nothing suspends between the empty pop() and the wait
  // below, so a cancel posted in between runs only after the wait has begun.
  out->set_waker([wake, executor] { asio::post(executor, [wake] { wake->cancel(); }); });

  // A fixed schedule: each tick is due one period after the one before,
  // however long a send or a pong wait took; overdue ticks come one by one.
  auto next_tick = std::chrono::steady_clock::now() + limits.ping_period;
  for (;;) {
    if (std::chrono::steady_clock::now() >= next_tick) {
      // Counts from the due time, not from now. With a 30 s period, a ping due at 30 s whose pong
      // comes at 38 s is still followed by one at 60 s. If a write stalls until 95 s, the ticks of
      // 60 s and 90 s are then served back to back.
      next_tick += limits.ping_period;
      // Noted before the write, because the reader can receive the pong before this coroutine
      // resumes from sending.
      const std::uint64_t seen = pong->value;
      if (co_await socket->write("ping")) break;
      pong_timer.expires_after(limits.pong);
      bool late = false;
      // The deadline is set once, outside the loop, so a wake-up does not extend it. A cancelled
      // wait gives an error and the conditions are tested again; a wait that ran out gives none.
      while (pong->value == seen && pong->publisher_alive) {
        pong->waiter = &pong_timer;
        auto [ec] = co_await pong_timer.async_wait(kAsTuple);
        pong->waiter = nullptr;
        if (!ec) {
          // A pong can be counted after the timer fires but before this coroutine resumes, so the
          // count is compared once more.
          late = pong->value == seen && pong->publisher_alive;
          break;
        }
      }
      if (late) {
        // Raised before the Failed item is queued, so that the flag is already up when that item
        // is taken.
        dead->store(true);
        in->send(incoming::Failed{kNoPong});
        break;
      }
      continue;
    }
    if (auto text = out->pop()) {
      if (co_await socket->write(std::move(*text))) break;
      continue;
    }
    // Tested only after pop() came back empty, so texts still in the queue go out before the
    // close.
    if (out->closed()) break;
    // Sleeps until the next ping is due or the waker cancels the timer. Either way the result is
    // ignored and the loop looks at everything afresh.
    wake->expires_at(next_tick);
    co_await wake->async_wait(kAsTuple);
  }
  out->writer_ended();
  co_await socket->close();
  // The writer holds its own sender share of the incoming channel because it can queue the
  // missing-pong failure. It gives the share up last.
  in->release_sender();
}

// Runs `op` with a time limit that cuts the socket when it runs out.
template <class T>
awaitable<std::pair<T, bool>> within(Socket& socket, std::chrono::milliseconds limit, awaitable<T> op) {
  // `op` is not cancelled directly. Cutting the socket makes its pending read fail, so it returns
  // by itself, and the flag tells callers that the error came from the limit. They must test the
  // flag before the result.
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  auto expired = std::make_shared<bool>(false);
  timer->async_wait([timer, expired, &socket](beast::error_code ec) {
    // A cancelled timer also calls this handler, but with an error, and must then leave the socket
    // alone.
    if (!ec) {
      *expired = true;
      socket.cut();
    }
  });
  T result = co_await std::move(op);
  timer->cancel();
  co_return std::pair<T, bool>{std::move(result), *expired};
}

// Used before the reader task exists or in its place, never beside it, as a stream allows one read
// at a time. Skipped "pong" frames do not restart the caller's limit, which spans the whole call.
awaitable<expected<json::Value, NetError>> read_json_frame(Socket& socket) {
  for (;;) {
    Frame f = co_await socket.read();
    if (f.ec == websocket::error::closed) {
      std::optional<std::uint16_t> code;
      if (f.close.code != websocket::close_code::none) code = static_cast<std::uint16_t>(f.close.code);
      co_return unexpected(closed_error(
          code, code ? std::string_view(f.close.reason.data(), f.close.reason.size()) : std::string_view()));
    }
    if (stream_ended(f.ec)) co_return unexpected(NetError::message("the connection ended"));
    if (f.ec) co_return unexpected(NetError::connection_failed("the socket failed: " + f.ec.message()));
    if (f.binary) co_return unexpected(NetError::unexpected("a binary frame"));
    if (f.text == "pong") continue;
    auto value = json::parse(f.text);
    if (!value) co_return unexpected(NetError::unexpected("a frame that is not JSON: " + value.error()));
    co_return std::move(*value);
  }
}

// A frame that is no object, lacks "t" or has a "t" that is not a string simply does not match;
// none of these is an error here.
bool is_kind(const json::Value& frame, std::string_view kind) {
  const json::Value* t = frame.if_object() ? frame.find("t") : nullptr;
  return t != nullptr && t->if_string() != nullptr && *t->if_string() == kind;
}

struct Target {
  bool tls = false;
  std::string host;  // for resolving, SNI and the certificate check
  std::string port;
  std::string host_header;
  std::string path;  // path and query as written
};

expected<Target, std::string> read_target(std::string_view address) {
  NV_TRY(AddressParts parts, split_address(address));
  Target t;
  if (parts.scheme == "wss") {
    t.tls = true;
  } else if (parts.scheme != "ws") {
    return unexpected(std::string("the scheme is not ws or wss"));
  }
  t.host = std::move(parts.host);
  // Without a port in the address, wss gives "443" and ws gives "80". `tls` must therefore be
  // settled first.
  t.port = !parts.port.empty() ? std::move(parts.port) : std::string(t.tls ? "443" : "80");
  t.host_header = std::move(parts.host_and_port);
  t.path = std::move(parts.target);
  return t;
}

}  // namespace

struct Connection::Impl {
  // Declared before the I/O context so that it outlives the handlers that
  // the context destroys last.
  ssl::context tls{ssl::context::tls_client};
  asio::io_context ioc{1};
  // Keeps ioc.run() from returning while no coroutine is pending, such as between the challenge
  // and the hello.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::shared_ptr<Socket> socket;
  ConnectionLimits limits;
  std::string server;
  ConnectionLinks links;
  bool started = false;

  Impl() {
    // Started in the constructor body, after all members exist, including those declared further
    // down.
    thread = std::thread([this] { ioc.run(); });
  }
  ~Impl() {
    // The client shares this channel and may keep it longer than the connection. Its waker posts
    // to the I/O context, so it is removed before that context goes away.
    if (links.outgoing) links.outgoing->set_waker(nullptr);
    ioc.stop();
    // The join comes before the members are destroyed, so no handler is still running on them.
    if (thread.joinable()) thread.join();
  }

  // Runs a coroutine on the I/O thread and waits for its result.
  template <class T>
  T run(awaitable<T> op) {
    // Blocks until the coroutine ends. On the I/O thread this would deadlock, since that thread is
    // the one that has to run it.
    return asio::co_spawn(ioc, std::move(op), asio::use_future).get();
  }
  // The same, given up when the program quits: the step still runs on the
  // I/O thread until the connection is dropped.
  template <class V>
  expected<V, NetError> run(awaitable<expected<V, NetError>> op) {
    // Overload resolution prefers this version for results that carry a NetError. send() and
    // close_socket() return other types, so their waits do not ask `quitting`.
    auto result = asio::co_spawn(ioc, std::move(op), asio::use_future);
    if (!extras.quitting) return result.get();
    // Leaving early drops the future without waiting, because it belongs to a promise and not to
    // std::async. The coroutine goes on using this Impl.
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (extras.quitting()) return unexpected(NetError::connection_failed(std::string(kQuittingText)));
    return result.get();
  }

  NetError failed(const std::string& why) const {
    return NetError::connection_failed(fmt::format("the connection to {} failed: {}", server, why));
  }

  UpgradeExtras extras;

  template <class Ws>
  awaitable<expected<void, NetError>> upgrade(Ws& ws, const Target& target) {
    ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      req.set("nolvane-protocol", std::to_string(kProtocolVersion));
      if (extras.authorization) req.set(beast::http::field::authorization, *extras.authorization);
    }));
    // Limits the handshake only. There is no idle timeout and no automatic ping, so a silent peer
    // is noticed through the writer's own "ping" texts.
    ws.set_option(websocket::stream_base::timeout{limits.open, websocket::stream_base::none(), false});
    // A larger message makes the read fail, and the reading code then reports a failed socket.
    ws.read_message_max(limits.max_frame);
    // Requests of more than one segment would otherwise wait on delayed acknowledgements.
    boost::system::error_code nodelay_failed;  // a socket without it still works
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nodelay_failed);
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, target.host_header, target.path, kAsTuple);
    // The server answered with HTTP but did not switch protocols; `res` then holds the status and
    // body used for the error.
    if (ec == websocket::error::upgrade_declined) {
      const unsigned status = res.result_int();
      const std::string reason = error_reason_from_body(utf8_lossy(res.body()));
      // Comes before `refused_as`, so a 426 always asks for an update and the callback does not
      // see it.
      if (status == 426) co_return unexpected(NetError::message("update nolvane: " + reason));
      if (extras.refused_as) {
        if (std::optional<NetError> as = extras.refused_as(status, reason))
          co_return unexpected(std::move(*as));
      }
      co_return unexpected(NetError::message(
          fmt::format("the server refused the {} ({}): {}", extras.refused_subject, status, reason)));
    }
    if (ec) co_return unexpected(failed(ec.message()));
    co_return expected<void, NetError>();
  }

  awaitable<expected<void, NetError>> open(Target target) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    // Resolving has no time limit of its own.
    asio::steady_timer resolve_limit(executor, limits.open);
    resolve_limit.async_wait([&resolver](beast::error_code ec) {
      if (!ec) resolver.cancel();
    });
    auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kAsTuple);
    resolve_limit.cancel();
    if (rec) co_return unexpected(failed(rec.message()));

    if (!target.tls) {
      auto s = std::make_shared<WsSocket<PlainWs>>(executor);
      auto& tcp_stream = beast::get_lowest_layer(s->ws);
      tcp_stream.expires_after(limits.open);
      auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kAsTuple);
      (void)ep;
      if (cec) co_return unexpected(failed(cec.message()));
      // From here the WebSocket stream applies its own handshake limit. The TCP deadline has to
      // go, or it would later break a healthy connection.
      tcp_stream.expires_never();
      auto upgraded = co_await upgrade(s->ws, target);
      if (!upgraded) co_return upgraded;
      // Stored only after a successful upgrade; on every earlier return the member stays null.
      socket = s;
      co_return expected<void, NetError>();
    }

    auto s = std::make_shared<WsSocket<TlsWs>>(executor, tls);
    auto& tcp_stream = beast::get_lowest_layer(s->ws);
    // One deadline covers both the connect and the TLS handshake: if connecting takes 20 s of a 30
    // s limit, 10 s remain for TLS. The upgrade gets a fresh limit.
    tcp_stream.expires_after(limits.open);
    auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kAsTuple);
    (void)ep;
    if (cec) co_return unexpected(failed(cec.message()));
    auto& tls_stream = s->ws.next_layer();
    // The name goes out in the first handshake message, so it must be set before async_handshake.
    // A server with several names picks its certificate by it.
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str())) {
      co_return unexpected(failed("the server name could not be set for TLS"));
    }
    tls_stream.set_verify_mode(ssl::verify_peer);
    // verify_peer checks the chain of trust; this adds that the certificate was issued for the
    // host being reached. Both must be set before the handshake.
    tls_stream.set_verify_callback(ssl::host_name_verification(target.host));
    auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kAsTuple);
    if (hec) co_return unexpected(failed(hec.message()));
    tcp_stream.expires_never();
    auto upgraded = co_await upgrade(s->ws, target);
    if (!upgraded) co_return upgraded;
    socket = s;
    co_return expected<void, NetError>();
  }

  awaitable<expected<json::Value, NetError>> frame(std::chrono::milliseconds limit,
                                                   std::string timeout_text) {
    auto [frame, expired] = co_await within(*socket, limit, read_json_frame(*socket));
    // Tested before the frame, which after a cut holds only the socket error caused by the limit
    // itself.
    if (expired) co_return unexpected(NetError::timeout(std::move(timeout_text)));
    co_return std::move(frame);
  }

  awaitable<expected<void, std::string>> send(std::string text) {
    if (auto ec = co_await socket->write(std::move(text))) co_return unexpected(ec.message());
    co_return expected<void, std::string>();
  }

  awaitable<bool> close_socket() {
    co_await socket->close();
    co_return true;
  }

  awaitable<expected<Bytes, NetError>> challenge() {
    auto [frame, expired] = co_await within(*socket, limits.challenge, read_json_frame(*socket));
    if (expired) co_return unexpected(NetError::timeout("the server did not send a challenge within 10 s"));
    if (!frame) co_return unexpected(std::move(frame).error());
    if (!is_kind(*frame, "challenge")) {
      co_return unexpected(
          NetError::unexpected("the server did not send a challenge first: " + json::write(*frame)));
    }
    const json::Value* nonce = frame->find("nonce");
    // A nonce that is absent and one that is not a string are treated alike: both go on as
    // nullopt.
    auto text = msg_no_nonce(nonce && nonce->if_string() ? std::optional(*nonce->if_string()) : std::nullopt);
    if (!text) co_return unexpected(std::move(text).error());
    co_return msg_nonce_not_hex(hex_decode(*text));
  }

  awaitable<expected<void, NetError>> hello(std::string text) {
    if (auto ec = co_await socket->write(std::move(text))) {
      co_return unexpected(NetError::connection_failed("sending hello failed: " + ec.message()));
    }
    auto wait = [](Socket& s) -> awaitable<expected<void, NetError>> {
      // One limit spans the whole loop. With 10 s, other frames at 4 s and 8 s do not extend it,
      // and a "ready" at 11 s is too late.
      for (;;) {
        auto frame = co_await read_json_frame(s);
        if (!frame) co_return unexpected(std::move(frame).error());
        if (is_kind(*frame, "ready")) co_return expected<void, NetError>();
      }
    };
    auto [ready, expired] = co_await within(*socket, limits.ready, wait(*socket));
    if (expired) co_return unexpected(NetError::timeout("the server did not answer ready within 10 s"));
    co_return ready;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

expected<std::unique_ptr<Connection>, NetError> Connection::open(std::string_view server,
                                                                 std::string_view socket_address,
                                                                 const ConnectionLimits& limits,
                                                                 const UpgradeExtras& extras) {
  auto target = read_target(socket_address);
  if (!target) {
    return unexpected(NetError::connection_failed(
        fmt::format("{} is not a WebSocket address: {}", socket_address, target.error())));
  }
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->server = std::string(server);
  // Has to be in place before run(), which reads `quitting`, and before the upgrade, which reads
  // the header and the refusal settings.
  impl->extras = extras;
  if (target->tls) {
    // Loading the system's roots is slow; plain loopback connections skip it.
    impl->tls.set_default_verify_paths();
    // The context is set up before the opening coroutine builds its TLS stream from it.
    impl->tls.set_verify_mode(ssl::verify_peer);
  }
  // On failure this returns at once, and destroying `impl` stops and joins the I/O thread.
  NV_TRY_VOID(impl->run(impl->open(std::move(*target))));
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

expected<Bytes, NetError> Connection::read_challenge() { return impl_->run(impl_->challenge()); }

expected<void, NetError> Connection::send_hello_and_wait_ready(std::string_view identity,
                                                               BytesView signature) {
  return impl_->run(impl_->hello(hello_text(identity, signature)));
}

expected<json::Value, NetError> Connection::read_frame(std::chrono::milliseconds limit,
                                                       std::string_view timeout_text) {
  return impl_->run(impl_->frame(limit, std::string(timeout_text)));
}

expected<void, std::string> Connection::send_text(std::string text) {
  return impl_->run(impl_->send(std::move(text)));
}

void Connection::close() { (void)impl_->run(impl_->close_socket()); }

ConnectionLinks Connection::start() {
  Impl& impl = *impl_;
  // A second call gets the same channels back; a second pair of tasks would put two reads on one
  // stream.
  if (impl.started) return impl.links;
  impl.started = true;
  impl.links.outgoing = std::make_shared<OutgoingChannel>();
  // The 2 stands for the reader and the writer, which each release one sender share as they end.
  impl.links.incoming = std::make_shared<IncomingChannel>(2);
  impl.links.dead = std::make_shared<std::atomic<bool>>(false);
  auto pong = std::make_shared<PongCell>();
  // The tasks get shared pointers and a copy of the limits, so they hold no reference to the
  // Connection itself.
  asio::co_spawn(impl.ioc, reader_task(impl.socket, impl.links.incoming, pong), asio::detached);
  asio::co_spawn(
      impl.ioc,
      writer_task(impl.socket, impl.links.outgoing, pong, impl.links.dead, impl.links.incoming, impl.limits),
      asio::detached);
  return impl.links;
}

}  // namespace nolvane::core::net
