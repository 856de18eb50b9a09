/*
 * Pins the stored format of the agent records: which JSON texts read as which record, the exact
 * refusal texts, and the exact bytes written. Tables go through read_as, which calls the JSON
 * reader directly, while a separate test covers the longer refusals of parse_agent_setup and
 * parse_providers. The fingerprint test comes last and depends on the written text, since any
 * change in key order or number form alters the hash. Such a change would therefore also part
 * stored fingerprints from the setups they were taken over.
 */
#include "core/agent/records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace nolvane::core::agent {
namespace {

// Throws when the text is not JSON at all, so that a refusal compared in a table can only come
// from reading the value into a record.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw std::runtime_error(value.error());
  return std::move(*value);
}

// Gives the bare refusal, such as "missing field `path`", without the words that parse_agent_setup
// or parse_providers put in front.
template <typename T>
expected<T, std::string> read_as(std::string_view text) {
  return json::from_value<T>(parsed(text));
}

std::string setup_text(const AgentSetup& setup) {
  std::string out;
  append_json(out, setup);
  return out;
}

// No AgentSetup field is required, so {} is a complete setup. The written text names every key
// even at its default, testPassed as null included; this is the very text that the fingerprint of
// a default setup is taken over.
TEST(AgentSetupRecord, EmptyObjectReadsAsDefaultsAndWritesTheDefaultText) {
  auto setup = read_as<AgentSetup>("{}");
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(*setup, AgentSetup{});
  EXPECT_EQ(
      setup_text(*setup),
      R"({"folders":[],"skills":[],"tools":[],"provider":"","model":"","limits":{"secs":300,"usd":0.5,"turns":30},"globalClaudeMd":false,"testPassed":null})");
}

// Each row reads one text as an AgentSetup: the setup it gives, or the
// refusal text.
TEST(AgentSetupRecord, ReadsAndRefusals) {
  struct Row {
    const char* name;
    const char* json;
    expected<AgentSetup, std::string> want;
  };
  // Replaces the limits and leaves the rest at defaults, so a row also shows that reading limits
  // touches nothing else.
  auto with_limits = [](Limits limits) {
    AgentSetup s;
    s.limits = limits;
    return s;
  };
  // Expected from the array form ["/a"]: the element left out takes its default, so subfolders is
  // false.
  AgentSetup one_folder;
  one_folder.folders = {{"/a", false}};
  // Only name and command are required, so ["t","/bin/t"] is enough and args, allowed and secrets
  // stay empty.
  AgentSetup two_element_tool;
  two_element_tool.tools = {{"t", "/bin/t", {}, {}}};
  AgentSetup tested;
  tested.test_passed = "ab";
  // An array gives the fields by position. Optional ones may be missing at the end, so [60] sets
  // secs and keeps 0.5 and 30, but a required one may not, and a third element for the two-field
  // FolderSpec is refused. A whole number is accepted for usd, yet 300.0 is not accepted for secs.
  // 4294967296 is 2^32, one more than turns can hold. Null is refused for usd and provider but
  // reads as none for testPassed, whose field is an optional.
  const Row rows[] = {
      {"empty limits object", R"({"limits":{}})", with_limits({300, 0.5, 30})},
      {"empty limits array", R"({"limits":[]})", with_limits({300, 0.5, 30})},
      {"limits with secs only", R"({"limits":{"secs":600}})", with_limits({600, 0.5, 30})},
      {"limits array of one", R"({"limits":[60]})", with_limits({60, 0.5, 30})},
      {"usd 2 reads as 2.0", R"({"limits":{"usd":2}})", with_limits({300, 2.0, 30})},
      {"zero secs and turns read", R"({"limits":{"secs":0,"turns":0}})", with_limits({0, 0.5, 0})},
      // A whole number written with a fraction is not a u64.
      {"secs 300.0", R"({"limits":{"secs":300.0}})",
       unexpected(std::string("invalid type: floating point `300.0`, expected u64"))},
      {"secs 1.5", R"({"limits":{"secs":1.5}})",
       unexpected(std::string("invalid type: floating point `1.5`, expected u64"))},
      {"secs -1", R"({"limits":{"secs":-1}})",
       unexpected(std::string("invalid value: integer `-1`, expected u64"))},
      {"turns beyond u32", R"({"limits":{"turns":4294967296}})",
       unexpected(std::string("invalid value: integer `4294967296`, expected u32"))},
      {"usd null", R"({"limits":{"usd":null}})", unexpected(std::string("invalid type: null, expected f64"))},
      {"limits a string", R"({"limits":"x"})",
       unexpected(std::string("invalid type: string \"x\", expected struct Limits"))},
      {"provider null", R"({"provider":null})",
       unexpected(std::string("invalid type: null, expected a string"))},
      {"testPassed null", R"({"testPassed":null})", AgentSetup{}},
      {"testPassed text", R"({"testPassed":"ab"})", tested},
      // Keys match by exact bytes; others are passed over whatever they hold.
      {"key in another case", R"({"Folders":5,"extra":{"x":[1]}})", AgentSetup{}},
      {"folder without path", R"({"folders":[{"subfolders":true}]})",
       unexpected(std::string("missing field `path`"))},
      {"folder array of one", R"({"folders":[["/a"]]})", one_folder},
      {"folder array of three", R"({"folders":[["/a",true,1]]})",
       unexpected(std::string("invalid length 3, expected fewer elements in array"))},
      {"tool with name alone", R"({"tools":[{"name":"t"}]})",
       unexpected(std::string("missing field `command`"))},
      {"tool empty object", R"({"tools":[{}]})", unexpected(std::string("missing field `name`"))},
      {"tool array of one", R"({"tools":[["t"]]})",
       unexpected(std::string("invalid length 1, expected struct ToolSpec with 5 elements"))},
      {"tool array of two", R"({"tools":[["t","/bin/t"]]})", two_element_tool},
      {"tool a string", R"({"tools":["t"]})",
       unexpected(std::string("invalid type: string \"t\", expected struct ToolSpec"))},
      {"skills not a list", R"({"skills":"a"})",
       unexpected(std::string("invalid type: string \"a\", expected a sequence"))},
      {"a number", "5", unexpected(std::string("invalid type: integer `5`, expected struct AgentSetup"))},
  };
  for (const Row& row : rows) {
    // Names the row in a failure, as the table shares one EXPECT.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_as<AgentSetup>(row.json), row.want);
  }
}

// A tool's secrets are written only when it has any, so that the stored
// text of a setup without them stays as it was.
TEST(AgentSetupRecord, AToolsSecretsAreWrittenOnlyWhenNamed) {
  // Both texts are compact and in declared key order, because each must come back byte for byte
  // after being read and written.
  const std::string plain = R"({"name":"t","command":"/bin/t","args":["a"],"allowed":["x"]})";
  const std::string named =
      R"({"name":"t","command":"/bin/t","args":["a"],"allowed":["x"],"secrets":["GH_TOKEN"]})";
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
  };
  const Row rows[] = {{"no secrets", plain, {}}, {"one secret", named, {"GH_TOKEN"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto tool = read_as<ToolSpec>(row.text);
    // Stops here on a refusal, since the lines below use the tool and a refused read has none.
    ASSERT_TRUE(tool) << tool.error();
    EXPECT_EQ(tool->secrets, row.secrets);
    std::string written;
    append_json(written, *tool);
    EXPECT_EQ(written, row.text);
  }
}

// The same reader refusal appears after a prefix that tells the two stored settings apart. The
// second case passes an array, the form a provider list is stored in.
TEST(AgentSetupRecord, StoredSetupRefusalsNameTheSetup) {
  EXPECT_EQ(parse_agent_setup(parsed(R"({"folders":[{}]})")),
            unexpected(std::string("the setup on this computer is damaged: missing field `path`")));
  EXPECT_EQ(parse_providers(parsed(R"([{"id":"p"}])")),
            unexpected(std::string("the providers on this computer are damaged: missing field `kind`")));
}

TEST(ProviderAndRoomRecords, ReadsAndRefusals) {
  struct Row {
    const char* name;
    const char* json;
    expected<ProviderInfo, std::string> want;
  };
  // Fields are checked in declared order, so {} reports `id` first and `kind` only once an id is
  // there. A null baseUrl reads the same as a missing one.
  const Row providers[] = {
      {"empty object", "{}", unexpected(std::string("missing field `id`"))},
      {"id alone", R"({"id":"p"})", unexpected(std::string("missing field `kind`"))},
      {"null address", R"({"id":"p","kind":"ollama","baseUrl":null})",
       ProviderInfo{"p", "ollama", std::nullopt}},
      // The reader takes any kind; a run refuses one it does not know.
      {"unknown kind", R"({"id":"p","kind":"grok"})", ProviderInfo{"p", "grok", std::nullopt}},
  };
  for (const Row& row : providers) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_as<ProviderInfo>(row.json), row.want);
  }
  // With no address the key is left out altogether rather than written as null, even for the kind
  // that may have one.
  std::string written;
  append_json(written, ProviderInfo{"p", "ollama", std::nullopt});
  EXPECT_EQ(written, R"({"id":"p","kind":"ollama"})");

  struct RoomRow {
    const char* name;
    const char* json;
    expected<AgentRoom, std::string> want;
  };
  // What {"answers":{"own":null}} must read as: the same as the plain word "own", with the other
  // fields at their defaults.
  AgentRoom own;
  own.answers = Answers::Own;
  // The words of reacts and answers match in exact case, so "Mine" and "EVERY" are refused. Each
  // may also be an object with a single key, the word, whose value must be null: {"own":1} fails
  // on the value and {} on the missing key. Unlike label, reacts does not take null as absent.
  const RoomRow rooms[] = {
      {"empty object", "{}", AgentRoom{std::nullopt, {}, Reacts::Mine, Answers::Review, true}},
      {"capital M", R"({"reacts":"Mine"})",
       unexpected(std::string("unknown variant `Mine`, expected one of `click`, `mine`, `anyone`, `every`"))},
      {"EVERY", R"({"reacts":"EVERY"})",
       unexpected(
           std::string("unknown variant `EVERY`, expected one of `click`, `mine`, `anyone`, `every`"))},
      {"answers as a one-key object", R"({"answers":{"own":null}})", own},
      {"answers an empty object", R"({"answers":{}})",
       unexpected(std::string("invalid value: map, expected map with a single key"))},
      {"answers word with a value", R"({"answers":{"own":1}})",
       unexpected(std::string("invalid type: integer `1`, expected unit"))},
      {"answers unknown", R"({"answers":"later"})",
       unexpected(std::string("unknown variant `later`, expected `review` or `own`"))},
      {"reacts null", R"({"reacts":null})",
       unexpected(std::string("invalid type: null, expected string or map"))},
      {"files a string", R"({"files":"yes"})",
       unexpected(std::string("invalid type: string \"yes\", expected a boolean"))},
  };
  for (const RoomRow& row : rooms) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_as<AgentRoom>(row.json), row.want);
  }
  // One bad room fails the whole map.
  EXPECT_EQ(read_as<AgentRooms>(R"({"r1":{},"r2":{"files":"yes"}})"),
            unexpected(std::string("invalid type: string \"yes\", expected a boolean")));
  // A required field is demanded even when the other one is present.
  EXPECT_EQ(read_as<DraftFile>(R"({"text":"x"})"), unexpected(std::string("missing field `name`")));
}

// Goldens computed outside this code over the texts the format fixes.
TEST(AgentSetupFingerprint, Goldens) {
  // The hash of the default text, so a changed default or a new key that is always written breaks
  // this line first.
  EXPECT_EQ(agent_setup_fingerprint(AgentSetup{}),
            "cd7aa3a398aab11815339463c80629b37c69a1c5be721dc1679776a8de3eac0f");
  // The tool names no secrets, so its text has no such key, and the amount 2 is hashed as 2.0
  // because usd is a double. Altering these values calls for new hashes.
  AgentSetup setup;
  setup.folders = {{"/srv/docs", true}};
  setup.tools = {{"files", "/usr/bin/mcp-files", {"--ro"}, {"read", "search"}}};
  setup.provider = "a1b2c3d4e5f6";
  setup.model = "sonnet";
  setup.limits = {600, 2, 30};
  EXPECT_EQ(agent_setup_fingerprint(setup),
            "dc11812637deea6fbc74e368e198116be76827f5ce3bd9189aea1751df5c6b57");
  // Same hash as above: test_passed is cleared before hashing, so recording a pass does not undo
  // it.
  setup.test_passed = "anything";
  EXPECT_EQ(agent_setup_fingerprint(setup),
            "dc11812637deea6fbc74e368e198116be76827f5ce3bd9189aea1751df5c6b57");
  // The exponent form of a small amount is part of the fingerprint.
  setup.limits.usd = 0.000001;
  // The amount is hashed as 1e-6; writing it as 0.000001 would give another hash. test_passed is
  // still set from the step above and still has no effect.
  EXPECT_EQ(agent_setup_fingerprint(setup),
            "426439b2221d15ba13560622e8d4f47eea789a9f935664e0dbefcaa32904e490");

  // A difference of 0.00000001 must reach the text. If amounts were rounded on writing, a setup
  // with another spending limit would share the fingerprint of the tested one.
  AgentSetup changed;
  changed.limits.usd = 0.50000001;
  EXPECT_NE(agent_setup_fingerprint(changed), agent_setup_fingerprint(AgentSetup{}));
  // Back to defaults, so that the amount is the only thing that differs in the last check.
  changed = AgentSetup{};
  changed.limits.usd = std::numeric_limits<double>::quiet_NaN();
  // JSON has no form for NaN, so the key stays and its value becomes null, which keeps the text
  // valid JSON.
  EXPECT_NE(setup_text(changed).find(R"("usd":null)"), std::string::npos);
}

}  // namespace
}  // namespace nolvane::core::agent
