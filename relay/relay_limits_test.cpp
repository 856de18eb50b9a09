// The relay's size limits, tried at the edge from both sides: the largest
// entry, the largest HTTP body and the largest WebSocket message are taken,
// one byte more is refused in each one's own way. Also the command line's
// --help, which must name every flag the relay accepts.
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/encoding.h"
#include "relay/relay_fixture.h"
#include "relay/settings.h"

namespace nolvane::relay::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

const RelaySettings kDefaults;

// An application message of kGroup at `epoch` that is exactly `size` bytes.
Bytes entry_of_size(std::uint64_t epoch, std::size_t size) {
  std::size_t payload = size;
  for (;;) {
    Bytes bytes = application_message(kGroup, epoch, std::string(payload, 'x'));
    if (bytes.size() == size) return bytes;
    // The payload's length prefix grows with it, so step until it fits.
    payload = bytes.size() > size ? payload - std::min(payload, bytes.size() - size)
                                  : payload + (size - bytes.size());
  }
}

// The relay's answer to a request whose head announces `length` body bytes,
// read before any body is sent: a body over the limit is refused on its head.
HttpResult announce_body(unsigned short port, const std::string& target, std::size_t length) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(5));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  const std::string head = "POST " + target +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nnolvane-protocol: 1\r\n"
                           "content-type: application/json\r\ncontent-length: " +
                           std::to_string(length) + "\r\n\r\n";
  net::write(stream, net::buffer(head));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return HttpResult{static_cast<int>(res.result_int()), res.body(), ""};
}

// A request frame of exactly `size` bytes: JSON allows blanks after the object.
std::string frame_of_size(const std::string& json, std::size_t size) {
  return json + std::string(size - json.size(), ' ');
}

TEST_F(RelayTest, TheLargestEntryIsPlacedAndOneByteMoreIsRefused) {
  ASSERT_EQ(kDefaults.max_entry_bytes, 1u << 20);
  WsClient alice = connect_device(port(), alice_laptop_);
  open_room(alice, "big");

  const std::size_t limit = kDefaults.max_entry_bytes;
  const Bytes over = entry_of_size(0, limit + 1);
  const Bytes at_limit = entry_of_size(0, limit);
  ASSERT_EQ(over.size(), limit + 1);
  ASSERT_EQ(at_limit.size(), limit);

  // Refused whole, with the room's state, and nothing is placed.
  std::string refused = alice.request(send_request("big", over));
  EXPECT_EQ(refused,
            R"({"t":"re","id":)" + json_member_text(refused, "id") +
                R"(,"err":"the message is too large","refused":"too large","roomEpoch":"0","roomGroup":")" +
                hex_encode(kGroup) + R"("})");

  EXPECT_EQ(ok_of(alice.request(send_request("big", at_limit))), R"({"seq":1})");
  // The largest entry still comes back, alone on its page if need be.
  Json page = Json::parse(ok_of(alice.request(read_request("big", 1))));
  const Json entries = page.at("entries");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].at("bytes").text(), b64(at_limit));
}

TEST_F(RelayTest, AnHttpBodyOverTheLimitIsAnswered413) {
  ASSERT_EQ(kDefaults.max_http_body, 1u << 20);
  const std::size_t limit = kDefaults.max_http_body;

  // At the limit the call is read and served: a sign-in starts.
  const std::string start =
      R"({"provider":"google","challenge":")" + std::string(43, 'a') + R"(","port":45678})";
  HttpResult at_limit = http_call(port(), "POST", "/auth/start", frame_of_size(start, limit));
  EXPECT_EQ(at_limit.status, 200) << at_limit.body;
  EXPECT_TRUE(json_has(at_limit.body, "login")) << at_limit.body;

  struct Row {
    const char* name;
    const char* target;
  };
  const Row rows[] = {
      {"a route that reads its body", "/auth/start"},
      {"a route that needs a session", "/devices"},
      {"no route at all", "/nothing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpResult over = announce_body(port(), row.target, limit + 1);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, R"({"error":"the request body is too large"})");
  }
  // The relay goes on serving.
  EXPECT_EQ(http_call(port(), "POST", "/auth/start", start).status, 200);
}

TEST_F(RelayTest, AWebSocketMessageOverTheLimitClosesWith1009) {
  ASSERT_EQ(kDefaults.max_frame_bytes, 4u << 20);
  const std::size_t limit = kDefaults.max_frame_bytes;
  WsClient alice = connect_device(port(), alice_laptop_);

  alice.send_text(frame_of_size(R"({"t":"probe","id":7})", limit));
  auto answer = alice.read_text();
  ASSERT_TRUE(answer) << "closed with " << alice.close_code() << " " << alice.close_reason();
  EXPECT_EQ(*answer, R"({"t":"re","id":7,"err":"unknown request probe"})");

  alice.send_text(frame_of_size(R"({"t":"probe","id":8})", limit + 1));
  EXPECT_FALSE(alice.read_text());
  EXPECT_EQ(alice.close_code(), 1009);

  // Only that connection ends.
  WsClient again = connect_device(port(), alice_laptop_);
  EXPECT_EQ(err_of(again.request(R"({"t":"probe"})")), "unknown request probe");
}

// ---- The command line ----

struct RelayRun {
  int exit_code = -1;
  std::string out;
};

// Standard error is not wanted unless asked for; only what the usage says
// on standard output. A relay that does not stop by itself is stopped after
// 20 s (exit code 124).
RelayRun run_relay(const std::string& args, bool with_errors = false) {
  RelayRun run;
  FILE* pipe = popen(("timeout 20 " + std::string(NOLVANE_RELAY_BINARY) + " " + args +
                      (with_errors ? " 2>&1" : " 2>/dev/null"))
                         .c_str(),
                     "r");
  if (!pipe) return run;
  char chunk[4096];
  while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) run.out.append(chunk, n);
  int status = pclose(pipe);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(NOLVANE_SOURCE_DIR) + "/" + relative);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Every flag main.cpp compares an argument with.
std::vector<std::string> accepted_flags() {
  const std::string main = read_source("relay/main.cpp");
  std::vector<std::string> flags;
  const std::regex compared(R"re(arg == "(-[-a-z]+)")re");
  for (auto it = std::sregex_iterator(main.begin(), main.end(), compared); it != std::sregex_iterator(); ++it)
    flags.push_back((*it)[1]);
  return flags;
}

TEST(RelayCommandLine, HelpPrintsTheUsageAndExitsZero) {
  const std::vector<std::string> flags = accepted_flags();
  ASSERT_GE(flags.size(), 15u);
  const std::string readme = read_source("relay/README.md");
  for (const char* asked : {"--help", "-h", "--data /nowhere --help"}) {
    SCOPED_TRACE(asked);
    RelayRun run = run_relay(asked);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.out.starts_with("usage: nolvane-relay ")) << run.out;
    for (const auto& flag : flags) {
      SCOPED_TRACE(flag);
      EXPECT_NE(run.out.find(flag), std::string::npos);
    }
  }
  for (const auto& flag : flags) {
    SCOPED_TRACE(flag);
    EXPECT_NE(readme.find("`" + flag), std::string::npos) << "relay/README.md does not name it";
  }
}

TEST(RelayCommandLine, BadCommandLinesExitTwoWithNothingOnStandardOutput) {
  struct Row {
    const char* name;
    const char* args;
  };
  const Row rows[] = {
      {"an unknown flag", "--data /nowhere --bogus 1"},
      {"a flag without its value", "--data"},
      {"no data folder", "--listen 127.0.0.1:0"},
      {"a window that is no number", "--data /nowhere --idle-timeout-ms soon"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RelayRun run = run_relay(row.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
  }
}

// One relay per data folder: a second one started on it says why it will
// not run and ends, and the first serves on.
TEST_F(RelayTest, ASecondRelayOnTheSameDataFolderRefusesToStart) {
  RelayRun second = run_relay("--listen 127.0.0.1:0 --data " + dir_.path(), true);
  EXPECT_EQ(second.exit_code, 1) << second.out;
  EXPECT_NE(second.out.find("another relay is running on the data folder " + dir_.path()), std::string::npos)
      << second.out;
  WsClient alice = connect_device(port(), alice_laptop_);
  EXPECT_EQ(err_of(alice.request(R"({"t":"probe"})")), "unknown request probe");
}

}  // namespace
}  // namespace nolvane::relay::testing
