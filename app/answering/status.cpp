/*
 * Turns what the relay says of an answer request into a state word, a sentence and the optional
 * members the screens read, and writes that as JSON. The relay knows nothing here of a draft's
 * later fate, so draft_finish reads it from the local store and draft_outcome_words then replaces
 * the sentence. The remaining functions read the store to name a new draft's agent and room, and
 * to tell whether a draft's post failed to get through. Only draft_finish hands a failed read to
 * its caller; the others fall back to a default.
 */
#include "app/answering/status.h"

#include <fmt/format.h>

#include "app/device.h"
#include "app/errors/scrub.h"
#include "core/agent/store_readers.h"
#include "core/store/outbox.h"
#include "core/store/profiles.h"
#include "core/store/rooms.h"
#include "core/store/store.h"

namespace nolvane::app::answering {
namespace {

using Kind = RelayRequestState::Kind;

}  // namespace

// The order of the pushes is the order of the written members, and the tests compare the written
// text whole, so moving a push changes the result.
json::Value answer_request_status_value(const AnswerRequestStatus& s) {
  json::Object out;
  out.push_back({"state", json::Value(s.state)});
  out.push_back({"words", json::Value(s.words)});
  out.push_back({"request", json::Value(s.request)});
  auto optional = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) out.push_back({std::string(key), json::Value(*value)});
  };
  optional("draft", s.draft);
  optional("posted", s.posted);
  optional("failed", s.failed);
  optional("computer", s.computer);
  return json::Value(std::move(out));
}

// The kind decides first, and only an answered request goes on to its answer. The word "failed"
// therefore has two sources: a run that failed on its computer, and an answer that itself reports
// a failure.
std::pair<std::string, std::string> answer_status_words(std::string_view name,
                                                        const RelayRequestState& state) {
  const std::string computer = device_label(state.computer);
  switch (state.kind) {
    case Kind::waiting:
      return {"waiting", fmt::format("asking {}\u2026", name)};
    case Kind::expired:
      return {"expired", "none of your computers took it"};
    case Kind::taken:
      return {"taken", fmt::format("{} is answering on {}", name, computer)};
    case Kind::run_failed:
      return {"failed", fmt::format("{}'s run on {} failed; nobody will take it again", name, computer)};
    case Kind::answered:
      break;
  }
  // An answered request that carries no answer reads the same as an explicit NoReply.
  if (!state.answer) return {"answered", fmt::format("{} had nothing to add", name)};
  const auto& value = state.answer->value;
  if (std::holds_alternative<RequestAnswer::Draft>(value))
    return {"answered", fmt::format("{}'s draft is ready", name)};
  if (std::holds_alternative<RequestAnswer::Posted>(value))
    return {"answered", fmt::format("{} posted it", name)};
  if (std::holds_alternative<RequestAnswer::NoReply>(value))
    return {"answered", fmt::format("{} had nothing to add", name)};
  // Takes whatever the three tests above let through. std::get throws for an alternative other
  // than Failed, so a new kind of answer needs its own test before this line.
  return {"failed", could_not_answer_words(name, std::get<RequestAnswer::Failed>(value).text)};
}

std::string could_not_answer_words(std::string_view agent_name, std::string_view cause) {
  return fmt::format("{} could not answer: {}", agent_name, cause);
}

AnswerRequestStatus answer_request_status_from_relay(std::string_view request, std::string_view agent_name,
                                                     const RelayRequestState& state) {
  AnswerRequestStatus out;
  std::tie(out.state, out.words) = answer_status_words(agent_name, state);
  out.request = std::string(request);
  // While waiting or expired no computer is shown, even if the relay state names one.
  if (state.kind != Kind::waiting && state.kind != Kind::expired) out.computer = device_label(state.computer);
  // The answer holds one alternative at a time, so at most one of draft, posted and failed is set;
  // a NoReply sets none of them.
  if (state.kind == Kind::answered && state.answer) {
    const auto& value = state.answer->value;
    if (const auto* d = std::get_if<RequestAnswer::Draft>(&value)) out.draft = d->id;
    if (const auto* p = std::get_if<RequestAnswer::Posted>(&value)) out.posted = p->id;
    if (const auto* f = std::get_if<RequestAnswer::Failed>(&value)) out.failed = scrub_error_text(f->text);
  }
  return out;
}

// The result of the read is nested: whether it worked, then whether the draft has a link row, then
// whether that row names a post. Each level must be tested before the next is dereferenced.
expected<DraftFinish, std::string> draft_finish(const core::store::Store& store, std::string_view draft) {
  auto link = core::store::post_of_draft(store, draft);
  if (!link) return unexpected("what became of the draft could not be read: " + link.error().message());
  if (!*link) return DraftFinish::unknown;
  return **link ? DraftFinish::with_post : DraftFinish::without_post;
}

// Only the words change: the state stays "answered" and the draft id stays in place. A status
// without a draft is returned as it came, whatever the finish says.
AnswerRequestStatus draft_outcome_words(AnswerRequestStatus status, std::string_view agent_name,
                                        DraftFinish finish) {
  if (!status.draft || finish == DraftFinish::unknown) return status;
  status.words = finish == DraftFinish::with_post ? fmt::format("{}'s draft was sent", agent_name)
                                                  : fmt::format("{}'s draft was discarded", agent_name);
  return status;
}

json::Value send_draft_outcome_value(const SendDraftOutcome& outcome) {
  json::Object out;
  out.push_back({"outcome", json::Value(outcome.outcome)});
  // Pushed even when empty, unlike the optional members of a request's status, so a reader can go
  // through the list without looking for it first.
  json::Array warnings;
  for (const std::string& w : outcome.warnings) warnings.emplace_back(w);
  out.push_back({"warnings", json::Value(std::move(warnings))});
  return json::Value(std::move(out));
}

// The general words stand first and are replaced only by a name that was really read. The two
// reads are independent: an agent that is deleted or unreadable still leaves the room's own name
// in the text.
Notification notify_new_draft(const core::store::Store* store, const core::answering::Draft& draft) {
  std::string agent = "your agent";
  std::string room = "this room";
  if (store != nullptr) {
    auto record = core::agent::read_agent_record(*store, draft.agent);
    if (record && *record && !(*record)->deleted) agent = (*record)->name;
    auto name = core::store::room_name(*store, draft.room);
    if (name && *name) room = **name;
  }
  return notify_draft_ready(agent, room);
}

// The two reads fall back in opposite directions. Without a readable own post there is nothing to
// report, so the answer is false; once there is one, a delivery state that is absent or unreadable
// counts as not delivered.
bool draft_post_not_delivered(const core::store::Store& store, std::string_view draft) {
  auto post = core::store::own_post_of_draft(store, draft);
  if (!post || !*post) return false;
  auto delivery = core::store::message_delivery(store, **post);
  if (!delivery || !*delivery) return true;
  return **delivery == core::store::Delivery::Failed;
}

}  // namespace nolvane::app::answering
