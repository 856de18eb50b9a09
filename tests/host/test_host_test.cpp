// The test host in-process: its page and headers, the bridge's refusals, the
// command frames and their answers, window events through /control.
#include "tests/host/test_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fstream>

#include "app/state.h"
#include "base/json.h"
#include "core/store/test_support.h"
#include "platform/secret_store.h"

namespace nolvane::host {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Starts a test host inside the test process and talks to it over loopback TCP, as plain HTTP
// requests and as a WebSocket client of /bridge. The fixture starts the host on a temporary folder
// and a memory secret store; the tests then read pages, exchange JSON frames or post to /control.
// A bridge connection needs the right Origin at the upgrade and the host's token as its first
// frame before commands are answered. Control requests carry the same token as a bearer header.
// Bridge replies and events share one stream, so answer_of sorts them while it waits.
tcp::socket connect_to(net::io_context& io, unsigned short port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // No read of these tests waits forever on a silent host.
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

struct HttpResult {
  int status = 0;
  std::string body;
  std::string policy;
  std::string type;
};

// One request on its own connection, read to the end of the response. A header the response lacks
// comes back as an empty string, which is how the page test checks that a script has no policy.
// Transport errors throw, since these Beast calls take no error code.
HttpResult http_call(unsigned short port, http::verb verb, const std::string& target,
                     const std::string& body = "", const std::string& bearer = "") {
  net::io_context io;
  tcp::socket socket = connect_to(io, port);
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  req.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {static_cast<int>(res.result_int()), res.body(), std::string(res["Content-Security-Policy"]),
          std::string(res[http::field::content_type])};
}

class Bridge {
 public:
  // The upgrade's status when refused, 101 when accepted.
  int open(unsigned short port, const std::string& origin) {
    ws_.emplace(connect_to(io_, port));
    // The decorator runs while the upgrade request is built, so it must be set before the
    // handshake. It captures the origin by value.
    ws_->set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    websocket::response_type res;
    boost::system::error_code ec;
    // With an error code a refused upgrade does not throw, and res still holds the host's HTTP
    // response, so a 403 can be returned like a 101.
    ws_->handshake(res, "127.0.0.1", "/bridge", ec);
    return static_cast<int>(res.result_int());
  }
  void send(const std::string& text) { ws_->write(net::buffer(text)); }
  // The next frame, or none when the host closed (close_code() says how).
  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_->read(buffer, ec);
    // Any read error ends up here, not just a close frame. close_code() therefore means something
    // only after a read that failed because the host closed.
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  int close_code() const { return ws_->reason().code; }
  // Frames until the answer of `id`; events met on the way are kept.
  std::string answer_of(const std::string& id) {
    for (;;) {
      auto frame = read();
      if (!frame) return "closed";
      // The id is compared as JSON text, so a string id is passed with its quotes, as "\"s\"". The
      // comma keeps id 1 from matching an answer to 10. The match needs id to be the first member
      // of the frame.
      if (frame->starts_with("{\"id\":" + id + ",")) return *frame;
      events.push_back(*frame);
    }
  }
  std::vector<std::string> events;

 private:
  net::io_context io_;
  std::optional<websocket::stream<tcp::socket>> ws_;
};

// The host gets a pointer to keys_, and keys_ is built on secrets_. Members are destroyed in
// reverse order, so host_ stays last to go away before what it uses.
class TestHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions options;
    options.data_folder = dir_.path() / "data";
    options.keys = &keys_;
    options.start_update_task = false;
    auto started = TestHost::start(options);
    ASSERT_TRUE(started) << started.error();
    host_ = std::move(*started);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(host_->port()); }

  // Sends the token without waiting for a sign that it was accepted; the first answered command
  // shows that. A failed assertion here leaves this helper but not the calling test.
  void open_bridge(Bridge& bridge) {
    ASSERT_EQ(bridge.open(host_->port(), origin()), 101);
    bridge.send(R"({"token":")" + host_->token() + R"("})");
  }

  core::store::testing::TempDir dir_;
  platform::MemorySecretStore secrets_;
  app::CredentialStoreKey keys_{secrets_};
  std::unique_ptr<TestHost> host_;
};

TEST_F(TestHostTest, ServesThePageWithItsPolicy) {
  auto announced = json::parse(host_->announcement()).value();
  EXPECT_EQ(*announced.find("page")->if_string(), host_->page());
  EXPECT_EQ(announced.find("token")->if_string()->size(), 64u);

  std::string script;
  // Script names are taken from the embedded files instead of being written here; with several .js
  // files the last one is used.
  for (const auto& file : app::embedded_files())
    if (file.path.ends_with(".js")) script = "/" + std::string(file.path);
  ASSERT_FALSE(script.empty());
  const std::string kHtml = "text/html; charset=utf-8";
  struct Row {
    std::string target;
    std::string type;
    bool policy;
  };
  const Row rows[] = {
      {"/index.html", kHtml, true},
      {"/", kHtml, true},
      {script, "text/javascript; charset=utf-8", false},
      {"/index.html?x=1", kHtml, true},
      // a name that is no file gets the entry page, as in the window
      {"/missing.js", kHtml, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    HttpResult r = http_call(host_->port(), http::verb::get, row.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.type, row.type);
    EXPECT_EQ(r.policy, row.policy ? std::string(kContentPolicy) : "");
  }
  // The body is the served file, not its Brotli form.
  EXPECT_NE(http_call(host_->port(), http::verb::get, "/").body.find(std::string(kContentPolicy)),
            std::string::npos);
}

TEST_F(TestHostTest, BridgeAnswersCommands) {
  Bridge bridge;
  open_bridge(bridge);
  // The digits themselves are not fixed, so just their length is checked, apart from the exact
  // answers in the table below.
  bridge.send(R"({"id":1,"cmd":"suggest_digits","args":{}})");
  auto digits = json::parse(bridge.answer_of("1")).value();
  ASSERT_NE(digits.find("ok"), nullptr);
  EXPECT_EQ(digits.find("ok")->if_string()->size(), 3u);

  struct Row {
    const char* frame;
    const char* id;
    std::string answer;
  };
  const Row rows[] = {
      // A fresh profile on the default relay.
      {R"({"id":2,"cmd":"status","args":{}})", "2",
       R"({"id":2,"ok":{"stage":"login","server":")" + std::string(app::default_relay_address()) + R"("}})"},
      {R"({"id":"s","cmd":"roomz","args":{}})", "\"s\"", R"({"id":"s","err":"no command named roomz"})"},
      {R"({"id":3,"cmd":"messages","args":{}})", "3",
       R"({"id":3,"err":"the command messages needs room as string"})"},
      {R"({"id":4,"cmd":"messages","args":[]})", "4",
       R"({"id":4,"err":"the command messages needs args as object"})"},
      {R"({"id":5,"cmd":"pending_attachments","args":{"room":"r"}})", "5", R"({"id":5,"ok":[]})"},
      {R"({"id":6,"cmd":"notifications_available"})", "6", R"({"id":6,"ok":true})"},
      // A text the page cut inside a surrogate pair is still a command.
      {R"({"id":7,"cmd":"pending_attachments","args":{"room":"r\ud83d"}})", "7", R"({"id":7,"ok":[]})"},
      {R"({"id":8,"cmd":"roomz\udc00","args":{}})", "8",
       "{\"id\":8,\"err\":\"no command named roomz\xef\xbf\xbd\"}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frame);
    bridge.send(row.frame);
    EXPECT_EQ(bridge.answer_of(row.id), row.answer);
  }
}

TEST_F(TestHostTest, BridgeRefusals) {
  Bridge foreign;
  // The port is right and the address differs, so the origin alone causes the 403.
  EXPECT_EQ(foreign.open(host_->port(), "http://127.0.0.2:" + std::to_string(host_->port())), 403);

  Bridge wrong;
  ASSERT_EQ(wrong.open(host_->port(), origin()), 101);
  // A wrong token is met after the upgrade, so the refusal is a close with 1008 (policy violation)
  // instead of an HTTP status. The next connection still gets in, so neither failed attempt has
  // used up the token.
  wrong.send(R"({"token":"0000"})");
  EXPECT_FALSE(wrong.read());
  EXPECT_EQ(wrong.close_code(), 1008);

  Bridge first;
  open_bridge(first);
  first.send(R"({"id":1,"cmd":"suggest_digits","args":{}})");
  // Waiting for an answer makes sure the token has been taken before the second connection tries;
  // open_bridge alone does not show that.
  EXPECT_NE(first.answer_of("1"), "closed");
  // The token was used: a second connection is refused.
  Bridge second;
  EXPECT_EQ(second.open(host_->port(), origin()), 403);

  // Frames that are no command close the socket; the host goes on.
  first.send("not json");
  EXPECT_FALSE(first.read());
  EXPECT_EQ(first.close_code(), 1003);
  EXPECT_EQ(http_call(host_->port(), http::verb::get, "/index.html").status, 200);
}

// These frames lack a usable id or a text cmd, so they get a close with 1003. An unknown command
// with a good id gets an err answer instead and keeps the connection.
TEST_F(TestHostTest, MalformedFramesClose) {
  const char* frames[] = {R"([1,2])", R"({"cmd":"rooms"})", R"({"id":1})", R"({"id":1,"cmd":7})",
                          R"({"id":null,"cmd":"rooms"})"};
  for (const char* frame : frames) {
    SCOPED_TRACE(frame);
    // Each needs a fresh host: the token is good for one connection.
    TearDown();
    // The old host must be gone first: SetUp starts the new one on the same data folder before it
    // assigns host_.
    host_.reset();
    SetUp();
    Bridge bridge;
    open_bridge(bridge);
    bridge.send(frame);
    EXPECT_FALSE(bridge.read());
    EXPECT_EQ(bridge.close_code(), 1003);
  }
}

TEST_F(TestHostTest, ControlDrivesWindowAndDialogs) {
  EXPECT_EQ(http_call(host_->port(), http::verb::get, "/control/state").status, 401);
  EXPECT_EQ(http_call(host_->port(), http::verb::get, "/control/state", "", "wrong").status, 401);

  Bridge bridge;
  open_bridge(bridge);
  const auto files = dir_.path() / "files";
  std::filesystem::create_directories(files / "folder");
  // The length 8 covers the PNG signature bytes. The temporary stream closes at the end of the
  // statement, so the file is complete before it is dropped.
  std::ofstream(files / "a.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "rest";
  bridge.send(R"({"id":1,"cmd":"set_room_in_view","args":{"room":"r1"}})");
  EXPECT_EQ(bridge.answer_of("1"), R"({"id":1,"ok":null})");
  json::Value drop;
  drop.set("event", "drop");
  drop.set("paths",
           json::Array{json::Value((files / "folder").string()), json::Value((files / "a.png").string())});
  EXPECT_EQ(
      http_call(host_->port(), http::verb::post, "/control/window", json::write(drop), host_->token()).status,
      200);
  // Used as a fence: the drop's event arrives before this answer, so answer_of has stored it in
  // events by the time it returns.
  bridge.send(R"({"id":2,"cmd":"pending_attachments","args":{"room":"r1"}})");
  bridge.answer_of("2");
  ASSERT_EQ(bridge.events.size(), 1u);
  EXPECT_TRUE(
      bridge.events[0].starts_with(R"({"event":"attachments","payload":{"room":"r1","pending":[{"id":")"));
  EXPECT_TRUE(bridge.events[0].ends_with(R"("refused":["\"folder\" is not a file"]}})"));

  // A dialog answered through control.
  EXPECT_EQ(
      http_call(host_->port(), http::verb::post, "/control/dialog", R"({"cancelled":true})", host_->token())
          .status,
      200);
  // The dialog's answer was posted before the command that opens it, so the host has to hold it
  // until then. Cancelling leaves the one pending file from the drop.
  bridge.send(R"({"id":3,"cmd":"pick_attachments","args":{"room":"r1"}})");
  auto picked = json::parse(bridge.answer_of("3")).value();
  EXPECT_EQ(picked.find("ok")->find("pending")->if_array()->size(), 1u);

  EXPECT_EQ(
      http_call(host_->port(), http::verb::post, "/control/window", R"({"event":"close"})", host_->token())
          .status,
      200);
  auto state =
      json::parse(http_call(host_->port(), http::verb::get, "/control/state", "", host_->token()).body);
  ASSERT_TRUE(state);
  // The close event hides the window while the host goes on answering. The dialogs list still
  // names the dialog that was answered above.
  EXPECT_EQ(state->find("visible")->if_bool(), false);
  EXPECT_EQ(*state->find("title")->if_string(), "nolvane");
  EXPECT_EQ(json::write(*state->find("dialogs")), R"(["open_files"])");
}

}  // namespace
}  // namespace nolvane::host
