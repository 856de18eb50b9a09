/*
 * Runs the desktop app in-process with recorded window parts and exposes it over loopback HTTP and
 * one WebSocket. start brings up the app first, then the listener, then a single network thread
 * that runs the coroutines. Each connection gets its own serve coroutine, which answers file and
 * control requests or hands an upgraded stream to bridge_session. Bridge commands go to
 * app::dispatch; their answers and the app's events both return through send_to_bridge, which
 * posts to the network thread. Bridge state needs no lock because that thread alone uses it until
 * it is joined. Shutdown stops the network before the app.
 */
#include "tests/host/test_host.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "app/answering/posting.h"
#include "app/shell/dispatch.h"
#include "app/shell/startup.h"
#include "app/shell/window_events.h"
#include "app/support/guards.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/json_script.h"
#include "core/agent/store_readers.h"
#include "core/login/fixtures/browser_stand_in.h"
#include "core/net/store_adapter.h"
#include "core/ops/answer_work.h"
#include "core/store/rooms.h"
#include "core/sync/sync_pass.h"
#include "crypto/random.h"
#include "platform/testing/recording.h"

namespace nolvane::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
// Completions hand back a tuple with the error code first instead of throwing, hence the auto [ec,
// n] bindings. A dropped connection is then an ordinary branch in each loop.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

namespace {

// 4 << 20 is 4,194,304 bytes, the largest message the bridge reads; the HTTP limit below is
// 1,048,576 bytes.
constexpr std::size_t kMaxFrame = 4u << 20;
constexpr std::size_t kMaxRequestBody = 1u << 20;

// The opener: records every address, and completes the relay's test sign-in
// page with the address set through /control/email.
class HostOpener final : public platform::Opener {
 public:
  expected<void, std::string> open_uri(std::string_view uri) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(uri);
    if (uri.find("/auth/provider/") == std::string_view::npos) return {};
    browsers_.push_back(std::make_unique<core::login::stand_in::BrowserStandIn>(email_));
    return browsers_.back()->open(std::string(uri));
  }

  void set_email(std::string email) {
    std::lock_guard lock(mutex_);
    email_ = std::move(email);
  }

  // Returns a copy taken under the lock, because the caller reads it while open_uri may be adding
  // to the list.
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::string email_ = "person@example.com";
  std::vector<std::string> opened_;
  std::vector<std::unique_ptr<core::login::stand_in::BrowserStandIn>> browsers_;
};

class BridgeSession;

// Events go to the one bridge connection, if any; none before it.
class BridgeSink final : public platform::EventSink {
 public:
  // Stores the reference only. Impl builds this sink while its own later members do not exist yet,
  // so nothing may be called on the host here.
  explicit BridgeSink(TestHost::Impl& host) : host_(host) {}
  void emit(std::string_view event, std::string_view payload_json) override;

 private:
  TestHost::Impl& host_;
};

}  // namespace

// Member order is teardown order reversed. The app is handed the recorders, the opener and the
// sink at start, so they are declared above it and outlive it.
struct TestHost::Impl {
  platform::testing::RecordingWindow window;
  platform::testing::RecordingTray tray;
  platform::testing::RecordingNotifier notifier;
  platform::testing::RecordingDialogs dialogs;
  HostOpener opener;
  BridgeSink events{*this};
  // Not owned; the table has to outlive the host.
  const FileTable* files = nullptr;
  std::string token;
  // Never set back to false, so a host accepts one bridge in its lifetime. After that connection
  // ends, a reloaded page cannot connect again and a new host is needed.
  bool token_used = false;  // network thread only

  net::io_context io;
  // After the context: the socket must go before the context's services.
  std::shared_ptr<BridgeSession> bridge;  // network thread only
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread thread;
  // Last: stopped before the network thread's objects go.
  std::unique_ptr<app::RunningApp> app;

  void send_to_bridge(std::string frame);
  awaitable<void> accept_loop();
  awaitable<void> serve(tcp::socket socket);
  awaitable<void> bridge_session(beast::tcp_stream stream, http::request<http::string_body> request);
  http::response<http::string_body> answer(const http::request<http::string_body>& request);
  http::response<http::string_body> control(const http::request<http::string_body>& request,
                                            std::string_view path);
};

namespace {

// Owns the socket and its outgoing queue. It is shared because the reading coroutine, Impl::bridge
// and a running write loop can each be the last to need it.
class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
 public:
  explicit BridgeSession(beast::tcp_stream stream) : ws(std::move(stream)) {}

  // Network thread only.
  void send(std::string frame) {
    // A WebSocket stream allows one write at a time, so frames queue and one loop drains them.
    // With two sends in a row, the first sets writing_ and starts the loop, the second only
    // queues, and the loop writes both in order.
    queue_.push_back(std::move(frame));
    if (writing_) return;
    writing_ = true;
    net::co_spawn(ws.get_executor(), write_loop(shared_from_this()), net::detached);
  }

  websocket::stream<beast::tcp_stream> ws;

 private:
  static awaitable<void> write_loop(std::shared_ptr<BridgeSession> self) {
    while (!self->queue_.empty()) {
      // The frame moves into the coroutine's own local, which keeps the bytes alive until
      // async_write completes. Popping first leaves only unsent frames in the queue.
      std::string frame = std::move(self->queue_.front());
      self->queue_.pop_front();
      auto [ec, n] = co_await self->ws.async_write(net::buffer(frame), kTuple);
      // After a failed write the rest cannot be delivered either; emptying the queue ends the
      // loop.
      if (ec) self->queue_.clear();
    }
    // Nothing suspends between finding the queue empty and this line, so on the one thread no send
    // can slip in between. A co_await added here could strand a frame with no loop to write it.
    self->writing_ = false;
  }

  std::deque<std::string> queue_;
  bool writing_ = false;
};

// The payload is spliced in as it stands and must already be valid JSON; only the event name is
// quoted. Event saved with payload {"n":1} becomes {"event":"saved","payload":{"n":1}}.
void BridgeSink::emit(std::string_view event, std::string_view payload_json) {
  spdlog::debug("emitted {}", event);
  std::string frame = "{\"event\":" + json::quote(event) + ",\"payload\":" + std::string(payload_json) + "}";
  host_.send_to_bridge(std::move(frame));
}

http::response<http::string_body> text_answer(unsigned version, http::status status, std::string body,
                                              std::string_view type = "application/json") {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  // Sets the length from the body, so it must follow the body. Callers may still add headers, but
  // changing the body afterwards would leave the length wrong.
  res.prepare_payload();
  return res;
}

http::response<http::string_body> error_answer(unsigned version, http::status status, std::string_view text) {
  return text_answer(version, status, json::write(json::Object{{"error", json::Value(text)}}));
}

// Cuts the query: /index.html?x=1 gives /index.html. Without a question mark find returns npos and
// substr keeps the whole target.
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

json::Value strings_of(const std::vector<std::string>& list) {
  json::Array out;
  for (const auto& s : list) out.emplace_back(s);
  return json::Value(std::move(out));
}

}  // namespace

void TestHost::Impl::send_to_bridge(std::string frame) {
  // Callable from any thread, since bridge is looked at only inside the posted handler. A frame
  // that arrives there with no bridge is dropped, not kept for a later one.
  net::post(io, [this, frame = std::move(frame)]() mutable {
    if (bridge) bridge->send(std::move(frame));
  });
}

awaitable<void> TestHost::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    // A closed acceptor ends the loop; other errors concern one connection attempt, and the loop
    // goes on to the next.
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    // The bridge writes small frames back to back (an event, then an answer):
    // without this the second waits for the page's delayed acknowledgement.
    boost::system::error_code nodelay_failed;  // a socket without it still works
    socket.set_option(tcp::no_delay(true), nodelay_failed);
    // Each connection runs as its own coroutine, so one waiting for input does not hold up
    // accepting. They still share a thread, so a handler that blocks stops them all.
    net::co_spawn(io, serve(std::move(socket)), net::detached);
  }
}

awaitable<void> TestHost::Impl::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests because a read may already have taken in the start of the next one. The
  // parser is made anew each time, as it handles a single message.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    // Renewed for every request, so a kept-alive connection that stays silent is dropped after 30
    // seconds.
    stream.expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    auto request = parser.release();
    if (websocket::is_upgrade(request)) {
      // The WebSocket layer brings its own timeouts, and the stream's deadline would otherwise cut
      // off a healthy bridge. The stream is moved away on the next line, so this coroutine must
      // end after it.
      stream.expires_never();
      co_await bridge_session(std::move(stream), std::move(request));
      co_return;
    }
    auto response = answer(request);
    response.keep_alive(request.keep_alive());
    auto [wec, wn] = co_await http::async_write(stream, response, kTuple);
    if (wec || !request.keep_alive()) co_return;
  }
}

awaitable<void> TestHost::Impl::bridge_session(beast::tcp_stream stream,
                                               http::request<http::string_body> request) {
  const std::string own_origin = "http://127.0.0.1:" + std::to_string(port);
  auto refuse = [&](http::status status, std::string_view why) {
    return error_answer(request.version(), status, why);
  };
  // These checks come before the WebSocket handshake, while a plain HTTP status can still be sent.
  std::optional<http::response<http::string_body>> refusal;
  if (path_of(request.target()) != "/bridge")
    refusal = refuse(http::status::not_found, "not found");
  else if (request[http::field::origin] != own_origin)
    refusal = refuse(http::status::forbidden, "only the page's own origin may use the bridge");
  else if (token_used || bridge)
    refusal = refuse(http::status::forbidden, "the bridge is already taken");
  if (refusal) {
    refusal->keep_alive(false);
    co_await http::async_write(stream, *refusal, kTuple);
    co_return;
  }

  auto session = std::make_shared<BridgeSession>(std::move(stream));
  session->ws.read_message_max(kMaxFrame);
  session->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // serve has already read the upgrade request, so the handshake is completed from it rather than
  // read from the socket.
  auto [aec] = co_await session->ws.async_accept(request, kTuple);
  if (aec) co_return;
  auto close = [&](websocket::close_code code, std::string_view why) -> awaitable<void> {
    websocket::close_reason reason(code);
    reason.reason = std::string(why);
    co_await session->ws.async_close(reason, kTuple);
  };

  // The first frame carries the one-time token.
  beast::flat_buffer buffer;
  {
    auto [ec, n] = co_await session->ws.async_read(buffer, kTuple);
    if (ec) co_return;
    auto first = json::parse(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    const json::Value* given = first ? first->find("token") : nullptr;
    // token_used and bridge are checked again because this coroutine was suspended since the first
    // check. Two connections can both get past that one before either sends its token; the first
    // valid token wins and the other is closed here.
    if (!given || !given->if_string() || *given->if_string() != token || token_used || bridge) {
      co_await close(websocket::close_code::policy_error, "refused");
      co_return;
    }
    // Claimed with no co_await after the check, so no other connection can run in between.
    token_used = true;
    bridge = session;
  }

  app::AppHandle& handle = *app->handle;
  for (;;) {
    auto [ec, n] = co_await session->ws.async_read(buffer, kTuple);
    if (ec) break;
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    auto frame = json::parse_script_text(text);
    const json::Value* id = frame ? frame->find("id") : nullptr;
    const json::Value* cmd = frame ? frame->find("cmd") : nullptr;
    // got_text refers to the message just read, so binary frames are rejected even if they hold
    // valid JSON. An id may be a number or a string; args may be missing and then count as an
    // empty object.
    if (!session->ws.got_text() || !frame || !frame->if_object() || !id ||
        !(id->is_number() || id->if_string()) || !cmd || !cmd->if_string()) {
      co_await close(websocket::close_code::unknown_data, "not a command frame");
      break;
    }
    const json::Value* args = frame->find("args");
    const json::Value no_args = json::Object{};
    // Kept as JSON text so the answer repeats the id in its own type: 7 stays 7 and "a" stays "a"
    // with its quotes. The callback holds its own copy, because the frame is gone once this
    // iteration ends.
    const std::string id_text = json::write(*id);
    app::dispatch(handle, *cmd->if_string(), args ? *args : no_args,
                  [this, id_text](app::CommandResult result) {
                    // A result is already JSON and goes in unquoted, while an error is plain text
                    // and is quoted. Id 7 with result null gives {"id":7,"ok":null}.
                    std::string reply = "{\"id\":" + id_text;
                    if (result)
                      reply += ",\"ok\":" + std::move(*result).text() + "}";
                    else
                      reply += ",\"err\":" + json::quote(result.error()) + "}";
                    send_to_bridge(std::move(reply));
                  });
  }
  // Clears the slot only if it still holds this session. Commands that finish later find no
  // bridge, and their answers are dropped.
  if (bridge == session) bridge.reset();
}

http::response<http::string_body> TestHost::Impl::answer(const http::request<http::string_body>& request) {
  const std::string path = path_of(request.target());
  // Comes before the method check because control uses POST. 9 is the length of /control/, so
  // /control/state passes on state; the view points into path, which lives until control returns.
  if (path.starts_with("/control/")) return control(request, std::string_view(path).substr(9));
  if (request.method() != http::verb::get && request.method() != http::verb::head)
    return error_answer(request.version(), http::status::method_not_allowed, "only GET serves files");
  auto file = files->find(path);
  if (!file)
    return text_answer(request.version(), http::status::not_found, "not found", "text/plain; charset=utf-8");
  auto res = text_answer(request.version(), http::status::ok, std::string(file->body), file->content_type);
  // The body goes out as the table holds it; this header tells the browser how to decode it.
  if (!file->encoding.empty()) res.set(http::field::content_encoding, file->encoding);
  if (file->content_type.starts_with("text/html")) res.set("Content-Security-Policy", kContentPolicy);
  return res;
}

namespace {

// The ids of the agent and the room of these names, read from this
// computer's store.
expected<std::pair<std::string, std::string>, std::string> agent_and_room(app::AppHandle& app,
                                                                          std::string_view agent,
                                                                          std::string_view room) {
  // Held until return, since the store belongs to the locked state. It is released before
  // post_as_agent starts its waiting and network work.
  app::CoreLock lock = app::lock_app_state(*app.state.core());
  NV_TRY(core::store::Store * store, app::commands::store_of_state(*lock));
  std::pair<std::string, std::string> ids;
  auto agents = core::agent::list_agent_records(*store);
  if (!agents) return unexpected("the agents could not be read: " + agents.error().text);
  // Deleted agents are skipped. If several live agents share the name, the last one listed wins,
  // and the same goes for rooms below.
  for (const auto& record : *agents)
    if (!record.deleted && record.name == agent) ids.first = record.id;
  auto rooms = core::store::room_ids(*store);
  if (!rooms) return unexpected("the rooms could not be read: " + rooms.error().message());
  auto names = core::store::room_names(*store, *rooms);
  if (!names) return unexpected("the rooms' names could not be read: " + names.error().message());
  for (const auto& [id, name] : *names)
    if (name == room) ids.second = id;
  if (ids.first.empty() || ids.second.empty()) return unexpected("no such agent or room here");
  return ids;
}

// Posts `count` answers as the agent itself, as its own answering does:
// receivers keep them as automatic.
expected<void, std::string> post_as_agent(app::AppHandle& app, std::string_view agent, std::string_view room,
                                          std::int64_t count) {
  NV_TRY(auto ids, agent_and_room(app, agent, room));
  // The client is taken out of the app and has to be given back. From here on, failures go into
  // out and leave the loop instead of returning, so that return_agent_client is reached.
  std::optional<core::net::RelayClient> client = app::answering::take_agent_client(app, ids.first);
  if (!client) return unexpected("the agent has no session on this computer");
  expected<void, std::string> out;
  // The agent's key may not have read its welcome yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Looks for the room, then the deadline, then syncs and pauses 100 ms. A failed room read or
  // sync just leads to another round. This runs on the network thread, so page requests and bridge
  // frames wait meanwhile, possibly for the full 60 seconds.
  for (;;) {
    auto store = core::net::store_of(*client, "agent_posts");
    if (!store) {
      out = unexpected(store.error().to_string());
      break;
    }
    auto rooms = core::store::room_ids(**store);
    if (rooms && std::ranges::find(*rooms, ids.second) != rooms->end()) break;
    // Tested after the room lookup, so a room brought in by the last sync still counts.
    if (std::chrono::steady_clock::now() >= deadline) {
      out = unexpected("the agent never joined the room");
      break;
    }
    (void)core::net::sync_pass(*client);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Stops at the first failure, with the earlier posts already sent. A count of 3 posts answer 1,
  // answer 2 and answer 3; zero or less posts nothing but still waits for the room.
  for (std::int64_t i = 0; i < count && out; ++i) {
    auto posted = core::net::post_answer(*client, ids.second, fmt::format("answer {}", i + 1), std::nullopt);
    if (!posted) out = unexpected("the post could not be sent: " + posted.error().to_string());
  }
  app::answering::return_agent_client(app, ids.first, std::move(*client));
  return out;
}

}  // namespace

http::response<http::string_body> TestHost::Impl::control(const http::request<http::string_body>& request,
                                                          std::string_view what) {
  const unsigned v = request.version();
  // Checked before anything else for every control path. This is the bridge's token too, but its
  // one-time rule does not apply here: it keeps working after the bridge has used it.
  if (request[http::field::authorization] != "Bearer " + token)
    return error_answer(v, http::status::unauthorized, "the control token is missing or wrong");
  app::AppHandle& handle = *app->handle;
  if (what == "state" && request.method() == http::verb::get) {
    json::Value state;
    state.set("title", window.title());
    state.set("visible", window.visible());
    state.set("focused", window.focused());
    auto quit = window.quit_status();
    // Null until a quit status exists, which keeps a status of 0 distinct from still running.
    state.set("quit", quit ? json::Value(*quit) : json::Value());
    json::Array shown;
    for (const auto& n : notifier.shown()) {
      json::Value row;
      row.set("title", n.title);
      row.set("body", n.body);
      shown.push_back(std::move(row));
    }
    state.set("notifications", json::Value(std::move(shown)));
    state.set("opened", strings_of(opener.opened()));
    state.set("dialogs", strings_of(dialogs.opened()));
    return text_answer(v, http::status::ok, json::write(state));
  }
  if (request.method() != http::verb::post) return error_answer(v, http::status::not_found, "not found");
  auto body = json::parse(request.body());
  if (!body || !body->if_object())
    return error_answer(v, http::status::bad_request, "the body is not a JSON object");
  // A missing key or a value that is not an array gives an empty list, and items that are not
  // strings are skipped without an error.
  auto string_list = [&](const char* key) {
    std::vector<std::string> out;
    if (const json::Value* list = body->find(key); list && list->if_array())
      for (const auto& item : *list->if_array())
        if (item.if_string()) out.push_back(*item.if_string());
    return out;
  };
  const json::Value* event = body->find("event");
  if (what == "window" && event && event->if_string()) {
    using Kind = app::WindowEvent::Kind;
    const std::string& name = *event->if_string();
    // Starts as a close request, which is why the close branch below is empty.
    app::WindowEvent e{Kind::CloseRequested, {}};
    if (name == "close") {
    } else if (name == "focus") {
      e.kind = Kind::Focused;
    } else if (name == "blur") {
      e.kind = Kind::Unfocused;
    } else if (name == "drop") {
      e.kind = Kind::FilesDropped;
      for (auto& p : string_list("paths")) e.paths.emplace_back(p);
    } else {
      return error_answer(v, http::status::bad_request, "unknown window event " + name);
    }
    // The recording window is focused first, so the app's handler already sees it that way.
    if (e.kind == Kind::Focused) window.focus();
    app::on_window_event(handle, e);
    return text_answer(v, http::status::ok, "null");
  }
  if (what == "tray") {
    // Any object without a string item activates the tray; the activate key itself is not read.
    if (const json::Value* item = body->find("item"); item && item->if_string())
      tray.choose(*item->if_string());
    else
      tray.activate();
    return text_answer(v, http::status::ok, "null");
  }
  if (what == "dialog") {
    std::optional<platform::DialogChoice> choice;
    const json::Value* gone = body->find("gone");
    // Only a true gone leaves choice empty. Otherwise a choice is built, with a missing cancelled
    // read as false, so {"entries":["a"]} is an accepted dialog with one entry.
    if (!(gone && gone->if_bool() && *gone->if_bool())) {
      const json::Value* cancelled = body->find("cancelled");
      choice = platform::DialogChoice{cancelled && cancelled->if_bool() && *cancelled->if_bool(),
                                      string_list("entries")};
    }
    // Passed without moving, because the same choice is queued when no open dialog takes it.
    if (!dialogs.answer_open(choice)) dialogs.queue(std::move(choice));
    return text_answer(v, http::status::ok, "null");
  }
  if (what == "notifier") {
    // A null, missing or non-string fail clears the failure set earlier.
    const json::Value* fail = body->find("fail");
    notifier.fail_with(fail && fail->if_string() ? std::optional<std::string>(*fail->if_string())
                                                 : std::nullopt);
    return text_answer(v, http::status::ok, "null");
  }
  if (what == "agent_posts") {
    const json::Value* agent = body->find("agent");
    const json::Value* room = body->find("room");
    const json::Value* count = body->find("count");
    if (!(agent && agent->if_string() && room && room->if_string() && count && count->if_int64()))
      return error_answer(v, http::status::bad_request, "agent_posts needs agent, room and count");
    if (auto posted = post_as_agent(handle, *agent->if_string(), *room->if_string(), *count->if_int64());
        !posted)
      return error_answer(v, http::status::conflict, posted.error());
    return text_answer(v, http::status::ok, "null");
  }
  if (const json::Value* email = body->find("email"); what == "email" && email && email->if_string()) {
    opener.set_email(*email->if_string());
    return text_answer(v, http::status::ok, "null");
  }
  return error_answer(v, http::status::not_found, "not found");
}

expected<std::unique_ptr<TestHost>, std::string> TestHost::start(HostOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->files = options.files;
  // 32 bytes become 64 hex characters. A failing random source throws here instead of coming back
  // as an error value.
  impl->token =
      hex_encode(crypto::random_bytes_or_throw(32, "the system's random source failed; no bridge token"));
  app::StartOptions start;
  start.data_folder = options.data_folder;
  start.version = options.version;
  start.keys = options.keys;
  start.start_update_task = options.start_update_task;
  start.start_background_loop = options.start_background_loop;
  // The app must be running before the listener exists, since handlers use impl->app without
  // checking it. Events emitted during start-up are posted to the context and, with no bridge yet,
  // dropped once it runs.
  NV_TRY(impl->app,
         app::start({impl->window, impl->tray, impl->notifier, impl->dialogs, impl->opener, impl->events},
                    start));

  boost::system::error_code ec;
  // Port 0 lets the system choose a free one, read back below once the socket is bound, so several
  // hosts can run side by side.
  const tcp::endpoint loopback(net::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(loopback.protocol(), ec);
  if (!ec) impl->acceptor.bind(loopback, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return unexpected("the test host could not listen on 127.0.0.1: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  // Spawned before the thread starts: run returns as soon as a context has no work, and the
  // pending accept keeps it going.
  net::co_spawn(impl->io, impl->accept_loop(), net::detached);
  // Moving the unique_ptr into TestHost does not move the Impl itself, so the thread's pointer
  // stays valid until the destructor has joined it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<TestHost>(new TestHost(std::move(impl)));
}

TestHost::TestHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {

// The page and control go first, so that nothing starts meanwhile. The
// app's tasks may still post answers; they find a stopped context.
void stop_network(TestHost::Impl& impl) {
  net::post(impl.io, [&impl] {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
    impl.bridge.reset();
  });
  impl.io.stop();
  // Waits for the handler in progress, which an agent_posts request can make long. The joinable
  // test lets the destructor run this again after quit. Not for use on the network thread, which
  // cannot join itself.
  if (impl.thread.joinable()) impl.thread.join();
  // With the thread joined, no handler runs any more, so the calling thread may touch bridge.
  impl.bridge.reset();
}

}  // namespace

TestHost::~TestHost() {
  // The network goes first because its handlers use the app. The app then goes while the recorders
  // and the context its tasks may still reach are alive.
  stop_network(*impl_);
  impl_->app.reset();
}

// Leaves the app object in place, as tasks that outlast the wait still use it; the destructor
// drops it.
bool TestHost::quit() {
  stop_network(*impl_);
  return impl_->app->quit(app::kQuitWait);
}

// Set before the network thread starts and not changed afterwards, so it can be read from any
// thread without a lock. The token is the same.
unsigned short TestHost::port() const { return impl_->port; }

std::string TestHost::page() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/index.html";
}

const std::string& TestHost::token() const { return impl_->token; }

std::string TestHost::announcement() const {
  json::Value line;
  line.set("page", page());
  line.set("token", impl_->token);
  return json::write(line);
}

std::optional<int> TestHost::quit_status() const { return impl_->window.quit_status(); }

}  // namespace nolvane::host
