// Test helper: a WebSocket proxy on 127.0.0.1 between relay clients and a
// real relay that can rewrite the relay's answers to chosen requests, as a
// faulty or hostile relay would send them. Every other frame passes
// unchanged; the requests that passed are kept for the test to look at.
// Plain HTTP calls are forwarded one at a time, their answers rewritten by
// an HTTP rule of their own, and their request lines kept. One I/O thread of
// its own. Beast stays in its own source file, compiled once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nolvane::e2e {

class RewriteProxy {
 public:
  // The answer frame to forward instead of `answer` (the relay's, parsed),
  // or none to forward the relay's own; `request` is what it answers. An
  // empty frame cuts the connection instead, as a dropped link would.
  using Rule =
      std::function<std::optional<std::string>(const json::Value& request, const json::Value& answer)>;
  // True to drop a notice (a frame that answers no request) on its way to
  // the client, as a lost notice would be.
  using NoticeRule = std::function<bool(const json::Value& notice)>;
  // The request frame to send the relay instead of `request`, or none to
  // send it as it came; requests() keeps what the client sent.
  using RequestRule = std::function<std::optional<std::string>(const json::Value& request)>;

  // The status and body to answer instead of the relay's to the request
  // "{method} {target}", or none to forward the relay's answer. `cut` closes
  // the connection instead of answering, as a dropped link would, after the
  // relay has handled the call.
  struct HttpAnswer {
    unsigned status;
    std::string body;
    bool cut = false;
  };
  using HttpRule = std::function<std::optional<HttpAnswer>(const std::string& request_line, unsigned status,
                                                           const std::string& body)>;
  // Answers the call "{method} {target}" in the relay's place, which never
  // sees it; none forwards the call.
  using HttpStandIn = std::function<std::optional<HttpAnswer>(const std::string& request_line)>;

  explicit RewriteProxy(std::uint16_t relay_port);
  ~RewriteProxy();
  RewriteProxy(const RewriteProxy&) = delete;
  RewriteProxy& operator=(const RewriteProxy&) = delete;

  std::string address() const;

  void set_rule(Rule rule);
  void set_request_rule(RequestRule rule);
  void set_notice_rule(NoticeRule rule);
  void set_http_stand_in(HttpStandIn stand_in);
  void set_http_rule(HttpRule rule);
  // "{method} {target}" of every plain HTTP call, in order.
  std::vector<std::string> http_requests();
  // How many WebSocket upgrades (connections of a relay client) passed.
  std::size_t sockets_opened();
  // Every request that passed, in order.
  std::vector<json::Value> requests();
  std::vector<json::Value> requests_of(std::string_view op);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A relay request's operation ("t"), empty when it has none.
std::string request_op(const json::Value& request);
// A refusal in the relay's answer frame to the request it answers, for a
// rule to forward instead of `answer`.
std::string refusal_of(const json::Value& answer, std::string_view text);

}  // namespace nolvane::e2e
