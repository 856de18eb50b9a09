#include "core/agent/providers.h"

#include <gtest/gtest.h>

#include <map>

namespace nolvane::core::agent {
namespace {

// Keys as a credential store would hand them out; "broken" cannot be read.
ProviderKeyReader keys_of(std::map<std::string, std::string> keys) {
  return [keys = std::move(keys)](
             std::string_view id) -> expected<std::optional<login::SecretText>, std::string> {
    if (id == "broken") return unexpected(std::string("the keyring is locked"));
    auto found = keys.find(std::string(id));
    if (found == keys.end()) return std::optional<login::SecretText>();
    return std::optional<login::SecretText>(login::SecretText(found->second));
  };
}

TEST(AddProviderChecks, Rows) {
  struct Row {
    const char* name;
    std::vector<ProviderInfo> existing;
    std::string kind;
    std::optional<std::string> address;
    std::optional<std::string> key;
    expected<void, std::string> want;
  };
  const std::vector<ProviderInfo> ollama_default = {{"o1", "ollama", std::nullopt}};
  auto fail = [](std::string text) { return expected<void, std::string>(unexpected(std::move(text))); };
  const Row rows[] = {
      {"no providers", {}, "subscription", {}, {}, {}},
      {"two Ollama without an address",
       ollama_default,
       "ollama",
       {},
       {},
       fail("Ollama at http://127.0.0.1:11434 is already a provider on this computer")},
      {"the default address and a slash",
       ollama_default,
       "ollama",
       "http://127.0.0.1:11434/",
       {},
       fail("Ollama at http://127.0.0.1:11434 is already a provider on this computer")},
      {"letter case differs",
       {{"o1", "ollama", "https://Ollama.example:11434"}},
       "ollama",
       "https://ollama.example:11434",
       {},
       {}},
      {"localhost is not the loopback address", ollama_default, "ollama", "http://localhost:11434", {}, {}},
      {"a second subscription",
       {{"c1", "claude_api", std::nullopt}, {"s1", "subscription", std::nullopt}},
       "subscription",
       {},
       {},
       fail("the Claude subscription is already a provider on this computer")},
      {"an equal Claude API key",
       {{"c1", "claude_api", std::nullopt}},
       "claude_api",
       {},
       "sk-1",
       fail("this Claude API key is already a provider on this computer")},
      {"another Claude API key", {{"c1", "claude_api", std::nullopt}}, "claude_api", {}, "sk-2", {}},
      {"an unreadable stored key", {{"broken", "claude_api", std::nullopt}}, "claude_api", {}, "sk-1", {}},
      {"no key stored", {{"c9", "claude_api", std::nullopt}}, "claude_api", {}, "sk-1", {}},
      {"a new key not given", {{"c1", "claude_api", std::nullopt}}, "claude_api", {}, {}, {}},
      {"an unknown kind", {{"x", "grok", std::nullopt}}, "grok", {}, {}, {}},
      // Room text must not cross the network in the clear.
      {"plain HTTP to another computer",
       {},
       "ollama",
       "http://192.168.1.5:11434",
       {},
       fail("the Ollama address http://192.168.1.5:11434 sends room text unencrypted; use https:// for "
            "another "
            "computer")},
      {"plain HTTP in capitals",
       {},
       "ollama",
       "HTTP://gpu.example",
       {},
       fail("the Ollama address HTTP://gpu.example sends room text unencrypted; use https:// for another "
            "computer")},
      {"plain HTTP to 127.0.0.2", {}, "ollama", "http://127.0.0.2:11434", {}, {}},
      {"plain HTTP to [::1]", {}, "ollama", "http://[::1]:11434", {}, {}},
      {"plain HTTP to LOCALHOST", {}, "ollama", "http://LOCALHOST:11434", {}, {}},
      {"a look-alike of loopback",
       {},
       "ollama",
       "http://127.0.0.1.example.com",
       {},
       fail("the Ollama address http://127.0.0.1.example.com sends room text unencrypted; use https:// for "
            "another "
            "computer")},
      {"HTTPS to another computer", {}, "ollama", "https://192.168.1.5:11434", {}, {}},
      // A user part that looks like this computer does not hide the host.
      {"loopback as a user part",
       {},
       "ollama",
       "http://127.0.0.1:11434@gpu.lan:11434",
       {},
       fail("the Ollama address http://127.0.0.1:11434@gpu.lan:11434 sends room text unencrypted; use "
            "https:// for "
            "another computer")},
      // Node's URL reader takes a backslash for a slash and drops a tab: the
      // first goes to gpu.example, the second to 127.0.0.1.gpu.example.
      {"a backslash before a user part",
       {},
       "ollama",
       "http://gpu.example\\@127.0.0.1:11434",
       {},
       fail("the Ollama address http://gpu.example\\@127.0.0.1:11434 sends room text unencrypted; use "
            "https:// for another computer")},
      {"a tab inside",
       {},
       "ollama",
       "http://127.0.0.1\t.gpu.example:11434",
       {},
       fail("the Ollama address http://127.0.0.1\t.gpu.example:11434 sends room text unencrypted; use "
            "https:// for another computer")},
      {"a user part before this computer",
       {},
       "ollama",
       "http://ann@127.0.0.1:11434",
       {},
       fail("the Ollama address http://ann@127.0.0.1:11434 sends room text unencrypted; use https:// for "
            "another computer")},
  };
  const ProviderKeyReader reader = keys_of({{"c1", "sk-1"}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<login::SecretText> key;
    if (row.key) key.emplace(*row.key);
    EXPECT_EQ(add_provider_checks(row.existing, row.kind, row.address, key, reader), row.want);
  }
  EXPECT_EQ(default_ollama_address(), "http://127.0.0.1:11434");
}

TEST(ProviderWords, ByKindAndHost) {
  struct Row {
    const char* name;
    std::optional<std::string> base_url;
    std::string kind;
    std::string model;
    std::optional<std::string> word;
  };
  const Row rows[] = {
      {"no address, llama3", std::nullopt, "ollama", "llama3", "ollama-local"},
      {"no address, cloud model", std::nullopt, "ollama", "x:cloud", "ollama-cloud"},
      {"LOCALHOST", "http://LOCALHOST:11434/api", "ollama", "llama3", "ollama-local"},
      {"127.0.0.1 with llama3", "http://127.0.0.1:11434", "ollama", "llama3", "ollama-local"},
      {"127.0.0.1 with x:cloud", "http://127.0.0.1:11434", "ollama", "x:cloud", "ollama-cloud"},
      {"[::1]", "http://[::1]:11434", "ollama", "llama3", "ollama-cloud"},
      {"192.168.1.5", "https://192.168.1.5", "ollama", "llama3", "ollama-cloud"},
      {"localhost as a user part", "https://localhost@gpu.lan", "ollama", "llama3", "ollama-cloud"},
      {"a user part before localhost", "http://ann@localhost:11434", "ollama", "llama3", "ollama-local"},
      {"a backslash before a user part", "http://gpu.example\\@127.0.0.1:11434", "ollama", "llama3",
       "ollama-cloud"},
      {"Claude API", std::nullopt, "claude_api", "sonnet", "anthropic"},
      {"subscription", std::nullopt, "subscription", "", "anthropic"},
      {"another kind", std::nullopt, "grok", "", "other"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentSetup setup;
    setup.provider = "p";
    setup.model = row.model;
    EXPECT_EQ(provider_word(setup, {{"q", "claude_api", std::nullopt}, {"p", row.kind, row.base_url}}),
              row.word);
  }
  AgentSetup none;
  none.provider = "missing";
  EXPECT_EQ(provider_word(none, {{"p", "ollama", std::nullopt}}), std::nullopt);
  EXPECT_EQ(agent_provider_word(none, {{"p", "ollama", std::nullopt}}), std::nullopt);
  AgentSetup blank_model;
  blank_model.provider = "p";
  blank_model.model = "  ";
  EXPECT_EQ(agent_provider_word(blank_model, {{"p", "subscription", std::nullopt}}),
            (ProviderNote{"anthropic", std::nullopt, false}));
  blank_model.model = " opus ";
  EXPECT_EQ(agent_provider_word(blank_model, {{"p", "subscription", std::nullopt}}),
            (ProviderNote{"anthropic", " opus ", false}));
}

TEST(OutsidePreview, LabelsAndFingerprint) {
  auto preview = make_outside_request_preview({"00ff", "Desk Bot", "other", std::nullopt});
  EXPECT_EQ(preview.provider_words, "other");
  EXPECT_EQ(preview.model, std::nullopt);
  EXPECT_EQ(preview.fingerprint, key_fingerprint_text(Bytes{0x00, 0xff}));
  preview = make_outside_request_preview({"0F", "Desk Bot", "grok", "m1"});
  EXPECT_EQ(preview.provider_words, "another provider");
  EXPECT_EQ(preview.model, "m1");
  // A key that is not lower-case hex is fingerprinted as no bytes.
  EXPECT_EQ(preview.fingerprint, key_fingerprint_text(Bytes{}));
  EXPECT_EQ(provider_word_label("anthropic"), "Anthropic");
  EXPECT_EQ(provider_word_label("ollama-local"), "Ollama on the owner's computer");
  EXPECT_EQ(provider_word_label("ollama-cloud"), "Ollama cloud");
  EXPECT_EQ(provider_word_label("Anthropic"), "another provider");
}

}  // namespace
}  // namespace nolvane::core::agent
