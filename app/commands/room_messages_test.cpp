/*
 * Checks the texts that name an agent's provider, with one table of cases for provider_label and
 * one for agent_provider_text. Both are plain functions of their arguments, so no store, room or
 * app is set up.
 */
#include "app/commands/room_messages.h"

#include <gtest/gtest.h>

namespace nolvane::app::commands {
namespace {

using core::store::AgentProviderRow;

// The provider word is matched with its case: "Anthropic" is as unknown as "openai", while "other"
// has a label of its own. Missing, empty and blank models must all give the bare label.
TEST(ProviderLabel, LabelsEachWordWithItsModel) {
  struct Case {
    std::string provider;
    std::optional<std::string> model;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"anthropic", std::nullopt, "Anthropic"},
      {"ollama-local", "llama3", "Ollama on the owner's computer · llama3"},
      {"ollama-cloud", " m1 ", "Ollama cloud · m1"},
      {"other", std::nullopt, "other"},
      {"openai", std::nullopt, "another provider"},
      {"Anthropic", std::nullopt, "another provider"},
      {"anthropic", "   ", "Anthropic"},
      {"anthropic", "", "Anthropic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " / " + c.model.value_or("(none)"));
    EXPECT_EQ(provider_label(c.provider, c.model), c.label);
  }
}

// The inputs of the sorting cases are listed in reverse of the expected order, so joining them as
// they come would fail.
TEST(AgentProviderText, SortsJoinsAndMarksOutsideAgents) {
  struct Case {
    std::string name;
    std::vector<AgentProviderRow> stated;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"none stated", {}, "provider not stated yet"},
      {"two equal notes give one label",
       {{"a/1", "anthropic", "m", false}, {"a/2", "anthropic", "m", false}},
       "Anthropic · m"},
      {"labels sorted by bytes",
       {{"a/1", "ollama-cloud", "m1", false}, {"a/2", "anthropic", std::nullopt, false}},
       "Anthropic, Ollama cloud · m1"},
      {"two models of one provider give both",
       {{"a/1", "anthropic", "b", false}, {"a/2", "anthropic", "a", false}},
       "Anthropic · a, Anthropic · b"},
      {"an outside agent", {{"a/1", "ollama-cloud", std::nullopt, true}}, "Ollama cloud · outside agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent_provider_text(c.stated), c.text);
  }
}

}  // namespace
}  // namespace nolvane::app::commands
