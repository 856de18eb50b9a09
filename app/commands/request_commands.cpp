/*
 * Sends an answer request to one of the account's agents and later reads what became of it. Both
 * commands take the state lock once the client is idle, then lend the client out for the relay
 * call. That call gives a result inside a result: the outer error is a failed lending and is
 * passed on as it is, the inner one is the relay's and goes through relay_failure_text. A status
 * that comes with a draft is completed from the local store.
 */
#include "app/commands/request_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "app/answering/status.h"
#include "app/device.h"
#include "app/errors/readable.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "core/agent/store_readers.h"
#include "core/net/store_adapter.h"
#include "core/ops/answer_requests.h"
#include "core/records/ids.h"

namespace nolvane::app::answering {
namespace {

using commands::command_failure;
using core::net::RelayRequestStatus;

// A relay failure's text: the connection marked for rebuilding when it
// broke, then ids worded as names.
std::string relay_failure_text(CoreState& state, std::string prefix, const core::net::NetError& error) {
  note_dead_connection(state);
  return readable_if_open(state, std::move(prefix) + error.to_string(), Wording::kNames);
}

// Takes the status by value so that its computer and answer can be moved out, whatever the state.
// The switch has no default: a state added to the relay's enum keeps the kind a new
// RelayRequestState starts with until it gets a case here.
RelayRequestState relay_state_of(RelayRequestStatus status) {
  using Kind = RelayRequestState::Kind;
  RelayRequestState out;
  switch (status.state) {
    case RelayRequestStatus::State::pending:
      out.kind = Kind::waiting;
      break;
    case RelayRequestStatus::State::expired:
      out.kind = Kind::expired;
      break;
    case RelayRequestStatus::State::claimed:
      out.kind = Kind::taken;
      break;
    case RelayRequestStatus::State::failed:
      out.kind = Kind::run_failed;
      break;
    case RelayRequestStatus::State::answered:
      out.kind = Kind::answered;
      break;
  }
  out.computer = std::move(status.computer);
  out.answer = std::move(status.answer);
  return out;
}

}  // namespace

CommandResult request_answer_body(AppHandle& app, const CommandArgs& args) {
  const std::string& mode = args.string("mode");
  // The comparison is exact, so "Review" is refused. As the mode is checked first, a call with a
  // bad mode and no messages reports the mode.
  if (mode != "own" && mode != "review") return command_failure("unknown reply mode " + mode);
  std::vector<std::string> messages = args.strings("messages");
  if (messages.empty()) return command_failure("choose at least one message to answer");
  // 50 messages pass and 51 are refused. The text spells the number out, so it must change
  // together with kMaxRequestMessages.
  if (messages.size() > kMaxRequestMessages) return command_failure("select at most 50 messages");

  CoreLock lock = lock_when_idle_within(app.state);
  if (auto connected = commands::connect_this_device(lock); !connected)
    return command_failure(connected.error());
  core::answering::AnswerRequest record;
  record.kind = "answer";
  // This id is also the command's answer; the caller hands it to answer_request_status to follow
  // the request.
  record.request = core::records::new_message_id();
  record.agent = args.string("agent");
  record.room = args.string("room");
  record.messages = std::move(messages);
  record.mode = mode;
  record.start = "click";
  auto part = this_device_identity(*lock);
  if (!part) return command_failure(part.error());
  record.from = std::move(*part);
  auto now = now_unix_ms(app.state.clock());
  if (!now) return command_failure(now.error());
  record.at = *now;
  auto sent = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::send_answer_request(client, record.request, record.agent, record);
  });
  if (!sent) return command_failure(sent.error());
  if (!*sent) {
    return command_failure(relay_failure_text(*lock, "the agent could not be asked: ", sent->error()));
  }
  return json::Value(record.request);
}

CommandResult answer_request_status_body(AppHandle& app, const CommandArgs& args) {
  const std::string& agent = args.string("agent");
  const std::string& request = args.string("request");
  CoreLock lock = lock_when_idle_within(app.state);
  auto store = commands::store_of_state(*lock);
  if (!store) return command_failure(store.error());
  auto record = core::agent::read_agent_record(**store, agent);
  if (!record) return command_failure(record.error().text);
  // Copied out of the record, so the name stays usable while the client is lent. An agent with no
  // record, or a deleted one, is called "your agent".
  const std::string name = *record && !(*record)->deleted ? (*record)->name : std::string("your agent");
  auto status = over_lent_client(
      lock, [&](core::net::RelayClient& client) { return core::net::read_request_status(client, request); });
  if (!status) return command_failure(status.error());
  if (!*status) {
    return command_failure(
        relay_failure_text(*lock, "the request's state could not be read: ", status->error()));
  }
  AnswerRequestStatus answer =
      answer_request_status_from_relay(request, name, relay_state_of(std::move(**status)));
  if (answer.draft) {
    // The store the client came back with.
    store = commands::store_of_state(*lock);
    if (!store) return command_failure(store.error());
    // The relay's status does not settle how a draft ended; the store is asked for that, and the
    // answer is reworded to match.
    auto finish = draft_finish(**store, *answer.draft);
    if (!finish) return command_failure(finish.error());
    answer = draft_outcome_words(std::move(answer), name, *finish);
  }
  return answer_request_status_value(answer);
}

}  // namespace nolvane::app::answering
