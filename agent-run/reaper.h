// The reaper a tool runs under, so that nothing the tool starts outlives the
// run, whatever left its process group or lost its parent. It is a small
// program of its own (reaper/main.cpp) that links none of the libraries of
// the program starting it; every program that runs tools carries its bytes
// and start_child runs it from a sealed copy in memory. Where the kernel
// refuses that, start_child starts its own program again from
// /proc/self/exe with kReaperMode first, and process.cpp turns that process
// into the reaper before any main runs (see there).
#pragma once

#include <span>
#include <string_view>

namespace nolvane::agent_run {

// The first argument that makes a program the reaper:
//   PROGRAM --nolvane-reaper GRACE_MS TOOL ARGV0 [ARG...]
inline constexpr std::string_view kReaperMode = "--nolvane-reaper";

// The reaper itself, given the arguments from kReaperMode on: it becomes the
// subreaper of all that descends from it, starts TOOL with ARGV0 and the
// arguments, and once the tool has ended, or on SIGTERM, it stops them all
// (SIGTERM, then SIGKILL after GRACE_MS), reaps them, and ends as the tool
// ended. Never returns.
[[noreturn]] void reaper_main(int argc, char** argv);

// The reaper's small program, as this program carries it (made by the
// build). Started, it takes the same arguments as the mode, kReaperMode
// first, and closes its descriptor 3, from which it was started.
std::span<const unsigned char> reaper_program();

}  // namespace nolvane::agent_run
