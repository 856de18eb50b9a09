#include "relay/person_scope.h"

#include <limits>

#include "relay/agents.h"
#include "relay/asks.h"
#include "relay/drafts.h"
#include "relay/ids.h"
#include "relay/settings_sync.h"

namespace nolvane::relay {

std::expected<void, Refusal> require_person_device(const Sender& sender, std::string_view t) {
  if (sender.agent) return std::unexpected(refuse("an agent identity may not use " + std::string(t)));
  return {};
}

std::expected<void, Refusal> take_person_write(Relay& relay, const Sender& sender, std::string_view t) {
  const auto& s = relay.settings();
  if (!relay.take_rate(std::string(t) + ":" + sender.identity, s.person_writes_per_window,
                       s.rate_window_ms)) {
    return std::unexpected(rate_limited());
  }
  return {};
}

std::vector<std::string> person_devices(Db& db, std::string_view person) {
  std::vector<std::string> devices;
  for (auto& identity :
       texts(db, "SELECT identity FROM identities WHERE person = ?1 ORDER BY identity", {person})) {
    auto form = read_identity(identity);
    if (form && !form->is_agent()) devices.push_back(std::move(identity));
  }
  return devices;
}

void notify_person_devices(Relay& relay, std::string_view person, const std::string& text,
                           const void* except) {
  for (const auto& identity : person_devices(relay.db(), person)) relay.hub().send(identity, text, except);
}

std::uint64_t next_person_version(Relay& relay, std::string_view person, PersonCounter counter) {
  run(relay.db(),
      "INSERT INTO person_counters (person, counter, version) VALUES (?1, ?2, 1) "
      "ON CONFLICT(person, counter) DO UPDATE SET version = version + 1",
      {person, static_cast<int>(counter)});
  return static_cast<std::uint64_t>(must(relay.db().query_one<std::int64_t>(
      "SELECT version FROM person_counters WHERE person = ?1 AND counter = ?2",
      {person, static_cast<int>(counter)}, [](const sqlite::Row& r) { return r.integer(0); })));
}

std::optional<std::int64_t> stored_after(std::uint64_t after) {
  if (after >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(after);
}

bool read_person_page(Relay& relay, std::string_view sql, const std::string& person, std::uint64_t after,
                      const std::vector<sqlite::Param>& extra,
                      const std::function<expected<void, sqlite::Error>(const sqlite::Row&)>& add) {
  auto from = stored_after(after);
  if (!from) return false;
  const std::size_t page = relay.settings().person_page_items;
  std::vector<sqlite::Param> params{person, *from, static_cast<std::int64_t>(page + 1)};
  params.insert(params.end(), extra.begin(), extra.end());
  std::size_t taken = 0;
  bool more = false;
  // One row past the page says whether more follow.
  must(relay.db().for_each_row(sql, params, [&](const sqlite::Row& r) -> expected<bool, sqlite::Error> {
    if (taken == page) {
      more = true;
      return false;
    }
    NV_TRY_VOID(add(r));
    ++taken;
    return true;
  }));
  return more;
}

bool is_person_request(std::string_view t) {
  return t == "putSetting" || t == "settings" || t == "ask" || t == "answer" || t == "setAgents" ||
         t == "setAgentLimit" || t == "request" || t == "status" || t == "claim" || t == "putDraft" ||
         t == "drafts" || t == "deleteDraft";
}

Outcome handle_person_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request) {
  if (t == "putSetting") return put_setting(relay, sender, request);
  if (t == "settings") return read_settings(relay, sender, request);
  if (t == "ask") return ask(relay, sender, request);
  // The two answers are told apart by what they answer.
  if (t == "answer") {
    return has_member(request, "ask") ? answer_ask(relay, sender, request)
                                      : answer_request(relay, sender, request);
  }
  if (t == "setAgents") return set_agents(relay, sender, request);
  if (t == "setAgentLimit") return set_agent_limit(relay, sender, request);
  if (t == "request") return make_request(relay, sender, request);
  if (t == "status") return request_status(relay, sender, request);
  if (t == "claim") return claim(relay, sender, request);
  if (t == "putDraft") return put_draft(relay, sender, request);
  if (t == "drafts") return read_drafts(relay, sender, request);
  return delete_draft(relay, sender, request);
}

std::int64_t person_catch_up_mark(Relay& relay, const Sender& sender, CatchUp part) {
  if (sender.agent) return 0;
  switch (part) {
    case CatchUp::kAsked:
      return open_asks_mark(relay, sender);
    case CatchUp::kAnswered:
      return queued_answers_mark(relay, sender);
    case CatchUp::kWork:
    case CatchUp::kDraft:
      return 1;
    case CatchUp::kWelcomes:
      break;
  }
  return 0;
}

CatchUpBatch person_catch_up_batch(Relay& relay, const Sender& sender, CatchUp part, std::int64_t after,
                                   std::int64_t up_to, std::size_t max_bytes) {
  CatchUpBatch batch;
  if (sender.agent || after >= up_to) return batch;
  switch (part) {
    case CatchUp::kAsked:
      return open_asks_batch(relay, sender, after, up_to, max_bytes);
    case CatchUp::kAnswered:
      return queued_answers_batch(relay, sender, after, up_to, max_bytes);
    case CatchUp::kWork:
      if (auto work = work_catch_up(relay, sender)) batch.add(std::move(*work), 1, max_bytes);
      break;
    case CatchUp::kDraft:
      if (auto draft = draft_catch_up(relay, sender)) batch.add(std::move(*draft), 1, max_bytes);
      break;
    case CatchUp::kWelcomes:
      break;
  }
  return batch;
}

void sweep_person_data(Relay& relay) {
  std::int64_t now = relay.now();
  sweep_requests(relay, now);
  sweep_asks(relay, now);
  sweep_drafts(relay, now);
  auto tx = begin_write(relay.db());
  run(relay.db(), "DELETE FROM agent_lists WHERE identity NOT IN (SELECT identity FROM identities)");
  commit(tx);
}

void drop_person_data(Relay& relay, std::string_view person) {
  auto tx = begin_write(relay.db());
  run(relay.db(), "DELETE FROM synced_settings WHERE person = ?1", {person});
  run(relay.db(), "DELETE FROM drafts WHERE person = ?1", {person});
  run(relay.db(), "DELETE FROM asks WHERE person = ?1", {person});
  run(relay.db(), "DELETE FROM agent_lists WHERE person = ?1", {person});
  run(relay.db(), "DELETE FROM answer_requests WHERE person = ?1", {person});
  // Queued notices are kept by identity; the person part names their owner.
  run(relay.db(), "DELETE FROM answered_queue WHERE substr(identity, 1, length(?1) + 1) = ?1 || '/'",
      {person});
  commit(tx);
}

}  // namespace nolvane::relay
