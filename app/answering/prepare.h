// Preparing an answering run from the device's store and deciding what its
// answer becomes: the agent's name and setup, the check that it may answer
// here, the picked messages with the newest others as context (50 in all),
// the provider and its key, the never-mention words, whether any given
// message looks suspicious, the agent's orders and the marked prompt.
//
// Only reads the store; every failure is an English text for the caller to
// turn into a failed answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"
#include "core/agent/records.h"
#include "core/agent/tested_paths.h"
#include "core/answering/records.h"
#include "core/checks/answer_checks.h"
#include "core/login/secret_text.h"
#include "core/marking/marking.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::platform {
class SecretStore;
}  // namespace nolvane::platform

namespace nolvane::app::answering {

using core::answering::AnswerRequest;
using core::answering::Draft;
using core::marking::AnswerAttachment;
using core::marking::AnswerMessage;

inline constexpr std::size_t kMaxAnswerMessages = 50;

// The fixed answering prompt, 394 characters on one line.
std::string_view answering_prompt();

struct PreparedAnswer {
  std::string request;
  std::string agent;
  std::string name;  // "this agent" when the record is absent or deleted
  std::string room;
  std::string mode;
  core::agent::AgentSetup setup;
  core::agent::ProviderInfo provider;
  std::vector<std::string> orders;
  std::string prompt;  // the answering prompt, then the marked messages
  std::optional<std::string> reply_to;
  std::optional<core::login::SecretText> key;
  std::map<std::string, core::login::SecretText> tool_secrets;
  std::optional<core::checks::Pattern> never_mention;
  bool suspicious = false;
};

// Everything but the provider's key, from the store alone: a caller under
// the state lock reads the key after letting go of it, because the
// credential store may wait for the person (an unlock prompt). `targets` are
// the setup's folders and skills resolved by path_targets, likewise without
// the lock (a stalled disk); targets of another setup ask for a new Test.
[[nodiscard]] expected<PreparedAnswer, std::string> prepare_answer_from_store(
    const core::store::Store& store, std::string_view request_id, std::string_view agent_id,
    const AnswerRequest& request, const core::agent::PathTargets& targets);
// The provider's key and the tools' secrets into `prepared`.
[[nodiscard]] expected<void, std::string> load_answer_key(platform::SecretStore& secrets,
                                                          PreparedAnswer& prepared);
// Both, for a caller that holds no lock.
[[nodiscard]] expected<PreparedAnswer, std::string> prepare_answer_run(const core::store::Store& store,
                                                                       platform::SecretStore& secrets,
                                                                       std::string_view request_id,
                                                                       std::string_view agent_id,
                                                                       const AnswerRequest& request);

// The picked messages (each once) and the newest other visible messages up
// to 50 in all, by sent time then id, with their labels and attachments. A
// picked id that is deleted, hidden or unknown fails; so does a read.
[[nodiscard]] expected<std::vector<AnswerMessage>, std::string> collect_answer_messages(
    const core::store::Store& store, std::string_view room, const std::vector<std::string>& picked,
    std::string_view owner);

// "test {} again on this computer" unless `tested` (setup_tested_here: the
// setup that passed the Test, its folders and skills leading where they did
// then), "{} is no longer in this room", "the selected messages are not on
// this computer", in that order.
[[nodiscard]] expected<void, std::string> check_agent_ready_to_answer(std::string_view agent_name,
                                                                      bool tested, bool in_room,
                                                                      bool messages_collected);

// The owner's person id: the store's identity before its first "/".
[[nodiscard]] expected<std::string, std::string> read_answering_identity(const core::store::Store& store);

// Whether an identity of `agent` of `owner`, on any device, is a member of `room`.
[[nodiscard]] expected<bool, std::string> agent_in_room(const core::store::Store& store,
                                                        std::string_view room, std::string_view agent,
                                                        std::string_view owner);

// The synced setting "neverMention" as a pattern; none when absent or empty.
[[nodiscard]] expected<std::optional<core::checks::Pattern>, std::string> read_never_mention_words(
    const core::store::Store& store);

bool message_suspicion_reasons(const AnswerMessage& message);

struct AnswerRunResult {
  bool failed = false;
  std::string text;  // the answer, or the failure text
};

// The members of a Draft fixed before the outcome is known.
struct DraftStart {
  std::string id;
  std::string agent;
  std::string room;
  std::optional<std::string> reply_to;
  std::optional<std::string> model;
  std::optional<std::string> computer;
  std::int64_t at = 0;
};

struct AnswerOutcome {
  struct NoReply {
    bool operator==(const NoReply&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  struct Post {
    Draft draft;  // why empty, no warnings, no files
    bool operator==(const Post&) const = default;
  };
  struct Keep {
    Draft draft;
    bool operator==(const Keep&) const = default;
  };
  std::variant<NoReply, Failed, Post, Keep> value;
  bool operator==(const AnswerOutcome&) const = default;
};

// The outcome table: failed, nothing answered, exactly NO_REPLY after
// trimming, a post in mode own with nothing found, else a draft held with
// the first warning's text, as suspicious, or for review.
AnswerOutcome answer_draft_from_run(DraftStart start, const AnswerRunResult& result, std::string_view mode,
                                    const std::vector<core::checks::AnswerWarning>& warnings,
                                    bool suspicious);

// Milliseconds since 1970; 0 for a clock before 1970.
std::int64_t now_millis(const Clock& clock = system_clock());

Draft draft_from_start(DraftStart start, std::string text, std::vector<std::string> warnings,
                       std::string why);

}  // namespace nolvane::app::answering
