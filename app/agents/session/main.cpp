// nolvane-session: the tool server the Claude Code plug-in starts. It speaks
// the stdio handshake (one JSON-RPC message per line) and offers no tools
// yet; every other request is answered "method not found".
#include <iostream>
#include <string>

#include "base/json.h"

namespace {

using nolvane::json::Value;

void answer(const Value& id, Value result, bool error = false) {
  Value reply = nolvane::json::Object{};
  reply.set("jsonrpc", "2.0");
  reply.set("id", id);
  reply.set(error ? "error" : "result", std::move(result));
  std::cout << nolvane::json::write(reply) << '\n' << std::flush;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto message = nolvane::json::parse(line);
    if (!message || message->find("id") == nullptr) continue;  // notifications need no answer
    const Value& id = *message->find("id");
    const Value* method = message->find("method");
    std::string name = method != nullptr && method->if_string() != nullptr ? *method->if_string() : "";
    if (name == "initialize") {
      const Value* params = message->find("params");
      const Value* version = params != nullptr ? params->find("protocolVersion") : nullptr;
      Value result = nolvane::json::Object{};
      result.set("protocolVersion",
                 version != nullptr && version->if_string() != nullptr ? *version : Value("2024-11-05"));
      Value capabilities = nolvane::json::Object{};
      capabilities.set("tools", nolvane::json::Object{});
      result.set("capabilities", std::move(capabilities));
      Value info = nolvane::json::Object{};
      info.set("name", "nolvane-session");
      info.set("version", "1");
      result.set("serverInfo", std::move(info));
      answer(id, std::move(result));
    } else if (name == "tools/list") {
      Value result = nolvane::json::Object{};
      result.set("tools", nolvane::json::Array{});
      answer(id, std::move(result));
    } else if (name == "ping") {
      answer(id, nolvane::json::Object{});
    } else {
      Value error = nolvane::json::Object{};
      error.set("code", -32601);
      error.set("message", "method not found");
      answer(id, std::move(error), true);
    }
  }
  return 0;
}
