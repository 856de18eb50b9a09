// The one HTTP client, on libcurl: a limit of 30 s per whole request, answers
// of at most kMaxHttpAnswerBytes, redirects never followed but their target
// given back, the proxy taken from the environment as libcurl does except for
// this computer's own addresses, TLS checked against the system's roots. And
// the reading of a refusal's reason from an answer's body, shared by every
// HTTP caller.
//
// An HttpClient is used by one thread at a time; separate clients share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// The body's JSON `refused` text, else its `error` text, else the trimmed
// body, else "the server gave no reason".
std::string error_reason_from_body(std::string_view body);

inline constexpr std::size_t kMaxHttpAnswerBytes = 1u << 20;

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string location;  // where a redirect points; empty when it is none
};

class HttpClient {
 public:
  // ConnectionFailed "the HTTP client could not be made: {}".
  [[nodiscard]] static expected<HttpClient, NetError> make(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // A header with an empty value removes one libcurl would add ("expect").
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Any status is an answer. A transport failure or the time limit gives
  // http_failed's error; a body longer than kMaxHttpAnswerBytes gives
  // ConnectionFailed "reading the server's answer failed: {}".
  [[nodiscard]] expected<HttpAnswer, NetError> get(const std::string& url, const Headers& headers = {});
  [[nodiscard]] expected<HttpAnswer, NetError> post(const std::string& url, std::string_view body,
                                                    const Headers& headers = {});

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvane::core::net
