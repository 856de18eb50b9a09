/*
 * Checks scrub_error_text and name_after_slash_ok against two tables of inputs and exact results.
 * The first table covers whole sentences and the choice between the three replacement words; the
 * second covers only the name check, whose end position is a byte index into the same text.
 */
#include "app/errors/scrub.h"

#include <gtest/gtest.h>

#include <string>

namespace nolvane::app {
namespace {

// Exactly 32 characters, so substr(1) gives a run of 31 and one more hex character gives 33, the
// lengths just beside the limit.
const std::string kId = "0123456789abcdef0123456789abcdef";
// Twelve characters; the agent rows cut one off or add "c" to get 11 and 13, which must not count
// as an agent.
const std::string kAgentId = "0123456789ab";

TEST(ScrubErrorText, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"no identifier", "the server refused: no such room", "the server refused: no such room"},
      {"identifier between words", "room " + kId + " is gone", "room (id hidden) is gone"},
      {"identifier alone", kId, "(id hidden)"},
      // Runs of the wrong length are no identifiers.
      {"31 characters", "x " + kId.substr(1) + " y", "x " + kId.substr(1) + " y"},
      {"33 characters", "x " + kId + "a y", "x " + kId + "a y"},
      {"64 characters", "digest " + kId + kId, "digest " + kId + kId},
      {"upper case", "x 0123456789ABCDEF0123456789ABCDEF y", "x 0123456789ABCDEF0123456789ABCDEF y"},
      // Upper-case hex does not count, so the run before it is still 32.
      {"upper-case neighbour", kId + "F", "(id hidden)F"},
      {"after a non-hex letter", "x" + kId, "x(id hidden)"},
      {"device", kId + "/laptop-1: the key is wrong", "one of someone's devices: the key is wrong"},
      {"device name ends at a dot", kId + "/laptop.local rest", "one of someone's devices.local rest"},
      {"agent", "from " + kId + "/agent." + kAgentId + ".desk_2 now", "from an agent now"},
      // A malformed agent part falls back to the device form with the word agent.
      {"agent id of 11", kId + "/agent." + kAgentId.substr(1) + ".desk",
       "one of someone's devices." + kAgentId.substr(1) + ".desk"},
      {"agent id of 13", kId + "/agent." + kAgentId + "c.desk",
       "one of someone's devices." + kAgentId + "c.desk"},
      {"agent without device", kId + "/agent." + kAgentId + ".",
       "one of someone's devices." + kAgentId + "."},
      {"agent without dot", kId + "/agent." + kAgentId + " x", "one of someone's devices." + kAgentId + " x"},
      {"agent mark at the end", kId + "/agent.", "one of someone's devices."},
      // A "/" without a device name after it stays after the hidden id.
      {"name starts with -", kId + "/-x", "(id hidden)/-x"},
      {"name starts with _", kId + "/_x", "(id hidden)/_x"},
      {"slash at the end", kId + "/", "(id hidden)/"},
      {"name of 65", kId + "/" + std::string(65, 'n'), "(id hidden)/" + std::string(65, 'n')},
      {"name of 64", kId + "/" + std::string(64, 'n') + "!", "one of someone's devices!"},
      {"two identifiers", kId + " " + kId, "(id hidden) (id hidden)"},
      {"multi-byte text kept", "Ünïcode " + kId + " ✓", "Ünïcode (id hidden) ✓"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the trace names the row, so one run shows
  // each wrong row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(scrub_error_text(row.in), row.out);
  }
}

TEST(NameAfterSlashOk, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t pos;
    std::optional<std::size_t> end;
  };
  // The end is counted from the start of the text, not from pos: "/9x y" from 1 takes "9x" and
  // ends at 3, and 64 letters from 1 end at 65. In "ab/" position 3 is the text's length, so a pos
  // with nothing left to read must give no name.
  const Row rows[] = {
      {"end of text", "ab/", 3, std::nullopt},
      {"digit first", "/9x y", 1, 3},
      {"dash first", "/-x", 1, std::nullopt},
      {"stops at a dot", "/a.b", 1, 2},
      {"64 long", "/" + std::string(64, 'a'), 1, 65},
      {"65 long", "/" + std::string(65, 'a'), 1, std::nullopt},
      {"nothing there", "/ x", 1, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(name_after_slash_ok(row.text, row.pos), row.end);
  }
}

}  // namespace
}  // namespace nolvane::app
