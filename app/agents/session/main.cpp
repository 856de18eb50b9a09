// The plug-in's tool server as a small program of its own (session_server.h):
// built of only the files it runs, so that each Claude Code conversation's
// server neither waits for the loader to map the desktop program's
// libraries nor holds their memory.
#include <iostream>

#include "app/agents/session_server.h"

int main() {
  nolvane::app::serve_session(std::cin, std::cout);
  std::cout.flush();
  return 0;
}
