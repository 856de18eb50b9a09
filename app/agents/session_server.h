// The tool server the Claude Code plug-in starts: a small program of its own
// (session/main.cpp), which this program carries and writes into the
// plug-in's folder. It speaks the stdio handshake, one JSON-RPC message per
// line, and offers no tools yet; every other request is answered "method
// not found". Plug-ins written by earlier versions start this program
// itself in session mode (kSessionMode first; claude_plugin.cpp turns such
// a start into the server before any main runs).
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

namespace nolvane::app {

// The first argument that makes this program the plug-in's tool server.
inline constexpr std::string_view kSessionMode = "--nolvane-session";

// Answers the requests read from `in` on `out` until `in` ends.
void serve_session(std::istream& in, std::ostream& out);

// The tool server's small program, as this program carries it (made by the
// build).
std::span<const unsigned char> session_server_program();

}  // namespace nolvane::app
