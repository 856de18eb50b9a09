// The reaper a tool runs under, so that nothing the tool starts outlives the
// run, whatever left its process group or lost its parent. It is a mode of
// whatever program runs tools: start_child starts this program again from
// /proc/self/exe with kReaperMode first, and process.cpp turns that process
// into the reaper before any main runs (see there).
#pragma once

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

}  // namespace nolvane::agent_run
