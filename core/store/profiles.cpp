// Display-name records, agent draft links and kept drafts, the agent rows
// of a room and this computer's own settings.
#include "core/store/profiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "base/json_read.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/messages.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"

namespace nolvane::core::store {
namespace {

// The same conflict rule for claims and links: a link made here stays
// against one learned from elsewhere, so a relay or another device cannot
// take a draft this computer is answering.
constexpr const char* kClaimDraft =
    "INSERT INTO draft_links (draft, post, own, at) VALUES (?1, NULL, ?2, ?3)\n"
    "ON CONFLICT(draft) DO UPDATE SET post = excluded.post, own = excluded.own, at = excluded.at\n"
    "WHERE NOT (draft_links.own = 1 AND excluded.own = 0)";
// The update is skipped only where a stored own = 1 meets a new own = 0. The other three pairings
// overwrite post, own and at, so a link made here also replaces a learned one.
constexpr const char* kLinkDraft =
    "INSERT INTO draft_links (draft, post, own, at) VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(draft) DO UPDATE SET post = excluded.post, own = excluded.own, at = excluded.at\n"
    "WHERE NOT (draft_links.own = 1 AND excluded.own = 0)";

// The week counts back from the store's clock, not from the link's own
// stamp, so that a write carrying an old stamp still prunes by today's date.
expected<void, StoreError> write_draft_link(Store& store, std::string_view sql, Params params) {
  // The clock is read before the transaction begins, so a failure here returns with nothing
  // opened.
  NV_TRY(std::int64_t now, now_ms(store));
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn, /*deferred=*/true));
  NV_TRY_VOID(conn.execute(sql, params));
  // The comparison is strict and does not spare the row just written. With the clock at
  // 1'000'000'000 the cut-off is 395'200'000: a link at exactly that time stays, one at
  // 395'199'999 goes, even if the statement above has only just put it there.
  NV_TRY_VOID(conn.execute("DELETE FROM draft_links WHERE at < ?1", {draft_link_cut_off(now)}));
  return tx.commit();
}

}  // namespace

// The cut-off saturates: a time near the bottom of the range prunes nothing
// instead of overflowing.
std::int64_t draft_link_cut_off(std::int64_t at) {
  // The test is made against kLowest before any subtraction, because signed overflow is undefined.
  // For the lowest time plus 5 the guard returns the lowest time; for kLowest itself the
  // subtraction gives that same value, so the two branches meet without a gap.
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min() + kDraftLinkKeepMs;
  return at < kLowest ? std::numeric_limits<std::int64_t>::min() : at - kDraftLinkKeepMs;
}

// ---- display names ----

expected<bool, StoreError> put_profile(Store& store, std::string_view room, std::string_view person,
                                       std::string_view name, std::int64_t at, std::string_view record,
                                       std::string_view sig) {
  Connection& conn = store.connection();
  // This read and the upsert below are separate statements that make one decision; the caller's
  // transaction is what keeps another writer from coming between them.
  NV_TRY(auto stored,
         conn.query_optional<std::int64_t>("SELECT at FROM profiles WHERE room = ?1 AND person = ?2",
                                           {room, person}, [](const Row& r) { return r.integer(0); }));
  // A stored time of 50 refuses 49 and 50 and lets 51 through, so applying the same record twice
  // writes it once. Without a stored row, a record of whatever time is written.
  if (stored && *stored >= at) return false;
  NV_TRY_VOID(conn.execute(
      "INSERT INTO profiles (room, person, name, at, record, sig) VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
      "         ON CONFLICT(room, person) DO UPDATE SET name = excluded.name, at = excluded.at, "
      "record = excluded.record, sig = excluded.sig",
      {room, person, name, at, record, sig}));
  // The upsert keeps the row's place; moved past every other, the newer name
  // reaches the next backup increment.
  if (stored) NV_TRY_VOID(move_row_to_end(store, MovedRow::kDisplayName, room, person));
  return true;
}

expected<void, StoreError> add_profile_note(Store& store, std::string_view room, std::string_view person,
                                            std::string_view reason, std::int64_t at) {
  // A plain insert: nothing here folds equal notes into one, so a reason noted twice is kept as
  // two rows.
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO profile_notes (room, person, reason, at) VALUES (?1, ?2, ?3, ?4)",
      {room, person, reason, at}));
  return {};
}

// Sorted by row id and not by `at`, so a note that carries an earlier time does not move ahead of
// those written before it.
expected<std::vector<ProfileNote>, StoreError> profile_notes(const Store& store, std::string_view room) {
  return store.connection().query_all<ProfileNote>(
      "SELECT person, reason, at FROM profile_notes WHERE room = ?1 ORDER BY id", {room},
      [](const Row& r) -> expected<ProfileNote, StoreError> {
        ProfileNote note;
        NV_TRY(note.person, r.text(0));
        NV_TRY(note.reason, r.text(1));
        NV_TRY(note.at, r.integer(2));
        return note;
      });
}

expected<std::vector<ProfileRow>, StoreError> room_profile_rows(const Store& store, std::string_view room) {
  return store.connection().query_all<ProfileRow>(
      "SELECT person, name, at, record, sig FROM profiles WHERE room = ?1 ORDER BY person", {room},
      [](const Row& r) -> expected<ProfileRow, StoreError> {
        // The indexes follow the order of the SELECT list above. A column put in the middle of
        // that list shifts the ones after it, so both places have to change together.
        ProfileRow row;
        NV_TRY(row.person, r.text(0));
        NV_TRY(row.name, r.text(1));
        NV_TRY(row.at, r.integer(2));
        NV_TRY(row.record, r.text(3));
        NV_TRY(row.sig, r.text(4));
        return row;
      });
}

// The rooms travel as one JSON array bound to ?1, which json_each unpacks, so the statement's text
// and its number of parameters stay the same however many rooms are asked for. A pair without a
// record has no key in the map, and an empty list of rooms gives an empty map.
expected<std::map<std::pair<std::string, std::string>, std::string>, StoreError> profile_names_in_rooms(
    const Store& store, const std::vector<std::string>& rooms) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  NV_TRY_VOID(store.connection().for_each_row(
      "SELECT room, person, name FROM profiles WHERE room IN (SELECT value FROM json_each(?1))",
      {json_text_list(rooms)}, [&](const Row& r) -> expected<bool, StoreError> {
        NV_TRY(std::string room, r.text(0));
        NV_TRY(std::string person, r.text(1));
        NV_TRY(std::string name, r.text(2));
        out.insert_or_assign({std::move(room), std::move(person)}, std::move(name));
        return true;
      }));
  return out;
}

// Absent covers both a room without records and a person without one in that room; the caller
// cannot tell them apart from this result.
expected<std::optional<std::string>, StoreError> profile_name_in_room(const Store& store,
                                                                      std::string_view room,
                                                                      std::string_view person) {
  return store.connection().query_optional<std::string>(
      "SELECT name FROM profiles WHERE room = ?1 AND person = ?2", {room, person},
      [](const Row& r) { return r.text(0); });
}

// ---- agent drafts ----

expected<std::optional<std::optional<std::string>>, StoreError> post_of_draft(const Store& store,
                                                                              std::string_view draft) {
  // The two levels of optional come from two places: query_optional gives the outer one, for
  // whether there is a row, and opt_text the inner one, for whether its post is NULL.
  return store.connection().query_optional<std::optional<std::string>>(
      "SELECT post FROM draft_links WHERE draft = ?1", {draft}, [](const Row& r) { return r.opt_text(0); });
}

expected<std::optional<std::string>, StoreError> own_post_of_draft(const Store& store,
                                                                   std::string_view draft) {
  // The test on own sits in the query, so a learned link looks the same as no link at all.
  NV_TRY(auto post, store.connection().query_optional<std::optional<std::string>>(
                        "SELECT post FROM draft_links WHERE draft = ?1 AND own = 1", {draft},
                        [](const Row& r) { return r.opt_text(0); }));
  // Folds the two levels into one: no matching row returns here, and a claimed row with a NULL
  // post leaves through the return below as an empty inner optional.
  if (!post) return std::optional<std::string>{};
  return std::move(*post);
}

// Claiming a draft again overwrites its row where the conflict rule allows it, post included: the
// post goes back to NULL, which post_of_draft reports as present with no post.
expected<void, StoreError> claim_draft(Store& store, std::string_view draft, bool own, std::int64_t at) {
  return write_draft_link(store, kClaimDraft, {draft, own, at});
}

// Needs no earlier claim, since the statement inserts the row when the draft is new. Success does
// not prove that this link was stored: a learned link that meets one made here changes nothing and
// still returns without an error. Read the row back where the difference matters.
expected<void, StoreError> link_draft_to_post(Store& store, std::string_view draft, std::string_view post,
                                              bool own, std::int64_t at) {
  return write_draft_link(store, kLinkDraft, {draft, post, own, at});
}

// Unlike the draft links, this upsert has no condition: the last call for a draft wins, even with
// an older `at` than the stored one. The pruning in write_draft_link touches draft_links only, so
// kept words can outlast the link of their draft.
expected<void, StoreError> keep_draft(Store& store, std::string_view draft, std::string_view post,
                                      std::string_view body, bool edited, std::int64_t at) {
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO kept_drafts (draft, post, body, edited, at) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(draft) DO UPDATE SET post = excluded.post, body = excluded.body, edited = "
      "excluded.edited, "
      "at = excluded.at",
      {draft, post, body, edited, at}));
  return {};
}

// `at` only sorts here and is not part of the result. Keeping a draft again with a later time
// therefore moves it towards the end of the list.
expected<std::vector<KeptDraft>, StoreError> kept_drafts(const Store& store) {
  return store.connection().query_all<KeptDraft>(
      "SELECT draft, post, body, edited FROM kept_drafts ORDER BY at, draft", {},
      [](const Row& r) -> expected<KeptDraft, StoreError> {
        KeptDraft kept;
        NV_TRY(kept.draft, r.text(0));
        NV_TRY(kept.post, r.text(1));
        NV_TRY(kept.body, r.text(2));
        NV_TRY(kept.edited, r.flag(3));
        return kept;
      });
}

// Reads kept_drafts and not draft_links, so the answer is independent of post_of_draft and of who
// made the link.
expected<std::optional<std::string>, StoreError> kept_post_of_draft(const Store& store,
                                                                    std::string_view draft) {
  return store.connection().query_optional<std::string>("SELECT post FROM kept_drafts WHERE draft = ?1",
                                                        {draft}, [](const Row& r) { return r.text(0); });
}

// Removes the kept words only; the draft's row in draft_links stays as it is. Forgetting a draft
// that is not kept succeeds too.
expected<void, StoreError> forget_kept_draft(Store& store, std::string_view draft) {
  NV_TRY_VOID(store.connection().execute("DELETE FROM kept_drafts WHERE draft = ?1", {draft}));
  return {};
}

// ---- agent rows ----

expected<std::optional<ReadyAgents>, StoreError> ready_agents(const Store& store, std::string_view room) {
  return store.connection().query_optional<ReadyAgents>(
      "SELECT agents, at FROM agents_ready WHERE room = ?1", {room},
      [](const Row& r) -> expected<ReadyAgents, StoreError> {
        NV_TRY(std::string text, r.text(0));
        // The column has to hold a JSON array of texts. Other content is reported as corrupt and
        // not as absent, so the caller can tell a room with no row from one whose row cannot be
        // read.
        auto agents = json::read_text<std::vector<std::string>>(text);
        if (!agents) {
          return unexpected(StoreError::corrupt(
              fmt::format("the stored ready agents could not be read: {}", agents.error())));
        }
        ReadyAgents ready;
        ready.agents = std::move(*agents);
        NV_TRY(ready.at, r.integer(1));
        return ready;
      });
}

expected<std::optional<AgentProviderRow>, StoreError> agent_provider_in_room(const Store& store,
                                                                             std::string_view room,
                                                                             std::string_view identity) {
  // Rows outlive the rooms they were written for; a room that is gone has no agents.
  NV_TRY(std::vector<std::string> rooms, room_ids(store));
  // Only the room is checked, not membership: an agent that has left the group still gets its row
  // here, while room_agent_providers drops it.
  if (std::find(rooms.begin(), rooms.end(), room) == rooms.end()) return std::optional<AgentProviderRow>{};
  return store.connection().query_optional<AgentProviderRow>(
      "SELECT provider, model, outside FROM agent_providers WHERE room = ?1 AND identity = ?2",
      {room, identity}, [&](const Row& r) -> expected<AgentProviderRow, StoreError> {
        AgentProviderRow row;
        // The identity is not selected, since the WHERE clause has already matched it; it is
        // copied from the argument.
        row.identity = std::string(identity);
        NV_TRY(row.provider, r.text(0));
        NV_TRY(row.model, r.opt_text(1));
        NV_TRY(row.outside, r.flag(2));
        return row;
      });
}

expected<std::vector<AgentProviderRow>, StoreError> room_agent_providers(const Store& store,
                                                                         std::string_view room) {
  // room_members gives nothing for a room that is gone or has no stored group.
  NV_TRY(std::vector<std::string> members, room_members(store, room));
  // The query does not look at whether the room is still held. For a room that is gone the member
  // list is empty, so the filter below removes every row, which takes the place of the room_ids
  // check in agent_provider_in_room.
  NV_TRY(auto rows, store.connection().query_all<AgentProviderRow>(
                        "SELECT identity, provider, model, outside FROM agent_providers WHERE room = ?1 "
                        "ORDER BY identity",
                        {room}, [](const Row& r) -> expected<AgentProviderRow, StoreError> {
                          AgentProviderRow row;
                          NV_TRY(row.identity, r.text(0));
                          NV_TRY(row.provider, r.text(1));
                          NV_TRY(row.model, r.opt_text(2));
                          NV_TRY(row.outside, r.flag(3));
                          return row;
                        }));
  // An agent that left the group no longer answers there, whatever it announced.
  std::erase_if(rows, [&](const AgentProviderRow& row) {
    // The whole identity is compared, not just its person part, so another device of the same
    // person does not keep a row in the list.
    return std::find(members.begin(), members.end(), row.identity) == members.end();
  });
  return rows;
}

// ---- local settings ----

expected<std::optional<json::Value>, StoreError> local_setting(const Store& store, std::string_view name) {
  return store.connection().query_optional<json::Value>(
      "SELECT value FROM local_settings WHERE name = ?1", {name},
      [&](const Row& r) -> expected<json::Value, StoreError> {
        NV_TRY(std::string text, r.text(0));
        // A stored JSON null parses and comes back as a present value, which differs from a
        // setting with no row. Text that does not parse is an error that names the setting.
        auto value = json::parse(text);
        if (!value)
          return unexpected(
              StoreError::corrupt(fmt::format("the local setting {} is damaged: {}", name, value.error())));
        return std::move(*value);
      });
}

}  // namespace nolvane::core::store
