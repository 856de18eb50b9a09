/*
 * Holds request lines, identity lines and key fingerprints to exact results. The first test runs a
 * table of lines through the parser and compares the whole outcome, either the request or the
 * error text, then calls the two name checks directly. The second test compares the hex reader,
 * the identity line and the fingerprint with literal text. A reworded error therefore fails here
 * too.
 */
#include "core/agent/outside_lines.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace nolvane::core::agent {
namespace {

// 64 lower-case hex digits, an even count, so the key itself passes and a row that uses it turns
// on another field.
const std::string kKeyHex = std::string(64, 'a');

TEST(OutsideRequestLine, Rows) {
  struct Row {
    const char* name;
    std::string line;
    expected<OutsideAgentRequest, std::string> want;
  };
  auto fail = [](std::string text) {
    return expected<OutsideAgentRequest, std::string>(unexpected(std::move(text)));
  };
  // Ends in a colon, so the version comes right after it: p + "x:" gives the version "x" and p +
  // ":" an empty one.
  const std::string p = "nolvane-connector-request:";
  const std::string start_text = "the line must start with nolvane-connector-request:1:";
  // The version is judged before the fields behind it are counted: the version 2 row has no name
  // or provider, yet the answer is about the newer version. Some values sit just past a limit,
  // such as 18446744073709551616, which is 2 to the 64th. The key of 258 digits has an even
  // length, so its refusal comes from its size. The model takes the rest of the line, so
  // "qwen3:cloud" keeps its colon.
  const Row rows[] = {
      {"white space around", "  \n" + p + "1:" + kKeyHex + ":Desk Bot:anthropic\r\n",
       OutsideAgentRequest{kKeyHex, "Desk Bot", "anthropic", std::nullopt}},
      {"model with colons", p + "1:" + kKeyHex + ":Desk Bot:ollama-cloud:qwen3:cloud",
       OutsideAgentRequest{kKeyHex, "Desk Bot", "ollama-cloud", "qwen3:cloud"}},
      {"no colon after the version", p + "1", fail(start_text)},
      {"another prefix", "nolvane-connector-identity:1:x", fail(start_text)},
      {"prefix in capitals", "NOLVANE-CONNECTOR-REQUEST:1:" + kKeyHex + ":a:other", fail(start_text)},
      {"version x", p + "x:" + kKeyHex, fail("the version \"x\" is not a number")},
      {"version empty", p + ":" + kKeyHex, fail("the version \"\" is not a number")},
      {"version beyond 64 bits", p + "18446744073709551616:a",
       fail("the version \"18446744073709551616\" is not a number")},
      {"version 2", p + "2:" + kKeyHex, fail("this line was made by a newer nolvane; update nolvane")},
      {"version 0", p + "0:" + kKeyHex, fail("version 0 is not one this nolvane knows")},
      {"version +1", p + "+1:" + kKeyHex + ":Bot:other",
       OutsideAgentRequest{kKeyHex, "Bot", "other", std::nullopt}},
      {"version 01", p + "01:" + kKeyHex + ":Bot:other",
       OutsideAgentRequest{kKeyHex, "Bot", "other", std::nullopt}},
      {"stops after the key", p + "1:" + kKeyHex,
       fail("the line must name the key, the name and the provider")},
      {"stops after the name", p + "1:" + kKeyHex + ":Bot", fail("the line must name the provider")},
      {"empty key", p + "1::Bot:other", fail("the line names no signature key")},
      {"key with a capital", p + "1:aA:Bot:other",
       fail("the signature key must be lower-case hex of even length")},
      {"key of odd length", p + "1:abc:Bot:other",
       fail("the signature key must be lower-case hex of even length")},
      {"key of 258", p + "1:" + std::string(258, 'a') + ":Bot:other", fail("the signature key is too long")},
      {"empty name", p + "1:" + kKeyHex + "::other", fail("the line names no name")},
      {"name of 41", p + "1:" + kKeyHex + ":" + std::string(41, 'a') + ":other",
       fail("the name must be at most 40 characters")},
      {"name _bot", p + "1:" + kKeyHex + ":_bot:other",
       fail("the name \"_bot\" does not clean to a device name (letters, digits, '-' and '_', starting with "
            "a letter "
            "or digit): \"_bot\"")},
      {"name Bot!", p + "1:" + kKeyHex + ":Bot!:other",
       fail("the name may hold only letters, digits, spaces, '-' and '_' (found '!')")},
      {"name with a quote", p + "1:" + kKeyHex + ":Bo't:other",
       fail("the name may hold only letters, digits, spaces, '-' and '_' (found '\\'')")},
      {"provider in capitals", p + "1:" + kKeyHex + ":Bot:Anthropic",
       fail("the provider must be one of anthropic, ollama-local, ollama-cloud, other")},
      {"trailing colon",
       p + "1:" + kKeyHex + ":Bot:other:", fail("the model must not be empty when it is given")},
      {"model with a path", p + "1:" + kKeyHex + ":Bot:other:org/model-1.5:cloud",
       OutsideAgentRequest{kKeyHex, "Bot", "other", "org/model-1.5:cloud"}},
      {"model of 65", p + "1:" + kKeyHex + ":Bot:other:" + std::string(65, 'm'),
       fail("the model must be at most 64 characters")},
      {"model with a blank", p + "1:" + kKeyHex + ":Bot:other:a b",
       fail("the model may hold only letters, digits, '.', '-', '_', '/' and ':' (found ' ')")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_outside_request_line(row.line), row.want);
  }
  // Asked directly because a request line is split at its colons: there "a:b" would arrive as the
  // name "a" and the next field "b".
  EXPECT_EQ(check_outside_name_text("a:b"), unexpected(std::string("the name must not contain ':'")));
  // The blank becomes '-' here, while the parsed request above keeps "Desk Bot" as written.
  EXPECT_EQ(check_outside_agent_name("Desk Bot"), std::string("Desk-Bot"));
}

TEST(OutsideIdentityLine, Golden) {
  EXPECT_EQ(hex_decode_lower("00ff"), (Bytes{0x00, 0xff}));
  // Two digits, so the capital alone gets it refused; it is not folded to lower case.
  EXPECT_EQ(hex_decode_lower("0F"), std::nullopt);
  const std::string line =
      connector_identity_line("0123456789abcdef0123456789abcdef/agent.0123456789ab.Desk-Bot", Bytes(32, 0));
  EXPECT_TRUE(line.starts_with("nolvane-connector-identity:1:30313233"));
  EXPECT_TRUE(line.ends_with(":66687aadf862bd776c8f"));
  EXPECT_EQ(key_fingerprint_text(Bytes(32, 0)), "6668 7aad f862 bd77 6c8f");
  // No bytes still give a full text: 20 digits in five groups of four, with four blanks between
  // them, make 24. make_outside_request_preview passes no bytes when a key does not decode.
  EXPECT_EQ(key_fingerprint_text(Bytes{}).size(), 24u);
}

}  // namespace
}  // namespace nolvane::core::agent
