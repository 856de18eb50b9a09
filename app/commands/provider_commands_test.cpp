#include "app/commands/provider_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/testing/shell_harness.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/store/settings.h"

namespace nolvane::app::agents {
namespace {

using testing::object_of;

class ProviderCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    core::store::Store store =
        core::rooms::testing::open_store(dir_, "device", std::string(32, 'a') + "/desk");
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)),
                                                 "http://127.0.0.1:9", {});
    ASSERT_TRUE(client);
    lock_app_state(core())->device.emplace(std::move(*client));
  }
  SharedCore& core() { return *shell_.state->core(); }
  std::string text_of(std::string_view name, const json::Value& args) {
    auto answer = shell_.call(name, args);
    if (!answer) return "no answer";
    if (!*answer) return "error: " + answer->error();
    return json::write(**answer);
  }
  std::string add(json::Value args) { return text_of("add_provider", args); }
  std::string id_of(const std::string& answer) { return *json::parse(answer)->find("id")->if_string(); }
  std::string listed() { return text_of("providers", json::Object{}); }

  core::store::testing::TempDir dir_;
  testing::ShellHarness shell_;
};

TEST_F(ProviderCommands, AKeyLivesOnlyInTheKeyStoreAndRepeatsAreRefused) {
  EXPECT_EQ(listed(), "[]");
  const std::string secret = "sk-ant-secret-0123";
  const std::string first = add(object_of({{"kind", "claude_api"}, {"key", "  " + secret + " "}}));
  ASSERT_EQ(first.rfind("{", 0), 0u) << first;
  const std::string id = id_of(first);
  EXPECT_EQ(first, R"({"id":")" + id + R"(","kind":"claude_api"})");
  auto kept = shell_.secrets.peek("provider-" + id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(kept->first.begin(), kept->first.end()), secret) << "kept trimmed";
  EXPECT_EQ(listed().find(secret), std::string::npos);

  const std::size_t entries = shell_.secrets.size();
  struct Row {
    const char* name;
    json::Value args;
    const char* want;
  };
  const Row rows[] = {
      {"the same key with spaces", object_of({{"kind", "claude_api"}, {"key", "\t" + secret}}),
       "this Claude API key is already a provider on this computer"},
      {"a blank key", object_of({{"kind", "claude_api"}, {"key", "   "}}), "the Claude API needs a key"},
      {"a kind in capitals", object_of({{"kind", "Claude_API"}, {"key", "k"}}),
       "unknown provider kind Claude_API"},
      {"an address without scheme", object_of({{"kind", "ollama"}, {"baseUrl", "localhost:11434"}}),
       "the Ollama address localhost:11434 must start with http:// or https://"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(add(row.args), std::string("error: ") + row.want);
  }
  EXPECT_EQ(shell_.secrets.size(), entries) << "a refusal saves no key";

  ASSERT_EQ(add(object_of({{"kind", "subscription"}})).rfind("{", 0), 0u);
  EXPECT_EQ(add(object_of({{"kind", "subscription"}})),
            "error: the Claude subscription is already a provider on this computer");
  const std::string ollama = add(object_of({{"kind", "ollama"}, {"baseUrl", "  "}}));
  EXPECT_EQ(ollama.find("baseUrl"), std::string::npos) << ollama;
  EXPECT_EQ(add(object_of({{"kind", "ollama"}, {"baseUrl", "http://127.0.0.1:11434//"}})),
            "error: Ollama at http://127.0.0.1:11434 is already a provider on this computer");

  EXPECT_EQ(text_of("remove_provider", object_of({{"id", id}})), "null");
  EXPECT_FALSE(shell_.secrets.peek("provider-" + id));
  EXPECT_EQ(listed().find(id), std::string::npos);
  EXPECT_EQ(text_of("remove_provider", object_of({{"id", id}})), "error: no such provider on this computer");
}

TEST_F(ProviderCommands, AKeyStoreWaitingForThePersonHoldsNoCommand) {
  platform::HeldSecretStore keys;
  shell_.key_store = &keys;
  shell_.make_handle(shell_.opener);
  ASSERT_EQ(add(object_of({{"kind", "claude_api"}, {"key", "sk-ant-first"}})).rfind("{", 0), 0u);
  keys.hold();
  // The second key is compared with the first: a read that waits.
  auto adding = std::async(
      std::launch::async, [&] { return add(object_of({{"kind", "claude_api"}, {"key", "sk-ant-second"}})); });
  const bool waiting = keys.wait_for_held_get(std::chrono::seconds(10));
  auto rooms = shell_.call("rooms", json::Object{}, std::chrono::seconds(3));
  keys.release();
  EXPECT_EQ(adding.get().rfind("{", 0), 0u);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(rooms) << "rooms waited for the key store";
  EXPECT_EQ(keys.memory().size(), 2u);
}

TEST_F(ProviderCommands, ALockedKeyStoreSavesNothing) {
  shell_.secrets.fail_set(platform::SecretStoreError::locked("the collection is locked"));
  const std::string answer = add(object_of({{"kind", "claude_api"}, {"key", "sk-1"}}));
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  EXPECT_EQ(answer.find("sk-1"), std::string::npos);
  EXPECT_EQ(listed(), "[]");
}

// A tool secret's value reaches the key store only: every answer and every
// error is compared whole, so none can carry it.
TEST_F(ProviderCommands, ToolSecretsAreSavedReplacedAndRemovedByNameOnly) {
  const std::string value = "ghp_value0123";
  const auto kept_entry = [&](const char* name) -> std::optional<std::string> {
    auto kept = shell_.secrets.peek(std::string("tool-secret-") + name);
    if (!kept) return std::nullopt;
    EXPECT_EQ(kept->second, platform::SecretForm::Text);
    return std::string(kept->first.begin(), kept->first.end());
  };
  const auto kept_names = [&](json::Array names) {
    return text_of("tool_secrets_kept", object_of({{"names", json::Value(std::move(names))}}));
  };
  struct Row {
    const char* name;
    const char* command;
    json::Value args;
    const char* want;
    std::optional<std::string> gh_token;  // what "tool-secret-GH_TOKEN" holds after
  };
  const Row rows[] = {
      {"save, trimmed", "save_tool_secret", object_of({{"name", "GH_TOKEN"}, {"value", " " + value + "\n"}}),
       "null", value},
      {"replace", "save_tool_secret", object_of({{"name", "GH_TOKEN"}, {"value", value + "-2"}}), "null",
       value + "-2"},
      {"a name with -", "save_tool_secret", object_of({{"name", "GH-TOKEN"}, {"value", value}}),
       "error: secret name \"GH-TOKEN\": use letters, digits and _ only, not a digit first", value + "-2"},
      {"a digit first", "remove_tool_secret", object_of({{"name", "1GH"}}),
       "error: secret name \"1GH\": use letters, digits and _ only, not a digit first", value + "-2"},
      {"a blank value", "save_tool_secret", object_of({{"name", "GH_TOKEN"}, {"value", " \t"}}),
       "error: the secret GH_TOKEN needs a value", value + "-2"},
      {"remove", "remove_tool_secret", object_of({{"name", "GH_TOKEN"}}), "null", std::nullopt},
      {"remove again", "remove_tool_secret", object_of({{"name", "GH_TOKEN"}}), "null", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text_of(row.command, row.args), row.want);
    EXPECT_EQ(kept_entry("GH_TOKEN"), row.gh_token);
  }

  ASSERT_EQ(text_of("save_tool_secret", object_of({{"name", "API_KEY"}, {"value", value}})), "null");
  EXPECT_EQ(kept_names({"GH_TOKEN", "API_KEY"}), R"(["API_KEY"])");
  EXPECT_EQ(kept_names({"API_KEY", "a b"}),
            R"(error: secret name "a b": use letters, digits and _ only, not a digit first)");

  // A key store that fails names the secret, never its value.
  shell_.secrets.fail_set(platform::SecretStoreError::failed("the store refused"));
  EXPECT_EQ(text_of("save_tool_secret", object_of({{"name", "API_KEY"}, {"value", "ghp_new"}})),
            "error: the tool secret API_KEY could not be saved in the OS key store: the store refused");
  shell_.secrets.fail_get(platform::SecretStoreError::unavailable("no Secret Service"));
  EXPECT_EQ(kept_names({"API_KEY"}),
            "error: the tool secret API_KEY could not be read from the OS key store: no Secret Service");
  EXPECT_EQ(kept_entry("API_KEY"), value) << "a failed save keeps the old value";
}

}  // namespace
}  // namespace nolvane::app::agents
