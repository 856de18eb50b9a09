#include "relay/connection.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/random.h"
#include "relay/any_stream.h"
#include "relay/files.h"
#include "relay/frame_queue.h"
#include "relay/group_commit.h"
#include "relay/hello.h"
#include "relay/http_routes.h"
#include "relay/ids.h"
#include "relay/live_connections.h"
#include "relay/pairing.h"
#include "relay/requests.h"

namespace nolvane::relay {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using std::chrono::milliseconds;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kNonceBytes = 32;
// The close of a connection that sent nothing for the idle window; the text
// is the one clients show, whatever window a test relay sets.
constexpr std::uint16_t kIdleCode = 4408;
constexpr std::string_view kIdleReason = "nothing was received for 90 s";
constexpr std::string_view kCouldNotComplete = "the relay could not complete the request";
// Read room a WebSocket keeps between frames.
constexpr std::size_t kKeptReadBytes = 16 * 1024;

// Ends a task of a connection that threw: the failure is logged, the
// connection goes, the relay stays.
void log_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    spdlog::error("a connection ended on a failure: {}", e.what());
  }
}

// The close a live connection sends once its queue is written.
CloseReason closing(std::uint16_t code, std::string_view reason) {
  return CloseReason{code, std::string(reason)};
}

websocket::close_reason close_with(std::uint16_t code, std::string_view reason) {
  websocket::close_reason r;
  r.code = code;
  r.reason = std::string(reason);
  return r;
}

// One WebSocket connection past its upgrade. Writes after the hello go
// through the queue so that only the writer task writes.
struct LiveBase : FrameQueue {
  explicit LiveBase(const net::any_io_executor& executor) : signal(executor), drained(executor) {}

  net::steady_timer signal;
  // Woken as the queue empties, for the catch-up that waits to add more.
  net::steady_timer drained;

  void wake() override {
    signal.cancel();
    drained.cancel();
  }
};

struct WsState : LiveBase {
  explicit WsState(AnyStream&& stream) : LiveBase(stream.get_executor()), ws(std::move(stream)) {}
  websocket::stream<AnyStream> ws;
};

void close_stream(AnyStream& stream) { stream.shutdown(); }

}  // namespace

struct ConnectionHub::Impl : GroupCommit, LiveConnections {
  std::optional<net::ssl::context> tls;
  // Connects per identity count only hellos that passed; upgrades that never
  // pass one count per client address instead.
  Windows connects;
  Windows failed_connects;

  void attach(Relay& r, const net::any_io_executor& e) {
    GroupCommit::attach(r, [e](std::function<void()> task) { net::post(e, std::move(task)); });
  }

  // Waits for the sync after the writes so far: true when they are on
  // disk, false when the batch failed.
  awaitable<bool> synced() {
    const std::uint64_t gen = covering();
    if (gen == 0) co_return true;
    struct Woken {
      explicit Woken(const net::any_io_executor& executor) : timer(executor) {}
      net::steady_timer timer;
      std::optional<bool> synced;
    };
    auto woken = std::make_shared<Woken>(co_await net::this_coro::executor);
    when_synced(gen, [woken](bool ok) {
      woken->synced = ok;
      woken->timer.cancel();
    });
    while (!woken->synced) {
      woken->timer.expires_at(net::steady_timer::time_point::max());
      co_await woken->timer.async_wait(kTuple);
    }
    co_return *woken->synced;
  }

  void fail_frames(std::uint64_t gen, bool out_of_space) override { fail_all(gen, out_of_space); }
};

ConnectionHub::ConnectionHub() : impl_(std::make_unique<Impl>()) {}
ConnectionHub::~ConnectionHub() = default;

void ConnectionHub::send(const std::string& identity, const std::string& text, const void* except) {
  impl_->LiveConnections::send(identity, {}, text, except);
}

void ConnectionHub::send_replacing(const std::string& identity, const std::string& key,
                                   const std::string& text, const void* except) {
  impl_->LiveConnections::send(identity, key, text, except);
}

void ConnectionHub::send_to(const void* connection, const std::string& text) {
  impl_->LiveConnections::send_to(connection, text);
}

void ConnectionHub::close_identity(const std::string& identity, const std::string& reason) {
  impl_->LiveConnections::close_identity(identity, reason);
}

void ConnectionHub::use_tls(const std::string& cert_pem_path, const std::string& key_pem_path) {
  net::ssl::context context(net::ssl::context::tls_server);
  context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                      net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                      net::ssl::context::no_tlsv1_1);
  context.use_certificate_chain_file(cert_pem_path);
  context.use_private_key_file(key_pem_path, net::ssl::context::pem);
  impl_->tls.emplace(std::move(context));
}

bool ConnectionHub::is_live(const std::string& identity) const {
  return impl_->LiveConnections::is_live(identity);
}

void ConnectionHub::close_all() { impl_->LiveConnections::close_all(); }

namespace {

awaitable<void> writer(std::shared_ptr<WsState> s) {
  // Frames ready together leave in one write of the socket, up to this much.
  constexpr std::size_t kGatherBytes = 256 * 1024;
  for (;;) {
    while (!s->ended && s->front_ready()) {
      s->ws.next_layer().cork();
      for (std::size_t gathered = 0; !s->ended && gathered < kGatherBytes && s->front_ready();) {
        auto text = s->pop();
        s->drained.cancel();
        gathered += text->size();
        // Most frames are short: framed here, without an operation and a
        // turn of the loop each. Once a close is under way Beast's write
        // refuses, so that nothing follows the close frame.
        auto& stream = s->ws.next_layer();
        if (stream.gathering() && s->ws.is_open() && text->size() <= kWholeFrameBytes) {
          if (stream.put_text_frame(*text)) continue;
          s->ended = true;
          co_return;
        }
        s->ws.text(true);
        auto [ec, n] = co_await s->ws.async_write(net::buffer(*text), kTuple);
        if (ec) {
          s->ended = true;
          co_return;
        }
      }
      s->ws.next_layer().uncork();
      // Usually written at once; else the next burst waits for the socket.
      if (s->ws.next_layer().written()) {
        if (!s->ws.next_layer().write_failed()) continue;
        s->ended = true;
        co_return;
      }
      if (auto [ec] = co_await s->ws.next_layer().async_flushed(kTuple); ec) {
        s->ended = true;
        co_return;
      }
    }
    s->drained.cancel();
    if (s->ended) co_return;
    // The next frame waits for a sync; the sync's end wakes the writer.
    if (!s->queue.empty()) {
      s->gate->blocked(s);
    } else if (s->close) {
      spdlog::info("closing {} with {}: {}", s->identity, s->close->code, s->close->reason);
      co_await s->ws.async_close(close_with(s->close->code, s->close->reason), kTuple);
      co_return;
    }
    s->signal.expires_at(net::steady_timer::time_point::max());
    co_await s->signal.async_wait(kTuple);
  }
}

http::response<http::string_body> json_response(unsigned version, int status, std::string body) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string error_body(std::string_view text) { return json::write(json::Object{{"error", text}}); }

awaitable<void> refuse_upgrade(AnyStream& stream, unsigned version, int status, std::string_view why) {
  spdlog::info("refused a request: {} {}", status, why);
  auto res = json_response(version, status, error_body(why));
  res.keep_alive(false);
  co_await http::async_write(stream, res, kTuple);
  close_stream(stream);
}

// Closes the connection with 4408 once nothing was received for `idle`; a
// close frame, unlike a dropped socket, tells the client why.
awaitable<void> idle_watch(std::shared_ptr<LiveBase> s, milliseconds idle) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    if (s->ended || s->close) co_return;
    auto due = s->last_received + idle;
    if (std::chrono::steady_clock::now() >= due) {
      s->close = closing(kIdleCode, kIdleReason);
      s->wake();
      co_return;
    }
    timer.expires_at(due);
    co_await timer.async_wait(kTuple);
  }
}

// Where each catch-up part stood at the connect.
using CatchUpMarks = std::array<std::int64_t, std::size(kCatchUpOrder)>;

CatchUpMarks catch_up_marks(Relay& relay, const Sender& sender) {
  CatchUpMarks marks{};
  for (std::size_t i = 0; i < marks.size(); ++i) marks[i] = catch_up_mark(relay, sender, kCatchUpOrder[i]);
  return marks;
}

// The catch-up after ready, part by part, each up to where it stood at the
// connect and in batches, each batch when the queue has drained below one:
// what a device missed may be far more than its queue holds. Anything stored
// later arrives as live notices.
awaitable<void> catch_up(Relay& relay, std::shared_ptr<LiveBase> s, Sender sender, CatchUpMarks marks) {
  const std::size_t batch_bytes =
      std::min(relay.settings().catch_up_batch_bytes, relay.settings().max_queued_bytes / 4);
  try {
    for (std::size_t part = 0; part < marks.size(); ++part) {
      std::int64_t after = 0;
      while (after < marks[part]) {
        if (s->ended || s->close) co_return;
        if (s->queued_bytes > batch_bytes) {
          s->drained.expires_at(net::steady_timer::time_point::max());
          co_await s->drained.async_wait(kTuple);
          continue;
        }
        CatchUpBatch batch =
            catch_up_batch(relay, sender, kCatchUpOrder[part], after, marks[part], batch_bytes);
        if (batch.frames.empty()) break;
        after = batch.last;
        for (auto& frame : batch.frames) {
          if (!s->push(std::move(frame))) co_return;
        }
      }
    }
  } catch (const StorageFailure& e) {
    spdlog::error("closing {} with {}: catching it up: {}", sender.identity, kStorageFailedCode, e.what());
    if (!s->close) s->close = closing(kStorageFailedCode, kStorageFailed);
    s->wake();
  }
}

// N's side of a pairing as the attempts see it.
class PairSocketOf : public PairSocket {
 public:
  explicit PairSocketOf(std::weak_ptr<LiveBase> s) : s_(std::move(s)) {}
  bool deliver(const std::string& text) override {
    auto s = s_.lock();
    return s && s->push(text);
  }
  void end(const std::string& reason) override {
    auto s = s_.lock();
    if (!s || s->close || s->ended) return;
    s->close = closing(websocket::close_code::normal, reason);
    s->wake();
  }

 private:
  std::weak_ptr<LiveBase> s_;
};

// {"t":"msg","bytes":"<base64>"}: the bytes text, or nothing.
std::optional<std::string> read_pair_msg(std::string_view text) {
  auto v = json::parse(text, json::DuplicateKeys::refuse);
  if (!v || !v->if_object() || !within_depth(*v, 4)) return std::nullopt;
  const auto* t = v->find("t");
  const auto* bytes = v->find("bytes");
  if (!t || !t->if_string() || *t->if_string() != "msg" || !bytes || !bytes->if_string()) return std::nullopt;
  if (!base64_decode(*bytes->if_string())) return std::nullopt;
  return *bytes->if_string();
}

// The new computer's pairing socket: joined to the newest open attempt of
// its person, frames passed to and from the computer in use. It has no idle
// close and needs no keep-alive: the attempt's own expiry bounds it.
awaitable<void> pair_session(Relay& relay, AnyStream stream, http::request<http::string_body> req) {
  const auto& settings = relay.settings();
  HttpRequest call;
  call.method = std::string(req.method_string());
  call.target = std::string(req.target());
  if (auto it = req.find("nolvane-protocol"); it != req.end()) call.protocol = std::string(it->value());
  if (auto it = req.find(http::field::authorization); it != req.end())
    call.authorization = std::string(it->value());
  PairUpgrade upgrade;
  try {
    upgrade = check_pair_upgrade(relay, call);
  } catch (const std::exception& e) {
    spdlog::error("a pairing upgrade failed: {}", e.what());
    upgrade.status = 500;
    upgrade.error = kCouldNotComplete;
  }
  if (upgrade.status != 0) {
    co_await refuse_upgrade(stream, req.version(), upgrade.status, upgrade.error);
    co_return;
  }
  beast::get_lowest_layer(stream).expires_never();
  auto s = std::make_shared<WsState>(std::move(stream));
  s->identity = "a pairing of " + upgrade.person;
  s->max_queued_bytes = settings.max_queued_bytes;
  auto joined = relay.pairings().join(upgrade.person, upgrade.pairing, std::make_shared<PairSocketOf>(s));
  if (!joined) {
    co_await refuse_upgrade(s->ws.next_layer(), req.version(), joined.error().status, joined.error().error);
    co_return;
  }
  const std::string attempt = *joined;
  s->ws.read_message_max(settings.max_pair_frame_bytes);
  s->ws.set_option(
      websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
  auto [accept_ec] = co_await s->ws.async_accept(req, kTuple);
  if (accept_ec) {
    relay.pairings().new_left(attempt);
    co_return;
  }
  s->push(R"({"t":"opened"})");
  net::co_spawn(s->ws.get_executor(), writer(s), net::detached);
  relay.pairings().opened(attempt);

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await s->ws.async_read(buffer, kTuple);
    if (ec) break;
    if (s->close) continue;
    if (!s->ws.got_text()) {
      s->close = closing(websocket::close_code::unknown_data, "only text frames");
      s->wake();
      continue;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    if (text == "ping") {
      // A socket closed for not reading ends the attempt now, not when N goes.
      if (!s->push("pong")) relay.pairings().new_left(attempt);
      continue;
    }
    // Anything but a msg frame carries nothing for the other side.
    if (auto bytes = read_pair_msg(text)) relay.pairings().from_new(attempt, *bytes);
  }
  s->ended = true;
  s->wake();
  relay.pairings().new_left(attempt);
}

// Counts an upgrade of `address` that never passed its hello, when dropped
// before `passed` was set.
struct FailedConnect {
  Relay& relay;
  ConnectionHub& hub;
  std::string address;
  bool passed = false;
  ~FailedConnect() {
    if (!passed) hub.impl().failed_connects.add(address, relay.now(), relay.settings().rate_window_ms);
  }
};

// The requests of a connection past its hello, until it ends.
awaitable<void> serve_live(Relay& relay, ConnectionHub& hub, std::shared_ptr<WsState> s, Sender sender) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    // The room of a long frame is not kept for the ones after.
    if (buffer.capacity() > kKeptReadBytes) buffer.shrink_to_fit();
    auto [ec, n] = co_await s->ws.async_read(buffer, kTuple);
    if (ec) break;
    s->last_received = std::chrono::steady_clock::now();
    if (!s->ws.got_text()) {
      if (!s->close) s->close = closing(websocket::close_code::unknown_data, "only text frames");
      s->wake();
      continue;
    }
    // A connection being closed (its identity retired) acts no more.
    if (s->close) continue;
    std::string text = beast::buffers_to_string(buffer.data());
    if (text == "ping") {
      s->push("pong", {}, OnFail::keep);
      continue;
    }
    std::string answer;
    std::string if_out_of_space;
    try {
      relay.open_batch();
      answer = handle_frame(relay, sender, text, &if_out_of_space);
      // A batch that wrote nothing has nothing to wait for.
      if (!relay.unsynced()) relay.commit_batch();
    } catch (const StorageFailure& e) {
      if (e.out_of_space() && !if_out_of_space.empty()) {
        spdlog::error("refusing a request of {}: {}", sender.identity, e.what());
        s->push(std::move(if_out_of_space), {}, OnFail::keep);
        hub.impl().settle();
        continue;
      }
      spdlog::error("closing {} with {}: a request: {}", sender.identity, kStorageFailedCode, e.what());
      s->close = closing(kStorageFailedCode, kStorageFailed);
      s->wake();
      // The sync tells the others in the batch whether their writes stayed.
      hub.impl().post_flush();
      continue;
    }
    // An answer leaves once what it confirms, and what it shows of others'
    // writes, is committed and on disk: its queue holds it until then.
    if (!answer.empty()) {
      const OnFail on_fail = if_out_of_space.empty() ? OnFail::close : OnFail::replace;
      s->push(std::move(answer), {}, on_fail, std::move(if_out_of_space));
    }
  }
  s->ended = true;
  s->wake();
  hub.impl().remove(s);
  relay.pairings().connection_gone(s.get());
}

awaitable<void> websocket_session(Relay& relay, ConnectionHub& hub, AnyStream stream,
                                  http::request<http::string_body> req, std::string peer) {
  const auto& settings = relay.settings();
  if (path_of(req.target()) == "/pair") {
    co_await pair_session(relay, std::move(stream), std::move(req));
    co_return;
  }
  if (path_of(req.target()) != "/connect") {
    co_await refuse_upgrade(stream, req.version(), 404, "not found");
    co_return;
  }
  auto protocol = req.find("nolvane-protocol");
  if (protocol == req.end()) {
    co_await refuse_upgrade(stream, req.version(), 426, "the nolvane-protocol header is missing");
    co_return;
  }
  if (protocol->value() != "1") {
    co_await refuse_upgrade(stream, req.version(), 426, "this relay speaks protocol 1");
    co_return;
  }
  std::string identity = query_value(req.target(), "identity");
  auto form = read_identity(identity);
  if (!form) {
    co_await refuse_upgrade(stream, req.version(), 400, "the connect address names no identity");
    co_return;
  }
  // An identity's allowance counts only connections that proved it, so
  // upgrades naming a victim without a hello cannot lock the victim out.
  const std::int64_t now = relay.now();
  if (hub.impl().connects.full("connect:" + identity, settings.connects_per_window, settings.rate_window_ms,
                               now) ||
      hub.impl().failed_connects.full(peer, settings.failed_connects_per_address, settings.rate_window_ms,
                                      now)) {
    co_await refuse_upgrade(stream, req.version(), 429, "slow down; try again in a moment");
    co_return;
  }
  FailedConnect attempt{relay, hub, peer};

  beast::get_lowest_layer(stream).expires_never();
  auto s = std::make_shared<WsState>(std::move(stream));
  s->max_queued_bytes = settings.max_queued_bytes;
  s->ws.read_message_max(settings.max_frame_bytes);
  websocket::stream_base::timeout timeouts{std::chrono::seconds(10), websocket::stream_base::none(), false};
  s->ws.set_option(timeouts);
  auto [accept_ec] = co_await s->ws.async_accept(req, kTuple);
  if (accept_ec) co_return;
  s->ws.next_layer().gather();
  // The upgrade's headers are not kept for the life of the connection.
  req = {};

  Bytes nonce = crypto::random_bytes_or_throw(kNonceBytes, "the relay's random source failed");
  std::string challenge = json::write(json::Object{{"t", "challenge"}, {"nonce", hex_encode(nonce)}});
  s->ws.text(true);
  if (auto [ec, n] = co_await s->ws.async_write(net::buffer(challenge), kTuple); ec) co_return;

  // No hello in time closes with 4408; the timer's handler only runs on this
  // thread, before or instead of the hello.
  auto hello_seen = std::make_shared<bool>(false);
  net::steady_timer hello_timer(s->ws.get_executor(), milliseconds(settings.hello_timeout_ms));
  hello_timer.async_wait([s, hello_seen](boost::system::error_code ec) {
    if (ec || *hello_seen) return;
    spdlog::info("closing a connection with 4408: no hello in time");
    s->ws.async_close(close_with(4408, "no hello in time"), [s](boost::system::error_code) {});
  });

  beast::flat_buffer buffer;
  std::optional<Proof> proof;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await s->ws.async_read(buffer, kTuple);
    if (ec) co_return;
    std::string text = beast::buffers_to_string(buffer.data());
    if (s->ws.got_text() && text == "ping") {
      s->ws.text(true);
      if (auto [wec, wn] = co_await s->ws.async_write(net::buffer(std::string("pong")), kTuple); wec)
        co_return;
      continue;
    }
    *hello_seen = true;
    hello_timer.cancel();
    if (s->ws.got_text()) proof = read_hello(text);
    break;
  }
  if (!proof) {
    spdlog::info("closing {} with 4400: a malformed hello", identity);
    co_await s->ws.async_close(close_with(4400, "a malformed hello"), kTuple);
    co_return;
  }
  Sender sender;
  sender.identity = identity;
  sender.person = form->person;
  sender.agent = form->is_agent();
  sender.agent_id = form->agent;
  sender.device = form->device;
  sender.connection = s.get();
  std::optional<std::string> why;
  bool storage_failed = false;
  CatchUpMarks marks{};
  try {
    why = check_proof(relay, identity, *proof, nonce);
    if (!why) marks = catch_up_marks(relay, sender);
  } catch (const StorageFailure& e) {
    spdlog::error("closing {} with {}: checking its hello: {}", identity, kStorageFailedCode, e.what());
    storage_failed = true;
  }
  if (storage_failed) {
    co_await s->ws.async_close(close_with(kStorageFailedCode, kStorageFailed), kTuple);
    co_return;
  }
  if (why) {
    spdlog::info("closing {} with 4401: {}", identity, *why);
    co_await s->ws.async_close(close_with(4401, *why), kTuple);
    co_return;
  }
  attempt.passed = true;
  hub.impl().connects.add("connect:" + identity, relay.now(), settings.rate_window_ms);

  s->identity = identity;
  s->gate = &hub.impl();
  s->push(R"({"t":"ready"})");
  hub.impl().add(s);
  s->last_received = std::chrono::steady_clock::now();
  net::co_spawn(s->ws.get_executor(), writer(s), net::detached);
  net::co_spawn(s->ws.get_executor(), idle_watch(s, milliseconds(settings.idle_timeout_ms)), net::detached);
  net::co_spawn(s->ws.get_executor(), catch_up(relay, s, sender, marks), net::detached);

  // The requests are served by a task of their own, so that what the
  // upgrade and the hello needed is not kept for the life of the connection.
  auto executor = s->ws.get_executor();
  net::co_spawn(executor, serve_live(relay, hub, std::move(s), std::move(sender)), log_failure);
}

awaitable<void> write_answer(AnyStream& stream, unsigned version, bool keep_alive, HttpAnswer answer,
                             bool& written) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  res.set(http::field::content_type, answer.content_type);
  if (!answer.content_range.empty()) res.set(http::field::content_range, answer.content_range);
  res.keep_alive(keep_alive);
  res.body() = std::move(answer.body);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  written = !ec;
}

// A file or blob transfer: the body goes to disk or comes from it in pieces,
// each piece with its own time limit, so a large transfer is never held in
// memory and is not cut by the limit of ordinary calls. Gives whether the
// connection may serve another request.
awaitable<bool> serve_transfer(Relay& relay, ConnectionHub& hub, AnyStream& stream,
                               beast::flat_buffer& buffer, http::request_parser<http::empty_body>& head) {
  const auto& req = head.get();
  const auto timeout = milliseconds(relay.settings().http_timeout_ms);
  TransferHead call;
  call.method = std::string(req.method_string());
  call.target = std::string(req.target());
  if (auto it = req.find("nolvane-protocol"); it != req.end()) call.protocol = std::string(it->value());
  if (auto it = req.find(http::field::authorization); it != req.end())
    call.authorization = std::string(it->value());
  if (auto it = req.find(http::field::range); it != req.end()) call.range = std::string(it->value());
  if (auto length = head.content_length()) call.content_length = *length;
  auto expect = req.find(http::field::expect);
  const bool wants_continue = expect != req.end() && beast::iequals(expect->value(), "100-continue");
  const bool has_body = !head.is_done();
  const bool keep_alive = req.keep_alive();
  const unsigned version = req.version();
  bool written = false;
  std::array<std::uint8_t, 64 * 1024> piece;
  try {
    relay.commit_batch();
    if (call.method == "PUT") {
      auto started = start_upload(relay, call);
      if (auto* refused = std::get_if<HttpAnswer>(&started)) {
        // A small body is read and dropped, so that the client reads the
        // answer rather than a reset; after a large one the connection ends.
        bool go_on = !has_body;
        if (has_body && !wants_continue && call.content_length &&
            *call.content_length <= relay.settings().max_http_body) {
          http::request_parser<http::string_body> rest(std::move(head));
          rest.body_limit(relay.settings().max_http_body);
          beast::get_lowest_layer(stream).expires_after(timeout);
          auto [ec, n] = co_await http::async_read(stream, buffer, rest, kTuple);
          go_on = !ec;
        }
        go_on = go_on && keep_alive;
        co_await write_answer(stream, version, go_on, std::move(*refused), written);
        co_return written&& go_on;
      }
      Upload& upload = std::get<Upload>(started);
      if (wants_continue) {
        http::response<http::empty_body> proceed{http::status::continue_, version};
        beast::get_lowest_layer(stream).expires_after(timeout);
        if (auto [ec, n] = co_await http::async_write(stream, proceed, kTuple); ec) co_return false;
      }
      http::request_parser<http::buffer_body> body(std::move(head));
      body.body_limit(boost::none);
      while (!body.is_done()) {
        body.get().body().data = piece.data();
        body.get().body().size = piece.size();
        beast::get_lowest_layer(stream).expires_after(timeout);
        auto [ec, n] = co_await http::async_read_some(stream, buffer, body, kTuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return false;  // cut: dropping the upload removes its file
        std::size_t got = piece.size() - body.get().body().size;
        if (auto refused = upload.write(BytesView(piece.data(), got))) {
          co_await write_answer(stream, version, false, std::move(*refused), written);
          co_return false;
        }
      }
      // The completion takes the road of WebSocket answers: committed in the
      // batch, answered once the batch is on disk.
      HttpAnswer answer;
      bool unsynced = true;
      try {
        relay.open_batch();
        answer = upload.finish();
        unsynced = relay.unsynced();
        if (!unsynced) relay.commit_batch();
      } catch (const std::exception& e) {
        spdlog::error("PUT {} failed: {}", path_of(call.target), e.what());
        answer = error_answer(500, kCouldNotComplete);
      }
      if (unsynced && !co_await hub.impl().synced()) answer = error_answer(500, kCouldNotComplete);
      co_await write_answer(stream, version, keep_alive, std::move(answer), written);
      co_return written&& keep_alive;
    }
    auto started = start_download(relay, call);
    const bool go_on = keep_alive && !has_body;
    if (auto* refused = std::get_if<HttpAnswer>(&started)) {
      co_await write_answer(stream, version, go_on, std::move(*refused), written);
      co_return written&& go_on;
    }
    Download& download = std::get<Download>(started);
    http::response<http::empty_body> res{static_cast<http::status>(download.status()), version};
    res.set(http::field::content_type, "application/octet-stream");
    if (download.status() == 206) res.set(http::field::content_range, download.content_range());
    res.content_length(download.length());
    res.keep_alive(go_on);
    http::response_serializer<http::empty_body> serializer(res);
    beast::get_lowest_layer(stream).expires_after(timeout);
    if (auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple); ec) co_return false;
    for (;;) {
      auto got = download.read(piece);
      if (!got) co_return false;  // the answer cannot be finished; the client sees it cut
      if (*got == 0) break;
      beast::get_lowest_layer(stream).expires_after(timeout);
      auto [ec, n] = co_await net::async_write(stream, net::buffer(piece.data(), *got), kTuple);
      if (ec) co_return false;
    }
    co_return go_on;
  } catch (const std::exception& e) {
    spdlog::error("{} {} failed: {}", call.method, path_of(call.target), e.what());
  }
  co_await write_answer(stream, version, false, error_answer(500, kCouldNotComplete), written);
  co_return false;
}

awaitable<void> serve_http(Relay& relay, ConnectionHub& hub, AnyStream stream, std::string peer) {
  beast::flat_buffer buffer;
  for (;;) {
    // The head first: transfers stream their bodies, other calls are read whole.
    http::request_parser<http::empty_body> head;
    head.header_limit(16 * 1024);
    head.body_limit(boost::none);
    beast::get_lowest_layer(stream).expires_after(milliseconds(relay.settings().http_timeout_ms));
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, head, kTuple); ec) co_return;
    if (is_transfer(head.get().method_string(), head.get().target())) {
      if (!co_await serve_transfer(relay, hub, stream, buffer, head)) {
        close_stream(stream);
        co_return;
      }
      continue;
    }
    if (auto length = head.content_length(); length && *length > relay.settings().max_http_body) {
      co_await refuse_upgrade(stream, 11, 413, "the request body is too large");
      co_return;
    }
    http::request_parser<http::string_body> parser(std::move(head));
    parser.body_limit(relay.settings().max_http_body);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec == http::error::body_limit) {
      co_await refuse_upgrade(stream, 11, 413, "the request body is too large");
      co_return;
    }
    if (ec) co_return;
    auto req = parser.release();
    if (websocket::is_upgrade(req)) {
      // A WebSocket reads through buffers of its own: this one is not kept.
      buffer.consume(buffer.size());
      buffer.shrink_to_fit();
      co_await websocket_session(relay, hub, std::move(stream), std::move(req), peer);
      co_return;
    }
    HttpRequest call;
    call.method = std::string(req.method_string());
    call.target = std::string(req.target());
    if (auto it = req.find("nolvane-protocol"); it != req.end()) call.protocol = std::string(it->value());
    if (auto it = req.find(http::field::authorization); it != req.end())
      call.authorization = std::string(it->value());
    call.body = std::move(req.body());
    call.peer = peer;
    HttpAnswer answer;
    try {
      relay.commit_batch();
      answer = handle_http(relay, call);
      relay.sync_writes();
    } catch (const std::exception& e) {
      spdlog::error("{} {} failed: {}", call.method, path_of(call.target), e.what());
      answer = error_answer(500, kCouldNotComplete);
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    res.set(http::field::content_type, answer.content_type);
    if (!answer.location.empty()) res.set(http::field::location, answer.location);
    if (!answer.content_security_policy.empty())
      res.set("Content-Security-Policy", answer.content_security_policy);
    // No answer is read as anything but its own type.
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(answer.body);
    res.prepare_payload();
    // A HEAD gets the GET's head, its length included, and no body.
    http::response_serializer<http::string_body> serializer(res);
    auto [wec, wn] = req.method() == http::verb::head
                         ? co_await http::async_write_header(stream, serializer, kTuple)
                         : co_await http::async_write(stream, serializer, kTuple);
    if (wec || !res.keep_alive()) {
      close_stream(stream);
      co_return;
    }
  }
}

awaitable<void> serve(Relay& relay, ConnectionHub& hub, tcp::socket socket) {
  std::string peer;
  {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (!ec) peer = endpoint.address().to_string();
  }
  if (!hub.impl().tls) {
    // Made apart, so that the moved-from streams go before the first wait.
    AnyStream plain{beast::tcp_stream(std::move(socket))};
    co_await serve_http(relay, hub, std::move(plain), std::move(peer));
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *hub.impl().tls);
  beast::get_lowest_layer(tls).expires_after(milliseconds(relay.settings().http_timeout_ms));
  auto [ec] = co_await tls.async_handshake(net::ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await serve_http(relay, hub, AnyStream(std::move(tls)), std::move(peer));
}

}  // namespace

void serve_connection(net::io_context& io, Relay& relay, ConnectionHub& hub, int socket_fd, bool ipv6) {
  hub.impl().attach(relay, io.get_executor());
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(ipv6 ? tcp::v6() : tcp::v4(), socket_fd, ec);
  if (ec) {
    ::close(socket_fd);
    return;
  }
  // Without it every answer of more than one segment waits for the peer's
  // delayed acknowledgement, some 40 ms.
  socket.set_option(tcp::no_delay(true), ec);
  net::co_spawn(io, serve(relay, hub, std::move(socket)), log_failure);
}

}  // namespace nolvane::relay
