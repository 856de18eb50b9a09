#include "agent-run/prepare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent-run/claude_run.h"
#include "agent-run/test_support.h"

namespace nolvane::agent_run {
namespace {

namespace fs = std::filesystem;
using testing::count_entries;
using testing::kStandinBin;
using testing::standin_record;
using testing::TempDir;
using testing::write_text;

// A value that is not an array gives an empty list, and an item that is not a string becomes "?",
// so a wrong type shows up as a failed comparison and not as a null dereference.
std::vector<std::string> strings_of(const json::Value& value) {
  std::vector<std::string> out;
  if (value.if_array() == nullptr) return out;
  for (const auto& item : *value.if_array())
    out.push_back(item.if_string() != nullptr ? *item.if_string() : "?");
  return out;
}

// GoogleTest makes a new fixture for each test, so the temporary folder, and the records and run
// folders under it, are not shared between tests.
class PrepareTest : public ::testing::Test {
 protected:
  fs::path records() const { return dir_.path() / "records"; }
  fs::path runs() const { return dir_.path() / "runs"; }

  // The smallest setup that is accepted: no folders, skills or tools. The credential stays at the
  // variant's first alternative, the subscription, until a test assigns another.
  AgentRunSetup setup() const {
    AgentRunSetup s;
    s.model = "standin:none";
    s.runs_folder = runs();
    s.usd = 0.5;
    s.secs = 30;
    s.turns = 4;
    return s;
  }

  // A mix of names to keep and names to drop. The lower and mixed case ones show that names are
  // kept whatever their case, and "Path" beside "PATH" that the two stay separate variables.
  Environment own() const {
    return {{"PATH", kStandinBin},  {"XDG_NOLVANE_STANDIN", records().string()}, {"lc_all", "C"},
            {"Xdg_x", "y"},         {"ANTHROPIC_API_KEY", "sk-made-up-test"},    {"SECRET_THING", "no"},
            {"Path", "/mixed/case"}};
  }

  // Prepares and runs the stand-in; its record of what it was handed.
  json::Value run_and_record(const AgentRunSetup& s, const CredentialContext& context = {}) {
    // Made anew on each call, because tests remove this folder between runs.
    fs::create_directories(records());
    auto plan = prepare_agent_run(s, context, own());
    EXPECT_TRUE(plan) << plan.error();
    // EXPECT_TRUE only notes the failure and carries on, so the empty plan must not be
    // dereferenced below.
    if (!plan) return {};
    auto report = run_claude_code(*plan, "the prompt", [](std::string_view) {});
    EXPECT_TRUE(report) << report.error().text;
    EXPECT_EQ(report->outcome, RunOutcome(RunFinished{})) << std::get_if<RunFailed>(&report->outcome)->text;
    // The record is read before the local plan goes out of scope and takes its run folder with it,
    // so callers see the runs folder as it is after the run.
    return standin_record(records());
  }

  TempDir dir_;
};

TEST_F(PrepareTest, AnAgentWithoutFoldersStartsInItsRunFolder) {
  auto record = run_and_record(setup());
  auto args = strings_of(*record.find("args"));
  // Without extra folders the list is exactly the fixed part, indexes 0 to 25. Other tests rely on
  // this: settings at 11, the tool file at 17, the budget at 25, and folder arguments from 26 on.
  ASSERT_EQ(args.size(), 26u);
  EXPECT_TRUE(record.find("cwd")->if_string()->ends_with("/start"));
  EXPECT_EQ(args[9], "");
  EXPECT_EQ(*record.find("tool_config")->if_string(), R"({"mcpServers":{}})");
  auto settings = json::parse(args[11]);
  ASSERT_TRUE(settings);
  const auto* deny = settings->find("permissions")->find("deny");
  EXPECT_EQ(deny->if_array()->size(), 13u);
  EXPECT_EQ(strings_of(*deny)[0], "Read(//**/.env*)");
  EXPECT_TRUE(settings->find("permissions")->find("allow")->if_array()->empty());
  EXPECT_EQ(*record.find("prompt")->if_string(), "the prompt");
  EXPECT_TRUE(record.find("instructions")->if_string()->starts_with(agent_system_prompt()));
  // The plan was dropped when run_and_record returned, so its folder must be gone by now.
  EXPECT_EQ(count_entries(runs(), "run-"), 0);
}

TEST_F(PrepareTest, FoldersSkillsAndToolsReachTheCommandLine) {
  fs::path docs = dir_.path() / "docs";
  fs::path open = dir_.path() / "open";
  fs::path skill = open / "skill";
  fs::create_directories(docs);
  write_text(skill / "SKILL.md", "Do the thing.");
  auto s = setup();
  // The first folder becomes the start folder and is not repeated as an argument; the second is
  // passed with --add-dir. The skill gets its own --add-dir although it lies inside the open
  // folder.
  s.folders = {{docs.string(), false}, {open.string(), true}};
  s.skills = {skill.string()};
  s.tools = {{.name = "t", .command = "/bin/tool", .args = {"a"}, .allowed = {"x", "y", "z"}}};
  auto record = run_and_record(s);
  auto args = strings_of(*record.find("args"));
  EXPECT_EQ(*record.find("cwd")->if_string(), fs::canonical(docs).string());
  EXPECT_EQ(std::vector<std::string>(args.begin() + 26, args.end()),
            (std::vector<std::string>{"--add-dir", fs::canonical(open).string(), "--add-dir",
                                      fs::canonical(skill).string()}));
  auto settings = json::parse(args[11]);
  EXPECT_EQ(strings_of(*settings->find("permissions")->find("allow")),
            (std::vector<std::string>{"mcp__t__x", "mcp__t__y", "mcp__t__z"}));
  auto deny = strings_of(*settings->find("permissions")->find("deny"));
  // The 13 rules of a run without folders, plus one for the single folder whose subfolders are
  // closed.
  ASSERT_EQ(deny.size(), 14u);
  EXPECT_EQ(deny[13], "Read(/" + fs::canonical(docs).string() + "/*/**/*)");
  EXPECT_EQ(*record.find("tool_config")->if_string(),
            R"({"mcpServers":{"t":{"args":["a"],"command":"/bin/tool","type":"stdio"}}})");
  EXPECT_THAT(*record.find("instructions")->if_string(), ::testing::HasSubstr("# Skill: skill"));
}

TEST_F(PrepareTest, TheToolConfigurationAndInstructionsAreOnlyInPrivateFiles) {
  auto mode_of = [](const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits, so that the result compares directly with 0700 or 0600.
    return st.st_mode & 07777;
  };
  auto s = setup();
  s.tools = {{.name = "t", .command = "/bin/tool", .args = {"--token", "tok-made-up"}, .allowed = {"x"}}};
  // Prepared but not run: the files are examined while this plan still owns their folder.
  auto plan = prepare_agent_run(s, {}, own());
  ASSERT_TRUE(plan) << plan.error();
  for (const auto& arg : plan->args) {
    EXPECT_EQ(arg.find("tok-made-up"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("/bin/tool"), std::string::npos) << arg;
  }
  const fs::path config = plan->args[17];
  EXPECT_EQ(config.parent_path(), plan->run_folder);
  EXPECT_EQ(
      testing::read_text(config),
      R"({"mcpServers":{"t":{"args":["--token","tok-made-up"],"command":"/bin/tool","type":"stdio"}}})");
  EXPECT_EQ(mode_of(plan->run_folder), 0700u);
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(mode_of(plan->args[7]), 0600u);
}

// A tool's token reaches it through the environment its private tool file
// gives it, never through an argument; a secret not kept stops the run.
TEST_F(PrepareTest, AToolsSecretsReachOnlyItsPrivateToolFile) {
  auto s = setup();
  s.tools = {{.name = "t", .command = "/bin/tool", .args = {"a"}, .allowed = {"x"}, .secrets = {"GH_TOKEN"}}};
  CredentialContext context;
  context.tool_secrets.emplace("GH_TOKEN", core::login::SecretText("tok-made-up"));
  auto plan = prepare_agent_run(s, context, own());
  ASSERT_TRUE(plan) << plan.error();
  for (const auto& arg : plan->args) EXPECT_EQ(arg.find("tok-made-up"), std::string::npos) << arg;
  // The run's own environment must be free of the token as well; it belongs only in the "env"
  // object of the tool's entry.
  for (const auto& [name, value] : plan->environment)
    EXPECT_EQ(value.find("tok-made-up"), std::string::npos) << name;
  EXPECT_EQ(testing::read_text(plan->args[17]),
            R"({"mcpServers":{"t":{"args":["a"],"command":"/bin/tool","env":{"GH_TOKEN":"tok-made-up"},)"
            R"("type":"stdio"}}})");

  // The same setup with an empty context: the secret is named but has no value, which is refused
  // before a plan exists.
  auto missing = prepare_agent_run(s, {}, own());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "the tool t takes the secret GH_TOKEN, which is not kept on this computer; save it first");
}

TEST_F(PrepareTest, BudgetsAreWrittenWithoutExponent) {
  // The last value is the telling one: default stream formatting would write 0.000001 as 1e-06.
  for (auto [usd, text] :
       std::vector<std::pair<double, std::string>>{{2, "2"}, {0.25, "0.25"}, {0.000001, "0.000001"}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(budget_text(usd), text);
    auto s = setup();
    s.usd = usd;
    auto record = run_and_record(s);
    EXPECT_EQ(strings_of(*record.find("args"))[25], text);
    // Otherwise the next round could find the record of this one.
    fs::remove_all(records());
  }
}

TEST_F(PrepareTest, EachCredentialGivesItsEnvironment) {
  auto env_of = [](const json::Value& record) {
    std::map<std::string, std::string> out;
    for (const auto& m : *record.find("env")->if_object()) out[m.key] = *m.value.if_string();
    return out;
  };
  auto s = setup();
  auto sub = env_of(run_and_record(s));
  // own() does hold this key, so its absence shows that a subscription run does not inherit it.
  EXPECT_FALSE(sub.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(sub.contains("SECRET_THING"));
  EXPECT_EQ(sub["lc_all"], "C");
  EXPECT_EQ(sub["Xdg_x"], "y");
  EXPECT_EQ(sub["PATH"], kStandinBin);
  EXPECT_EQ(sub["Path"], "/mixed/case");
  EXPECT_EQ(sub["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"], "1");
  fs::remove_all(records());

  s.credential = ApiKeyCredential{"p1"};
  auto api =
      env_of(run_and_record(s, {.provider = core::agent::ProviderInfo{.id = "p1", .kind = "claude_api"},
                                .key = core::login::SecretText(" sk-made-up ")}));
  // The key arrives with its surrounding spaces untouched, although a key of nothing but spaces is
  // refused as empty.
  EXPECT_EQ(api["ANTHROPIC_API_KEY"], " sk-made-up ");
  fs::remove_all(records());

  s.credential = AddressCredential{"http://127.0.0.1:11434"};
  // No provider or key is passed along: an address is enough by itself.
  auto ollama = env_of(run_and_record(s));
  EXPECT_EQ(ollama["ANTHROPIC_BASE_URL"], "http://127.0.0.1:11434");
  EXPECT_FALSE(ollama["ANTHROPIC_AUTH_TOKEN"].empty());
  EXPECT_EQ(ollama["ANTHROPIC_API_KEY"], "");
  // Each of these names must lead to the setup's own model, so that none of them selects a
  // different one.
  for (auto name : {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                    "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_SMALL_FAST_MODEL"}) {
    EXPECT_EQ(ollama[name], "standin:none") << name;
  }
}

// One way to spoil a valid setup. The change receives the setup, the context and the root of the
// test's folder tree; the text is the whole expected error, not a part of it.
struct RefusalCase {
  std::string name;
  std::function<void(AgentRunSetup&, CredentialContext&, const fs::path&)> change;
  std::string text;
};

TEST_F(PrepareTest, EveryRefusalLeavesNoRunFolder) {
  fs::path root = dir_.path() / "tree";
  write_text(root / "file.txt", "x");
  write_text(root / "locked" / "skill" / "SKILL.md", "s");
  // SKILL.md is a folder here, to show that an entry of that name is not enough.
  fs::create_directories(root / "noskill" / "SKILL.md");
  fs::create_directories(root / "a");
  fs::create_directories(root / "has#hash");
  // Messages about missing or wrong entries quote the path as it was given; those about
  // duplicates, overlaps and pattern characters quote the resolved one, hence the two ways of
  // building the texts below.
  std::string canon = fs::canonical(root).string();
  const std::vector<RefusalCase> cases = {
      {"no turns", [](auto& s, auto&, auto&) { s.turns = 0; }, "max_turns must be at least 1"},
      {"missing folder", [](auto& s, auto&, auto& r) { s.folders = {{(r / "gone").string(), true}}; },
       "folder not found: " + (root / "gone").string() + ": No such file or directory"},
      {"a file as folder", [](auto& s, auto&, auto& r) { s.folders = {{(r / "file.txt").string(), true}}; },
       (root / "file.txt").string() + " is not a folder"},
      {"folder twice",
       [](auto& s, auto&, auto& r) {
         // "a" and "a/" resolve to the same folder, and a different subfolders setting does not
         // make them two.
         s.folders = {{(r / "a").string(), true}, {(r / "a/").string(), false}};
       },
       canon + "/a is given twice"},
      {"skill inside a closed folder",
       [](auto& s, auto&, auto& r) {
         // The skill itself is complete; only the closed parent makes it refused. The skill inside
         // an open folder in the earlier test is accepted.
         s.folders = {{(r / "locked").string(), false}};
         s.skills = {(r / "locked" / "skill").string()};
       },
       canon + "/locked/skill lies inside " + canon +
           "/locked, whose subfolders the agent may not read; allow that folder's subfolders, or remove one "
           "of the two"},
      {"a closed folder whose path holds a pattern character",
       [](auto& s, auto&, auto& r) { s.folders = {{(r / "has#hash").string(), false}}; },
       canon + "/has#hash: nolvane cannot keep the run out of this folder's subfolders, because its path "
               "contains "
               "'#'. Rename the folder, or allow its subfolders."},
      {"a folder called SKILL.md", [](auto& s, auto&, auto& r) { s.skills = {(r / "noskill").string()}; },
       "the skill folder " + (root / "noskill").string() + " has no SKILL.md"},
      {"a tool twice",
       [](auto& s, auto&, auto&) {
         // The name alone decides: the different commands do not tell the two tools apart.
         s.tools = {{.name = "t", .command = "c", .allowed = {"a"}},
                    {.name = "t", .command = "d", .allowed = {"a"}}};
       },
       "the tool t is given twice"},
      {"address without scheme",
       [](auto& s, auto&, auto&) { s.credential = AddressCredential{"localhost:11434"}; },
       "provider address localhost:11434 must start with http:// or https://"},
      {"blank key",
       [](auto& s, auto& c, auto&) {
         // Credential and provider agree on p1, which leaves the blank key as the only fault.
         s.credential = ApiKeyCredential{"p1"};
         c.provider = core::agent::ProviderInfo{.id = "p1", .kind = "claude_api"};
         c.key = core::login::SecretText("  ");
       },
       "the provider key p1 is missing or empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh valid setup, so the error can only come from its own change.
    auto s = setup();
    CredentialContext context;
    c.change(s, context, root);
    auto plan = prepare_agent_run(s, context, own());
    // Must be an ASSERT: the error is read next, and there is one only when preparing failed.
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.text);
    EXPECT_EQ(count_entries(runs(), "run-"), 0);
  }
  // Not a refusal: on Linux folders differing only in letter case are two.
  fs::create_directories(root / "A");
  auto s = setup();
  s.folders = {{(root / "a").string(), true}, {(root / "A").string(), true}};
  auto plan = prepare_agent_run(s, {}, own());
  ASSERT_TRUE(plan) << plan.error();
  // "a" is the start folder, so "A" appearing as the added folder shows that both were kept.
  EXPECT_EQ(std::vector<std::string>(plan->args.end() - 2, plan->args.end()),
            (std::vector<std::string>{"--add-dir", canon + "/A"}));
}

}  // namespace
}  // namespace nolvane::agent_run
