// The reaper's own small program (agent-run/reaper.h): it links only what
// the reaper runs, so that a run's watcher neither waits for the loader to
// map the libraries of the program that starts it nor holds their memory.
#include <unistd.h>

#include "agent-run/reaper.h"

int main(int argc, char** argv) {
  // Its own file in memory, handed over to start it by; the tool gets none.
  ::close(3);
  nolvane::agent_run::reaper_main(argc - 1, argv + 1);
}
