/*
 * Passes requests for an agent's answer between the devices of one person, with the SQLite tables
 * as the one source of truth. make_request stores a pending row and wakes the devices whose
 * agent_lists rows name the agent; claim hands the oldest waiting row to one of them;
 * answer_request stores the reply, which request_status reads back. The hub carries just a wake-up
 * without content, so a lost notice costs time but no data, and set_agents and work_catch_up give
 * it again. Code that tests a request's state runs settle first, so that a row whose time ran out
 * is not taken for a live one.
 */
#include "relay/agents.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "relay/ids.h"
#include "relay/person_scope.h"

namespace nolvane::relay {
namespace {

using Fail = std::unexpected<Refusal>;

// These numbers are written to the state column as they stand, so renumbering them would change
// the meaning of rows already stored.
enum class RequestState : int { kPending = 0, kClaimed = 1, kFailed = 2, kExpired = 3, kAnswered = 4 };

// The notice names no request. Several devices may receive it for the same one; whichever claims
// first gets the body, and a later claim finds the next request or none.
constexpr std::string_view kWork = R"({"t":"work"})";
constexpr std::string_view kNotYourAgent = "that agent is not one of yours";

std::expected<std::string, Refusal> request_member(const Json& request) {
  NV_TRY(std::string id, member_text(request, "request"));
  if (!is_plain_id(id)) return Fail(refuse("malformed request: request is not a request id"));
  return id;
}

std::expected<std::string, Refusal> agent_member(const Json& request) {
  NV_TRY(std::string agent, member_text(request, "agent"));
  if (!proto::is_agent_id(agent)) return Fail(refuse("malformed request: agent is not an agent id"));
  return agent;
}

// The prefix takes 6 of the 18 characters, so the remaining 12 must pass as an agent id. The size
// test comes first and keeps substr(6) within the text.
bool is_claim_id(std::string_view text) {
  return text.size() == 18 && text.starts_with("claim-") && proto::is_agent_id(text.substr(6));
}

// The moves by time of the person's requests, before anything reads them.
void settle(Relay& relay, std::string_view person) {
  std::int64_t now = relay.now();
  // The bound is inclusive: with a pending time of 500, a request created at 1000 expires once now
  // reaches 1500, since 1500 - 500 = 1000. settled_at starts the keep time that sweep_requests
  // measures.
  run(relay.db(),
      "UPDATE answer_requests SET state = ?2, settled_at = ?3 WHERE person = ?1 AND state = ?4 AND created "
      "<= ?5",
      {person, static_cast<int>(RequestState::kExpired), now, static_cast<int>(RequestState::kPending),
       now - relay.settings().request_pending_ms});
  // A claimed row is judged by its deadline alone, however old it is. The claimer column is left
  // in place, so request_status can still name the computer that failed.
  run(relay.db(),
      "UPDATE answer_requests SET state = ?2, settled_at = ?3 WHERE person = ?1 AND state = ?4 AND deadline "
      "<= ?3",
      {person, static_cast<int>(RequestState::kFailed), now, static_cast<int>(RequestState::kClaimed)});
}

// Whether a pending request waits for one of the agents `identity` lists.
bool work_waits_for(Relay& relay, std::string_view person, std::string_view identity) {
  // The state is tested but not the age, so callers run settle beforehand; otherwise a request
  // past its pending time would still count as work.
  return exists(
      relay.db(),
      "SELECT 1 FROM answer_requests r JOIN agent_lists l ON l.person = r.person AND l.agent = r.agent "
      "WHERE r.person = ?1 AND r.state = ?2 AND l.identity = ?3",
      {person, static_cast<int>(RequestState::kPending), identity});
}

// The fields follow the column order request, agent, body. read_claimed reads by position, so both
// queries in claim must select in that order.
struct ClaimedRequest {
  std::string id;
  std::string agent;
  Bytes body;
};

std::string claimed_answer(const std::optional<ClaimedRequest>& claimed) {
  // A null request tells the device that nothing waits for it; this is a normal answer and not a
  // refusal.
  if (!claimed) return json::write(json::Object{{"request", nullptr}});
  return json::write(json::Object{{"request", json::Object{{"id", claimed->id},
                                                           {"agent", claimed->agent},
                                                           {"body", base64_encode(claimed->body)}}}});
}

sqlite::RowReader<ClaimedRequest> read_claimed() {
  return [](const sqlite::Row& r) -> expected<ClaimedRequest, sqlite::Error> {
    ClaimedRequest c;
    NV_TRY(c.id, r.text(0));
    NV_TRY(c.agent, r.text(1));
    NV_TRY(c.body, r.bytes(2));
    return c;
  };
}

std::string device_part(std::string_view identity) {
  auto form = read_identity(identity);
  // An identity that cannot be split is given back whole, so the reader still sees which claimer
  // was meant.
  return form ? form->device : std::string(identity);
}

}  // namespace

Outcome set_agents(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_person_device(sender, "setAgents"));
  const auto* v = request.find("agents");
  const json::Array* agents = v ? v->if_array() : nullptr;
  if (!agents) return Fail(refuse("malformed request: agents is not a list"));
  // The set folds repeats before the limit is tested, so an id sent twice counts once and is
  // inserted once. The whole list is checked before the transaction begins, so a malformed one
  // leaves the stored list as it was.
  std::set<std::string> ids;
  for (const auto& agent : *agents) {
    if (!agent.if_string() || !proto::is_agent_id(*agent.if_string()))
      return Fail(refuse("malformed request: agents holds something that is not an agent id"));
    ids.insert(*agent.if_string());
  }
  if (ids.size() > relay.settings().max_device_agents)
    return Fail(refuse("a computer runs at most 100 agents"));
  auto tx = begin_write(relay.db());
  // The new list replaces the old one within one transaction. An empty list is accepted and leaves
  // the device with no agents.
  run(relay.db(), "DELETE FROM agent_lists WHERE identity = ?1", {sender.identity});
  for (const auto& id : ids) {
    run(relay.db(), "INSERT INTO agent_lists (identity, person, agent) VALUES (?1, ?2, ?3)",
        {sender.identity, sender.person, id});
  }
  // Requests whose time has just run out are moved on here, so the check after the commit does not
  // announce them.
  settle(relay, sender.person);
  commit(tx);
  // make_request notified the devices that listed the agent at that moment. A device that adds the
  // agent later learns here of requests already waiting.
  if (work_waits_for(relay, sender.person, sender.identity))
    relay.hub().send(sender.identity, std::string(kWork));
  return std::string();
}

Outcome set_agent_limit(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_person_device(sender, "setAgentLimit"));
  NV_TRY(std::string agent, agent_member(request));
  const auto* v = request.find("perMinute");
  auto per_minute = v ? v->if_unsigned() : std::nullopt;
  if (!per_minute || *per_minute < 1 || *per_minute > 600)
    return Fail(refuse("a posting limit is a whole number from 1 to 600"));
  // Only an agent the person has published takes a limit: another person's
  // id or a made-up one would be kept for good.
  if (!exists(relay.db(), "SELECT 1 FROM person_agents WHERE person = ?1 AND agent = ?2",
              {sender.person, agent}))
    return Fail(refuse(std::string(kNotYourAgent)));
  // The cap is tested just for an agent without a row yet. Someone at the cap can therefore still
  // change a limit they have, while one for a further agent is refused.
  if (!exists(relay.db(), "SELECT 1 FROM agent_limits WHERE person = ?1 AND agent = ?2",
              {sender.person, agent}) &&
      must(relay.db().query_one<std::int64_t>(
          "SELECT COUNT(*) FROM agent_limits WHERE person = ?1", {sender.person}, [](const sqlite::Row& r) {
            return r.integer(0);
          })) >= static_cast<std::int64_t>(relay.settings().max_agent_limits)) {
    return Fail(refuse("a person keeps posting limits for at most " +
                       std::to_string(relay.settings().max_agent_limits) + " agents"));
  }
  auto tx = begin_write(relay.db());
  // The upsert covers both a first limit and a changed one. ON CONFLICT needs a unique key on
  // person and agent in the table.
  run(relay.db(),
      "INSERT INTO agent_limits (person, agent, per_minute) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(person, agent) DO UPDATE SET per_minute = excluded.per_minute",
      {sender.person, agent, static_cast<std::int64_t>(*per_minute)});
  commit(tx);
  return std::string();
}

Outcome make_request(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_person_device(sender, "request"));
  NV_TRY(std::string id, request_member(request));
  NV_TRY(std::string agent, agent_member(request));
  NV_TRY(Bytes body, member_base64(request, "body"));
  if (body.size() > relay.settings().max_request_bytes)
    return Fail(refuse("the answer request is too large"));
  // Unlike request_status, this lookup does not ask for a body. An id whose content the sweep has
  // cleared is therefore still taken, although its status already reads as no such request.
  if (exists(relay.db(), "SELECT 1 FROM answer_requests WHERE person = ?1 AND request = ?2",
             {sender.person, id}))
    return Fail(refuse("this request id was already used for another request"));
  // This comes after the other checks, so a malformed, oversized or repeated request is refused
  // before it is reached.
  NV_TRY_VOID(take_person_write(relay, sender, "request"));
  auto tx = begin_write(relay.db());
  run(relay.db(),
      "INSERT INTO answer_requests (person, request, agent, body, state, created) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6)",
      {sender.person, id, agent, body, static_cast<int>(RequestState::kPending), relay.now()});
  commit(tx);
  // The notices go out after the commit, so a device that claims at once finds the row. When no
  // device lists the agent the request is still accepted and waits until one does or it expires.
  for (const auto& device : texts(
           relay.db(), "SELECT identity FROM agent_lists WHERE person = ?1 AND agent = ?2 ORDER BY identity",
           {sender.person, agent})) {
    relay.hub().send(device, std::string(kWork));
  }
  return std::string();
}

Outcome request_status(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_person_device(sender, "status"));
  NV_TRY(std::string id, request_member(request));
  // Asking for the status writes too: the moves by time are stored before the row is read, so a
  // request past its limit is reported as expired or failed.
  auto tx = begin_write(relay.db());
  settle(relay, sender.person);
  commit(tx);
  // claimer and answer are optional because a pending or expired row has neither.
  struct Row {
    RequestState state;
    std::optional<std::string> claimer;
    std::optional<Bytes> answer;
  };
  // A request past its keep time has no body left and no state to tell.
  auto row = must(relay.db().query_optional<Row>(
      "SELECT state, claimer, answer FROM answer_requests WHERE person = ?1 AND request = ?2 AND body IS NOT "
      "NULL",
      {sender.person, id}, [](const sqlite::Row& r) -> expected<Row, sqlite::Error> {
        NV_TRY(std::int64_t state, r.integer(0));
        Row out{static_cast<RequestState>(state), {}, {}};
        NV_TRY(out.claimer, r.opt_text(1));
        NV_TRY(out.answer, r.opt_bytes(2));
        return out;
      }));
  if (!row) return Fail(refuse("no such request"));
  json::Value out;
  switch (row->state) {
    case RequestState::kPending:
      out.set("state", "pending");
      break;
    case RequestState::kExpired:
      out.set("state", "expired");
      break;
    case RequestState::kClaimed:
      out.set("state", "claimed");
      out.set("computer", device_part(row->claimer.value_or("")));
      break;
    case RequestState::kFailed:
      out.set("state", "failed");
      out.set("computer", device_part(row->claimer.value_or("")));
      break;
    case RequestState::kAnswered:
      out.set("state", "answered");
      // This names the device that claimed the request, even when another device of the person
      // sent the answer, because answer_request leaves the claimer column alone.
      out.set("computer", device_part(row->claimer.value_or("")));
      out.set("answer", base64_encode(row->answer.value_or(Bytes{})));
      break;
  }
  return json::write(out);
}

Outcome claim(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_person_device(sender, "claim"));
  NV_TRY(std::string claim_id, member_text(request, "claimId"));
  if (!is_claim_id(claim_id)) return Fail(refuse("malformed request: claimId is not a claim id"));
  NV_TRY(std::uint64_t secs, member_u64(request, "timeLimitSecs"));
  if (secs < 300 || secs > 3600)
    return Fail(refuse("malformed request: timeLimitSecs is not from 300 to 3600"));
  auto tx = begin_write(relay.db());
  // An overdue claim becomes failed before the lookup below, which asks for the claimed state.
  // Repeating a claim id after its deadline therefore does not return the old request but goes on
  // to the next pending one.
  settle(relay, sender.person);
  // A claim that broke on the way is repeated with its id: the same request again.
  auto again = must(relay.db().query_optional<ClaimedRequest>(
      "SELECT request, agent, body FROM answer_requests WHERE person = ?1 AND claimer = ?2 AND claim_id = ?3 "
      "AND state = ?4",
      {sender.person, sender.identity, claim_id, static_cast<int>(RequestState::kClaimed)}, read_claimed()));
  // The repeat returns the same body and leaves the deadline as first set, so repeating a claim
  // does not buy more time. The commit keeps what settle changed.
  if (again) {
    commit(tx);
    return claimed_answer(again);
  }
  // The oldest request comes first, and the request id breaks a tie between equal creation times,
  // so the order is fixed. The join limits the choice to agents this device lists now.
  auto next = must(relay.db().query_optional<ClaimedRequest>(
      "SELECT r.request, r.agent, r.body FROM answer_requests r JOIN agent_lists l ON l.person = r.person "
      "AND "
      "l.agent = r.agent WHERE r.person = ?1 AND r.state = ?2 AND l.identity = ?3 ORDER BY r.created, "
      "r.request "
      "LIMIT 1",
      {sender.person, static_cast<int>(RequestState::kPending), sender.identity}, read_claimed()));
  if (next) {
    std::int64_t now = relay.now();
    // The limit is in seconds and the clock in milliseconds: at now = 1,000,000, a limit of 300
    // with a slack of 5,000 gives 1,000,000 + 300,000 + 5,000 = 1,305,000. The max keeps the
    // deadline from falling before now if the slack is set negative.
    std::int64_t deadline =
        std::max(now, now + static_cast<std::int64_t>(secs) * 1000 + relay.settings().claim_slack_ms);
    // The row was found pending inside this same write transaction, so the update names it by key
    // and does not test the state again.
    run(relay.db(),
        "UPDATE answer_requests SET state = ?3, claimer = ?4, claim_id = ?5, deadline = ?6 "
        "WHERE person = ?1 AND request = ?2",
        {sender.person, next->id, static_cast<int>(RequestState::kClaimed), sender.identity, claim_id,
         deadline});
  }
  commit(tx);
  return claimed_answer(next);
}

Outcome answer_request(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_person_device(sender, "answer"));
  NV_TRY(std::string id, request_member(request));
  NV_TRY(Bytes answer, member_base64(request, "answer"));
  if (answer.size() > relay.settings().max_request_bytes) return Fail(refuse("the answer is too large"));
  auto tx = begin_write(relay.db());
  // Settling first means a claim past its deadline is already failed when the switch below reads
  // it; it is accepted there all the same.
  settle(relay, sender.person);
  // Only the person's own requests are found: another person's device
  // learns nothing of them.
  auto state = must(relay.db().query_optional<std::int64_t>(
      "SELECT state FROM answer_requests WHERE person = ?1 AND request = ?2 AND body IS NOT NULL",
      {sender.person, id}, [](const sqlite::Row& r) { return r.integer(0); }));
  if (!state) return Fail(refuse("no such request"));
  switch (static_cast<RequestState>(*state)) {
    case RequestState::kAnswered:
      return Fail(refuse("this request was already answered"));
    case RequestState::kPending:
    case RequestState::kExpired:
      return Fail(refuse("nobody claimed this request"));
    // A failed request had a claimant who may merely be late, so its answer is still taken. An
    // expired one was never claimed, and is refused along with pending ones above.
    case RequestState::kClaimed:
    case RequestState::kFailed:
      break;
  }
  // settled_at is set anew, so the keep time of a request that had failed counts from its answer
  // and not from the failure.
  run(relay.db(),
      "UPDATE answer_requests SET state = ?3, answer = ?4, settled_at = ?5 WHERE person = ?1 AND request = "
      "?2",
      {sender.person, id, static_cast<int>(RequestState::kAnswered), answer, relay.now()});
  commit(tx);
  return std::string();
}

json::Array agents_ready(Relay& relay, std::string_view room) {
  std::set<std::string> ready;
  for (const auto& identity : texts(relay.db(), "SELECT identity FROM members WHERE room = ?1", {room})) {
    auto form = read_identity(identity);
    // Members that are not agents, and identities that cannot be read, are passed over.
    if (!form || !form->is_agent()) continue;
    std::string key = form->person + "/" + form->agent;
    // Several identities in the room can share person and agent. Once the pair is known to be
    // ready, the device lookup is spared.
    if (ready.contains(key)) continue;
    auto devices = texts(relay.db(), "SELECT identity FROM agent_lists WHERE person = ?1 AND agent = ?2",
                         {form->person, form->agent});
    // One live device that lists the agent is enough, whether or not it is the one in the room.
    if (std::any_of(devices.begin(), devices.end(),
                    [&](const std::string& d) { return relay.hub().is_live(d); }))
      ready.insert(std::move(key));
  }
  json::Array out;
  for (const auto& key : ready) out.emplace_back(key);
  return out;
}

std::optional<std::string> work_catch_up(Relay& relay, const Sender& sender) {
  auto tx = begin_write(relay.db());
  settle(relay, sender.person);
  commit(tx);
  // The device may have been away when make_request sent its notice, so the table is asked again
  // instead of relying on the earlier one.
  if (!work_waits_for(relay, sender.person, sender.identity)) return std::nullopt;
  return std::string(kWork);
}

void sweep_requests(Relay& relay, std::int64_t now) {
  const auto& s = relay.settings();
  auto tx = begin_write(relay.db());
  // Pending and claimed are the two states that time can move, so people with neither are left
  // out.
  for (const auto& person :
       texts(relay.db(), "SELECT DISTINCT person FROM answer_requests WHERE state IN (?1, ?2)",
             {static_cast<int>(RequestState::kPending), static_cast<int>(RequestState::kClaimed)})) {
    settle(relay, person);
  }
  // A settled request keeps only its id, so that the id is not used twice.
  run(relay.db(),
      "UPDATE answer_requests SET body = NULL, answer = NULL WHERE settled_at IS NOT NULL AND settled_at < "
      "?1",
      {now - s.request_keep_ms});
  // Clearing is measured from settled_at, deletion from created. A row must be cleared before it
  // can go, and one old enough for both goes in the same sweep. After that its id can be used
  // again.
  run(relay.db(), "DELETE FROM answer_requests WHERE body IS NULL AND created < ?1",
      {now - s.request_id_keep_ms});
  commit(tx);
}

}  // namespace nolvane::relay
