/*
 * Runs `list_models` against a loopback server and compares its result, names or error, as one
 * flat string. `CannedHttp` serves a fixed answer from its own thread and records the request
 * heads, so a test can check both what was sent and how the answer was read. Other cases expect an
 * answer or a refusal with no server running, and the last one uses a server that stays silent
 * until the limit ends the call.
 */
#include "app/agents/model_lists.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace nolvane::app::agents {
namespace {

using namespace std::chrono_literals;
using core::agent::ProviderInfo;

// A loopback HTTP server that answers each request with one canned
// answer, or never answers, and keeps the request heads it read.
class CannedHttp {
 public:
  // The socket is bound and listening before the thread starts, so `accept` has a valid listener
  // and `address()` is final once the constructor returns. A silent server starts no thread: the
  // kernel still completes connections through the backlog, but nobody reads or answers them.
  explicit CannedHttp(std::string answer, bool silent = false) : answer_(std::move(answer)), silent_(silent) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (!silent_) thread_ = std::thread([this] { serve(); });
  }
  // The thread is usually blocked in `accept`. Shutting the listener down makes that call fail,
  // `serve` returns, and the join can finish; closing the descriptor alone would not wake it on
  // Linux.
  ~CannedHttp() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, because the server thread may still be appending.
  std::string heads() {
    std::lock_guard guard(mutex_);
    return heads_;
  }

 private:
  // Handles one connection at a time until `accept` fails. A head may arrive in several reads, so
  // the blank line is searched for in everything gathered so far. A peer that closes early ends
  // the reading, and what came is still recorded.
  void serve() {
    for (;;) {
      const int peer = ::accept(listener_, nullptr, nullptr);
      if (peer < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(peer, buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        // Recorded before the answer is written, so a client that has its answer can count on
        // `heads()` holding its request.
        std::lock_guard guard(mutex_);
        heads_ += head;
      }
      (void)!::write(peer, answer_.data(), answer_.size());
      ::close(peer);
    }
  }

  std::string answer_;
  bool silent_;
  int listener_ = -1;
  unsigned port_ = 0;
  std::mutex mutex_;
  std::string heads_;
  std::thread thread_;
};

// `Content-Length` is the body's size in bytes, and `Connection: close` matches a server that
// closes the socket after each answer.
std::string http_answer(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Joins names with commas and marks a failure with "error: ", so one string comparison covers both
// outcomes; an empty list gives an empty string.
std::string listed(const expected<std::vector<std::string>, std::string>& names) {
  if (!names) return "error: " + names.error();
  std::string out;
  for (const std::string& name : *names) out += (out.empty() ? "" : ",") + name;
  return out;
}

TEST(ModelLists, OllamaNamesInServerOrderRepeatsKept) {
  CannedHttp server(
      http_answer(200, "OK", R"({"models":[{"name":"qwen"},{"name":"llama"},{"x":1},{"name":"qwen"}]})"));
  // The two extra slashes must be gone from the request: the path expected below is `/api/tags`,
  // not `///api/tags`.
  ProviderInfo provider{"0123456789ab", "ollama", server.address() + "//"};
  EXPECT_EQ(listed(list_models(provider, std::nullopt)), "qwen,llama,qwen");
  EXPECT_NE(server.heads().find("GET /api/tags HTTP/1.1"), std::string::npos) << server.heads();
}

TEST(ModelLists, ClaudeApiAnswersAndRefusals) {
  // One character over the 300 that the error text is expected to keep, so a missing cut would
  // show.
  const std::string long_body(301, 'x');
  struct Row {
    const char* name;
    std::string answer;
    // Empty means that only the start of the error is compared, since the JSON parser's own
    // message follows it.
    std::string want;
  };
  const Row rows[] = {
      {"names", http_answer(200, "OK", R"({"data":[{"id":"claude-a"},{"name":"no id"},{"id":"claude-b"}]})"),
       "claude-a,claude-b"},
      {"401 without a body", http_answer(401, "Unauthorized", ""),
       "error: the Claude API refused the model list (401 Unauthorized): no answer"},
      {"a long body is cut", http_answer(500, "Internal Server Error", long_body),
       "error: the Claude API refused the model list (500 Internal Server Error): " + std::string(300, 'x')},
      {"not JSON", http_answer(200, "OK", "<html>"), ""},
      {"no data", http_answer(200, "OK", R"({"models":[]})"),
       "error: the Claude API answer has no model list"},
      {"no ids", http_answer(200, "OK", R"({"data":[{"name":"a"},3]})"),
       "error: the Claude API answered with no models"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server for each row, so `heads()` holds that row's request alone.
    CannedHttp server(row.answer);
    ModelListOptions options;
    options.claude_api = server.address();
    const std::string got = listed(list_models({"0123456789ab", "claude_api", std::nullopt},
                                               core::login::SecretText("sk-test"), options));
    if (row.want.empty()) {
      EXPECT_TRUE(got.starts_with("error: the Claude API answered something that is not JSON: ")) << got;
    } else {
      EXPECT_EQ(got, row.want);
    }
    // The path and headers are checked for refused and unreadable answers too, as the request is
    // the same in each row.
    const std::string heads = server.heads();
    EXPECT_NE(heads.find("GET /v1/models HTTP/1.1"), std::string::npos) << heads;
    EXPECT_NE(heads.find("x-api-key: sk-test"), std::string::npos);
    EXPECT_NE(heads.find("anthropic-version: 2023-06-01"), std::string::npos);
  }
}

TEST(ModelLists, WithoutARequest) {
  EXPECT_EQ(listed(list_models({"0123456789ab", "subscription", std::nullopt}, std::nullopt)),
            "opus,sonnet,haiku");
  // A key of blanks counts as no key.
  EXPECT_EQ(listed(list_models({"0123456789ab", "claude_api", std::nullopt}, core::login::SecretText("  "))),
            "error: no Claude API key is set for this provider");
  // Kinds are matched by exact case, so "Ollama" is not "ollama".
  EXPECT_EQ(listed(list_models({"0123456789ab", "Ollama", std::nullopt}, std::nullopt)),
            "error: unknown provider kind Ollama");
  EXPECT_EQ(listed(list_models({"0123456789ab", "ollama", "127.0.0.1:11434"}, std::nullopt)),
            "error: the Ollama address 127.0.0.1:11434 must start with http:// or https://");
}

TEST(ModelLists, ASilentOllamaFailsAtTheLimit) {
  CannedHttp server("", true);
  ModelListOptions options;
  // The connection itself succeeds through the backlog, so it is the whole limit that ends this
  // call.
  options.limits = {.connect = 1000ms, .whole = 1000ms};
  const std::string got =
      listed(list_models({"0123456789ab", "ollama", server.address()}, std::nullopt, options));
  EXPECT_TRUE(got.starts_with("error: Ollama at " + server.address() + " could not be reached: ")) << got;
}

}  // namespace
}  // namespace nolvane::app::agents
