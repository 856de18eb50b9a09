/*
 * Sends drafts and answers to the relay first and changes CoreState afterwards; with_lent_device
 * takes the state lock itself, so it must be entered without it. An answer that finds no usable
 * connection is parked in waiting_answers by deliver_agent_answers, and deliver_waiting_answers
 * sends the parked ones later. Failure texts are made readable under the lock and reported after
 * its release.
 */
#include "app/answering/delivery.h"

#include <utility>
#include <vector>

#include "app/report_hook.h"
#include "app/support/readable_texts.h"
#include "core/ops/answer_work.h"

namespace nolvane::app::answering {
namespace {

using core::answering::RequestAnswer;
using core::net::NetError;

constexpr std::string_view kNotDelivered = "an agent answer could not be delivered: ";

}  // namespace

RequestAnswer put_answer_draft(AppHandle& app, const core::answering::Draft& draft) {
  auto written = with_lent_device(
      app, [&](core::net::RelayClient& client) { return core::net::put_answer_draft(client, draft); });
  // An empty outer optional means the exchange never ran; the inner result carries the exchange's
  // own failure.
  if (!written) return RequestAnswer::failed("the connection is not ready");
  if (!*written)
    return RequestAnswer::failed("the draft could not be saved: " + written->error().to_string());
  {
    // Reached only once the draft is stored on the relay, so a failed save leaves open_drafts
    // unchanged.
    CoreLock lock = lock_app_state(*app.state.core());
    lock->open_drafts.insert_or_assign(draft.id, draft);
    lock->drafts_waiting = true;
  }
  emit_event(app, "changed", json::Value());
  return RequestAnswer{RequestAnswer::Draft{draft.id}};
}

void deliver_agent_answers(AppHandle& app, std::string_view request, const RequestAnswer& answer) {
  bool dead = false;
  auto written = with_lent_device(app, [&](core::net::RelayClient& client) {
    auto result = core::net::write_request_answer(client, request, answer);
    // Read inside the exchange, while the client is at hand; below it separates a broken
    // connection from a refusal.
    dead = client.needs_reconnect();
    return result;
  });
  CoreLock lock = lock_app_state(*app.state.core());
  // The round is over whichever way it went: the next claim gets a new id.
  lock->claim_id.reset();
  if (!written) {
    lock->waiting_answers.insert_or_assign(std::string(request), answer);
    return;
  }
  if (*written) {
    // An earlier try may have parked an answer for this request; erasing it keeps it from being
    // sent again.
    lock->waiting_answers.erase(std::string(request));
    return;
  }
  std::string text =
      readable_if_open(*lock, std::string(kNotDelivered) + written->error().to_string(), Wording::kNames);
  if (dead) {
    lock->waiting_answers.insert_or_assign(std::string(request), answer);
  } else {
    lock->waiting_answers.erase(std::string(request));
  }
  lock.unlock();
  hook::report_error(text);
}

void deliver_waiting_answers(AppHandle& app) {
  std::vector<std::pair<std::string, RequestAnswer>> waiting;
  {
    CoreLock lock = lock_app_state(*app.state.core());
    if (!lock->connection_up) return;
    // Copied so that the lock is free while sending and the erasing below cannot disturb the
    // iteration.
    waiting.assign(lock->waiting_answers.begin(), lock->waiting_answers.end());
  }
  if (waiting.empty()) return;
  std::optional<std::string> failure;
  SharedCore& core = *app.state.core();
  (void)with_lent_device(app, [&](core::net::RelayClient& client) {
    // With A, B and C waiting: if B is refused, A and B leave and C is still tried; if B breaks
    // the connection, only A leaves.
    for (const auto& [request, answer] : waiting) {
      auto written = core::net::write_request_answer(client, request, answer);
      if (!written) {
        failure = std::string(kNotDelivered) + written.error().to_string();
        // This one and all after it wait for the next cycle.
        if (client.needs_reconnect()) break;
      }
      // Delivered, or refused by the relay and given up.
      lock_app_state(core)->waiting_answers.erase(request);
    }
    // std::optional cannot hold void, so the exchange has to return some value.
    return true;
  });
  if (!failure) return;
  std::string text;
  {
    CoreLock lock = lock_app_state(core);
    text = readable_if_open(*lock, std::move(*failure), Wording::kNames);
  }
  hook::report_error(text);
}

}  // namespace nolvane::app::answering
