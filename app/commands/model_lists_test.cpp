/*
 * Runs list_models against a canned HTTP server and compares what comes back with fixed text.
 * listed() flattens names or error into one string, so each whole result is checked in one
 * comparison. The Claude API cases redirect the call through ModelListOptions::claude_api, while
 * the Ollama cases put the server's address into the ProviderInfo. Where the path or the headers
 * matter, the request head the server recorded is searched too.
 */
#include "app/commands/model_lists.h"

#include <gtest/gtest.h>

#include "app/testing/canned_http.h"

namespace nolvane::app::agents {
namespace {

using namespace std::chrono_literals;
using core::agent::ProviderInfo;

using testing::CannedHttp;
using testing::http_answer;

// Names are joined by commas without spaces and an error gets the lead "error: ", so the two
// outcomes cannot be mixed up in a failure message.
std::string listed(const expected<std::vector<std::string>, std::string>& names) {
  if (!names) return "error: " + names.error();
  std::string out;
  for (const std::string& name : *names) out += (out.empty() ? "" : ",") + name;
  return out;
}

TEST(ModelLists, OllamaNamesInServerOrderRepeatsKept) {
  CannedHttp server(
      http_answer(200, "OK", R"({"models":[{"name":"qwen"},{"name":"llama"},{"x":1},{"name":"qwen"}]})"));
  // The address ends in two slashes, yet the request line expected below is plain "/api/tags":
  // trailing slashes must not reach the path.
  ProviderInfo provider{"0123456789ab", "ollama", server.address() + "//"};
  EXPECT_EQ(listed(list_models(provider, std::nullopt)), "qwen,llama,qwen");
  EXPECT_NE(server.heads().find("GET /api/tags HTTP/1.1"), std::string::npos) << server.heads();
}

TEST(ModelLists, ClaudeApiAnswersAndRefusals) {
  // One character more than the error text keeps, so the 500 row proves the cut at 300.
  const std::string long_body(301, 'x');
  struct Row {
    const char* name;
    std::string answer;
    std::string want;
  };
  const Row rows[] = {
      {"names", http_answer(200, "OK", R"({"data":[{"id":"claude-a"},{"name":"no id"},{"id":"claude-b"}]})"),
       "claude-a,claude-b"},
      {"401 without a body", http_answer(401, "Unauthorized", ""),
       "error: the Claude API refused the model list (401 Unauthorized): no answer"},
      {"a long body is cut", http_answer(500, "Internal Server Error", long_body),
       "error: the Claude API refused the model list (500 Internal Server Error): " + std::string(300, 'x')},
      {"a status without a standard phrase", http_answer(599, "Odd", "busy"),
       "error: the Claude API refused the model list (599 <unknown status code>): busy"},
      {"not JSON", http_answer(200, "OK", "<html>"), ""},
      {"no data", http_answer(200, "OK", R"({"models":[]})"),
       "error: the Claude API answer has no model list"},
      {"no ids", http_answer(200, "OK", R"({"data":[{"name":"a"},3]})"),
       "error: the Claude API answered with no models"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server for each row, so heads() holds this row's request and no earlier one.
    CannedHttp server(row.answer);
    ModelListOptions options;
    options.claude_api = server.address();
    const std::string got = listed(list_models({"0123456789ab", "claude_api", std::nullopt},
                                               core::login::SecretText("sk-test"), options));
    // An empty want marks the row whose ending is not pinned down; only the lead up to the colon
    // is compared there.
    if (row.want.empty()) {
      EXPECT_TRUE(got.starts_with("error: the Claude API answered something that is not JSON: ")) << got;
    } else {
      EXPECT_EQ(got, row.want);
    }
    // The path, key and version headers are checked for refusals as well as for good answers.
    const std::string heads = server.heads();
    EXPECT_NE(heads.find("GET /v1/models HTTP/1.1"), std::string::npos) << heads;
    EXPECT_NE(heads.find("x-api-key: sk-test"), std::string::npos);
    EXPECT_NE(heads.find("anthropic-version: 2023-06-01"), std::string::npos);
  }
}

TEST(ModelLists, ABodyCutShortIsAnAnswerNotRead) {
  // The head promises 100 bytes; the server hangs up after 7.
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\"";
  // 100 bytes promised less the 7 sent leaves the 93 named here.
  const std::string curl_text = "the HTTP call failed: transfer closed with 93 bytes remaining to read";
  const struct {
    const char* kind;
    std::string want;
  } rows[] = {
      {"claude_api", "error: the Claude API answer could not be read: " + curl_text},
      {"ollama", "error: Ollama's answer could not be read: " + curl_text},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    CannedHttp server(cut);
    ModelListOptions options;
    // The option and the provider's address both name the same server, so one call serves either
    // kind.
    options.claude_api = server.address();
    EXPECT_EQ(listed(list_models({"0123456789ab", row.kind, server.address()},
                                 core::login::SecretText("sk-test"), options)),
              row.want);
  }
}

TEST(ModelLists, WithoutARequest) {
  EXPECT_EQ(listed(list_models({"0123456789ab", "subscription", std::nullopt}, std::nullopt)),
            "opus,sonnet,haiku");
  // A key made of spaces counts as no key.
  EXPECT_EQ(listed(list_models({"0123456789ab", "claude_api", std::nullopt}, core::login::SecretText("  "))),
            "error: no Claude API key is set for this provider");
  // The kind is matched with its case: "Ollama" is not "ollama".
  EXPECT_EQ(listed(list_models({"0123456789ab", "Ollama", std::nullopt}, std::nullopt)),
            "error: unknown provider kind Ollama");
  // An address without a scheme is refused with its own text, not as a failed connection.
  EXPECT_EQ(listed(list_models({"0123456789ab", "ollama", "127.0.0.1:11434"}, std::nullopt)),
            "error: the Ollama address 127.0.0.1:11434 must start with http:// or https://");
}

TEST(ModelLists, ASilentOllamaFailsAtTheLimit) {
  CannedHttp server("", true);
  ModelListOptions options;
  // Both limits are one second to keep the test short; the text after the lead is left unchecked
  // below.
  options.limits = {.connect = 1000ms, .whole = 1000ms};
  const std::string got =
      listed(list_models({"0123456789ab", "ollama", server.address()}, std::nullopt, options));
  EXPECT_TRUE(got.starts_with("error: Ollama at " + server.address() + " could not be reached: ")) << got;
}

}  // namespace
}  // namespace nolvane::app::agents
