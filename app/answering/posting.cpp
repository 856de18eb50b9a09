/*
 * Turns the outcome of a run into the answer to its request, posting through the agent's own relay
 * client when the outcome is a post. That client is moved out of the shared state under the lock,
 * used with the lock free, and put back whether posting succeeds, fails or throws. A refusal by
 * the store turns the post into a draft, while other errors become a failure text.
 */
#include "app/answering/posting.h"

#include <fmt/format.h>

#include <utility>

#include "app/answering/delivery.h"
#include "core/ops/answer_work.h"

namespace nolvane::app::answering {
namespace {

using core::answering::RequestAnswer;
using core::net::NetError;

constexpr std::chrono::milliseconds kTakeStep{50};

// The store's own refusal text, when the post was refused before it was queued.
std::optional<std::string> store_refusal(const NetError& error) {
  // Null when the error did not come from the store; such errors are reported as failures, not
  // held as drafts.
  const core::store::StoreError* store = error.store_error();
  if (store == nullptr || store->kind() != core::store::StoreError::Kind::Refused) return std::nullopt;
  return store->detail();
}

}  // namespace

std::optional<core::net::RelayClient> take_agent_client(AppHandle& app, std::string_view agent,
                                                        std::chrono::milliseconds wait) {
  SharedCore& core = *app.state.core();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string id(agent);
  for (;;) {
    {
      CoreLock lock = lock_app_state(core);
      auto held = lock->agent_clients.find(id);
      // A client still here with the agent in use is claimed by its
      // deletion: waited for as one held elsewhere.
      if (held != lock->agent_clients.end() && !lock->agents_in_use.contains(id)) {
        core::net::RelayClient client = std::move(held->second);
        lock->agent_clients.erase(held);
        // The erase and this insert happen under one lock. In between, the agent would look as if
        // nothing held it, and another caller would give up at once instead of waiting.
        lock->agents_in_use.insert(id);
        return client;
      }
      // Only an agent that nothing holds has no client here.
      if (!lock->agents_in_upkeep.contains(id) && !lock->agents_in_use.contains(id)) return std::nullopt;
    }
    // Checked after the attempt, so even a wait of zero tries once. The lock is already released
    // here, which lets the holder put the client back during the sleep.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (!app.pools.sleep_for(kTakeStep)) return std::nullopt;
  }
}

void return_agent_client(AppHandle& app, std::string_view agent, core::net::RelayClient client) {
  CoreLock lock = lock_app_state(*app.state.core());
  const std::string id(agent);
  lock->agent_clients.insert_or_assign(id, std::move(client));
  lock->agents_in_use.erase(id);
}

RequestAnswer post_or_keep_answer(AppHandle& app, AnswerOutcome outcome, std::string_view agent,
                                  std::string_view agent_name, std::string_view room) {
  if (std::holds_alternative<AnswerOutcome::NoReply>(outcome.value))
    return RequestAnswer{RequestAnswer::NoReply{}};
  if (auto* failed = std::get_if<AnswerOutcome::Failed>(&outcome.value))
    return RequestAnswer::failed(failed->text);
  if (auto* keep = std::get_if<AnswerOutcome::Keep>(&outcome.value))
    return put_answer_draft(app, keep->draft);
  Draft draft = std::move(std::get<AnswerOutcome::Post>(outcome.value).draft);
  std::optional<core::net::RelayClient> client = take_agent_client(app, agent);
  if (!client) return RequestAnswer::failed(fmt::format("{} is not ready on this computer", agent_name));
  expected<std::string, NetError> posted = [&]() -> expected<std::string, NetError> {
    try {
      return core::net::post_answer(*client, room, draft.text, draft.reply_to);
    } catch (...) {
      // Without this the id would stay in agents_in_use, and later callers would wait out their
      // time and get no client.
      return_agent_client(app, agent, std::move(*client));
      throw;
    }
  }();
  // Read before the client is moved away on the next line.
  const bool dead = client->needs_reconnect();
  return_agent_client(app, agent, std::move(*client));
  // The relay may be gone for this device too; its own client tells.
  if (dead) note_dead_connection(*lock_app_state(*app.state.core()));
  if (posted) return RequestAnswer{RequestAnswer::Posted{std::move(*posted)}};
  if (std::optional<std::string> refusal = store_refusal(posted.error())) {
    draft.why = "held: " + *refusal;
    return put_answer_draft(app, draft);
  }
  return RequestAnswer::failed("the post could not be sent: " + posted.error().to_string());
}

}  // namespace nolvane::app::answering
