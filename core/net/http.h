// The one HTTP client, on libcurl: a limit of 30 s per whole request, answers
// of at most kMaxHttpAnswerBytes, redirects never followed but their target
// given back, the proxy taken from the environment as libcurl does except for
// this computer's own addresses, TLS checked against the system's roots. And
// the reading of a refusal's reason from an answer's body, shared by every
// HTTP caller.
//
// File and blob transfers stream instead: a PUT whose body is read from a
// file as it goes out, and a GET whose body is handed to a sink piece by
// piece; they have 30 s to connect and 30 s without progress instead of one
// limit on the whole request, since a large transfer may rightly take long.
//
// An HttpClient is used by one thread at a time; separate clients share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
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

// The limits of a streamed transfer; tests shorten them.
struct TransferLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds stall{30'000};  // without a byte moving either way
  // Asked while the transfer runs (at least once a second): true stops it at
  // once, so that a quit does not wait on a relay that stopped answering.
  std::function<bool()> quitting;
};

// Where a streamed GET puts its body. Called on the calling thread while the
// transfer runs; a false return stops the transfer at once.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // True when the body of an answer with this status goes to begin() and
  // write(); any other body is read as text (at most kMaxHttpAnswerBytes).
  virtual bool wants(long status) = 0;
  // Once, before the first piece (also for an empty body).
  virtual bool begin(long status) = 0;
  virtual bool write(BytesView piece) = 0;
};

struct StreamedAnswer {
  long status = 0;
  bool streamed = false;  // the body went to the sink
  std::string body;       // the body as text otherwise
};

// Why a streamed transfer ended early.
struct TransferFailure {
  enum class Stage {
    Head,        // sending, or waiting for the answer's head
    Body,        // while the body moved
    Stopped,     // the sink (or the file being sent) stopped it
    AnswerText,  // a refusal's body could not be read as text
  };
  Stage stage;
  std::string text;  // the HTTP client's text
};

// A failed request, and whether it failed after the answer's head came in
// (while its body was read).
struct HttpFailure {
  NetError error;
  bool in_body = false;
};

class HttpClient {
 public:
  // ConnectionFailed "the HTTP client could not be made: {}". `limit` bounds
  // each whole request; a non-zero `connect` bounds its connecting alone.
  [[nodiscard]] static expected<HttpClient, NetError> make(
      std::chrono::milliseconds limit = std::chrono::seconds(30),
      std::chrono::milliseconds connect = std::chrono::milliseconds(0));
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // A header with an empty value removes one libcurl would add ("expect").
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Any status is an answer. A transport failure or the time limit gives
  // http_failed's error; a body longer than kMaxHttpAnswerBytes gives
  // ConnectionFailed "reading the server's answer failed: {}".
  [[nodiscard]] expected<HttpAnswer, NetError> get(const std::string& url, const Headers& headers = {});
  // get, for a caller that tells an answer never received from a body not read.
  [[nodiscard]] expected<HttpAnswer, HttpFailure> get_or_failure(const std::string& url,
                                                                 const Headers& headers = {});
  [[nodiscard]] expected<HttpAnswer, NetError> post(const std::string& url, std::string_view body,
                                                    const Headers& headers = {});
  // Asked while any request of this client runs (at least once a second):
  // true ends it at once with "the program quits", for a quit that must not
  // wait out the time limit. A transfer's own TransferLimits::quitting goes
  // before it.
  void set_quitting(std::function<bool()> quitting);

  // GET with the body streamed into `sink` when it wants the status.
  [[nodiscard]] expected<StreamedAnswer, TransferFailure> get_streamed(const std::string& url,
                                                                       const Headers& headers,
                                                                       const TransferLimits& limits,
                                                                       DownloadSink& sink);
  // PUT of `size` bytes read from the open descriptor `fd` in pieces of at
  // most 4,096 bytes; a read failure or a short file stops it (Stopped, with
  // the reason). The answer's body is read as text only outside 200 to 299.
  [[nodiscard]] expected<StreamedAnswer, TransferFailure> put_streamed(const std::string& url,
                                                                       const Headers& headers,
                                                                       const TransferLimits& limits, int fd,
                                                                       std::uint64_t size);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvane::core::net
