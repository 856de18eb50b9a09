// The tool server the Claude Code plug-in starts: this program itself, in
// session mode (kSessionMode first; claude_plugin.cpp turns such a start
// into the server before any main runs). It speaks the stdio handshake, one
// JSON-RPC message per line, and offers no tools yet; every other request
// is answered "method not found".
#pragma once

#include <iosfwd>
#include <string_view>

namespace nolvane::app {

// The first argument that makes this program the plug-in's tool server.
inline constexpr std::string_view kSessionMode = "--nolvane-session";

// Answers the requests read from `in` on `out` until `in` ends.
void serve_session(std::istream& in, std::ostream& out);

}  // namespace nolvane::app
