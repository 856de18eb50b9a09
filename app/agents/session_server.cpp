/*
 * Answers JSON-RPC requests one at a time, in the order their lines arrive. A line that does not
 * parse or has no id is passed over; every other line gets exactly one reply, sent by write_reply
 * under the request's own id. Nothing is kept between lines, so tools/list is answered even
 * without an initialize before it.
 */
#include "app/agents/session_server.h"

#include <istream>
#include <ostream>
#include <string>

#include "base/json.h"

namespace nolvane::app {

namespace {

using json::Value;

// Puts `result` under "error" when `error` is set. The flush is needed because the client may wait
// for this reply before it sends its next line.
void write_reply(std::ostream& out, const Value& id, Value result, bool error = false) {
  Value reply = json::Object{};
  reply.set("jsonrpc", "2.0");
  reply.set("id", id);
  reply.set(error ? "error" : "result", std::move(result));
  out << json::write(reply) << '\n' << std::flush;
}

}  // namespace

void serve_session(std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    auto message = json::parse(line);
    if (!message || message->find("id") == nullptr) continue;  // notifications need no answer
    const Value& id = *message->find("id");
    const Value* method = message->find("method");
    // A method that is missing or not a text becomes the empty name, which ends in the "method not
    // found" reply.
    std::string name = method != nullptr && method->if_string() != nullptr ? *method->if_string() : "";
    if (name == "initialize") {
      const Value* params = message->find("params");
      const Value* version = params != nullptr ? params->find("protocolVersion") : nullptr;
      Value result = json::Object{};
      // Agrees to whatever version the client names, and falls back to a fixed one when it names
      // none as text.
      result.set("protocolVersion",
                 version != nullptr && version->if_string() != nullptr ? *version : Value("2024-11-05"));
      Value capabilities = json::Object{};
      capabilities.set("tools", json::Object{});
      result.set("capabilities", std::move(capabilities));
      Value info = json::Object{};
      info.set("name", "nolvane-session");
      info.set("version", "1");
      result.set("serverInfo", std::move(info));
      write_reply(out, id, std::move(result));
    } else if (name == "tools/list") {
      Value result = json::Object{};
      result.set("tools", json::Array{});
      write_reply(out, id, std::move(result));
    } else if (name == "ping") {
      write_reply(out, id, json::Object{});
    } else {
      Value error = json::Object{};
      error.set("code", -32601);
      error.set("message", "method not found");
      write_reply(out, id, std::move(error), true);
    }
  }
}

}  // namespace nolvane::app
