/*
 * Keeps drafts in one table, keyed by person and draft id, where a row with a body is live and a
 * row without one is a tombstone. A change takes the person's next drafts version and rewrites the
 * row in a single transaction, and a notice goes out after the commit. Reading pages through the
 * rows by version, so a device that hands back the last version it saw gets what changed since.
 * Tombstones stay readable for draft_tombstone_keep_ms, then reads skip them and the sweep deletes
 * them.
 */
#include "relay/drafts.h"

#include "base/encoding.h"
#include "relay/ids.h"
#include "relay/person_scope.h"

namespace nolvane::relay {
namespace {

using Fail = std::unexpected<Refusal>;

std::expected<std::string, Refusal> draft_member(const Json& request) {
  NV_TRY(std::string draft, member_text(request, "draft"));
  if (!is_plain_id(draft)) return Fail(refuse("malformed request: draft is not a draft id"));
  return draft;
}

std::string draft_notice(std::string_view draft, std::uint64_t version) {
  return json::write(json::Object{{"t", "draft"}, {"draft", draft}, {"version", version}});
}

}  // namespace

// The checks of form and size come before take_person_write, so a malformed or too large draft is
// refused without touching the write allowance.
Outcome put_draft(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_person_device(sender, "putDraft"));
  NV_TRY(std::string draft, draft_member(request));
  NV_TRY(Bytes body, member_base64(request, "body"));
  if (body.size() > relay.settings().max_draft_bytes) return Fail(refuse("the draft is too large"));
  NV_TRY_VOID(take_person_write(relay, sender, "putDraft"));
  auto tx = begin_write(relay.db());
  std::uint64_t version = next_person_version(relay, sender.person, PersonCounter::kDrafts);
  // Putting a draft again reuses its row, and a tombstone comes back to life this way. Clearing
  // gone_at matters as much as setting the body: with the old time left in place, the sweep would
  // delete the live draft.
  run(relay.db(),
      "INSERT INTO drafts (person, draft, version, body) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(person, draft) DO UPDATE SET version = excluded.version, body = excluded.body, "
      "posted = NULL, discarded = 0, gone_at = NULL",
      {sender.person, draft, stored(version), body});
  commit(tx);
  // Sent after the commit, so a device that answers the notice with a read finds the new version.
  notify_person_devices(relay, sender.person, draft_notice(draft, version), sender.connection);
  return json::write(json::Object{{"version", version}});
}

Outcome read_drafts(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_person_device(sender, "drafts"));
  NV_TRY(std::uint64_t after, member_u64(request, "after"));
  json::Array drafts;
  // A row holds just its newest version, so a draft put at version 3 and again at 7 appears once,
  // as 7, to a reader asking after 3. The expression in braces is bound as ?4 and hides tombstones
  // past their keep time even before a sweep has run.
  const bool more = read_person_page(
      relay,
      "SELECT draft, version, body, posted, discarded FROM drafts WHERE person = ?1 AND version > ?2 "
      "AND (gone_at IS NULL OR gone_at >= ?4) ORDER BY version LIMIT ?3",
      sender.person, after, {relay.now() - relay.settings().draft_tombstone_keep_ms},
      [&](const sqlite::Row& r) -> expected<void, sqlite::Error> {
        NV_TRY(std::string draft, r.text(0));
        NV_TRY(std::int64_t version, r.integer(1));
        // Assigned, not declared by NV_TRY: GCC 12 warns falsely that an optional<Bytes>
        // moved out of the result may be used uninitialized.
        std::optional<Bytes> body;
        NV_TRY(body, r.opt_bytes(2));
        json::Value item;
        item.set("draft", draft);
        item.set("version", static_cast<std::uint64_t>(version));
        if (body) {
          item.set("body", base64_encode(*body));
        } else {
          // A tombstone names either its post or its discarding, never both.
          NV_TRY(std::optional<std::string> posted, r.opt_text(3));
          item.set("gone", true);
          if (posted) {
            item.set("posted", *posted);
          } else {
            item.set("discarded", true);
          }
        }
        drafts.push_back(std::move(item));
        return {};
      });
  return json::write(json::Object{{"drafts", std::move(drafts)}, {"more", more}});
}

Outcome delete_draft(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_person_device(sender, "deleteDraft"));
  NV_TRY(std::string draft, draft_member(request));
  std::optional<std::string> posted;
  if (has_member(request, "posted")) {
    NV_TRY(posted, member_text(request, "posted"));
    if (!is_plain_id(*posted)) return Fail(refuse("malformed request: posted is not a message id"));
  }
  const auto* discarded = request.find("discarded");
  // Absent and null both count as not given. Other values than true, false among them, are refused
  // instead of being read as "not discarded".
  if (discarded && !discarded->is_null() && discarded->if_bool() != std::optional<bool>(true))
    return Fail(refuse("malformed request: discarded is not true"));
  bool is_discarded = discarded && !discarded->is_null();
  if (posted && is_discarded) return Fail(refuse("malformed request: a draft is either posted or discarded"));
  if (!posted && !is_discarded) return Fail(refuse("malformed request: no posted or discarded"));

  auto tx = begin_write(relay.db());
  bool live = exists(relay.db(), "SELECT 1 FROM drafts WHERE person = ?1 AND draft = ?2 AND body IS NOT NULL",
                     {sender.person, draft});
  // Leaves before a version is taken, so deleting an unknown draft or an existing tombstone
  // changes nothing and sends no notice.
  if (!live) return json::write(json::Object{{"deleted", false}});
  std::uint64_t version = next_person_version(relay, sender.person, PersonCounter::kDrafts);
  // The row stays, without its body, under a new version, which is how devices that were away
  // learn of the deletion. The checks above let through exactly one of posted and discarded, so
  // the flag can be derived from posted alone.
  run(relay.db(),
      "UPDATE drafts SET version = ?3, body = NULL, posted = ?4, discarded = ?5, gone_at = ?6 "
      "WHERE person = ?1 AND draft = ?2",
      {sender.person, draft, stored(version), posted, posted ? 0 : 1, relay.now()});
  commit(tx);
  json::Value notice;
  notice.set("t", "draftGone");
  if (posted) {
    notice.set("posted", *posted);
  } else {
    notice.set("discarded", true);
  }
  notice.set("draft", draft);
  notice.set("version", version);
  notify_person_devices(relay, sender.person, json::write(notice), sender.connection);
  return json::write(json::Object{{"deleted", true}});
}

// Uses the same keep-time condition as read_drafts, so the version it names is one that a read can
// still return. The newest row may be a tombstone; the notice has the same form then, and the read
// shows what became of the draft.
std::optional<std::string> draft_catch_up(Relay& relay, const Sender& sender) {
  auto newest = must(relay.db().query_optional<std::pair<std::string, std::int64_t>>(
      "SELECT draft, version FROM drafts WHERE person = ?1 AND (gone_at IS NULL OR gone_at >= ?2) "
      "ORDER BY version DESC LIMIT 1",
      {sender.person, relay.now() - relay.settings().draft_tombstone_keep_ms},
      [](const sqlite::Row& r) -> expected<std::pair<std::string, std::int64_t>, sqlite::Error> {
        NV_TRY(std::string draft, r.text(0));
        NV_TRY(std::int64_t version, r.integer(1));
        return std::pair{std::move(draft), version};
      }));
  if (!newest) return std::nullopt;
  return draft_notice(newest->first, static_cast<std::uint64_t>(newest->second));
}

// The strict comparison is the exact opposite of the one in the reads. With a keep time of 1000
// and now at 5000, a tombstone from 4000 is still readable and kept, and one from 3999 is hidden
// and deleted.
void sweep_drafts(Relay& relay, std::int64_t now) {
  auto tx = begin_write(relay.db());
  run(relay.db(), "DELETE FROM drafts WHERE gone_at IS NOT NULL AND gone_at < ?1",
      {now - relay.settings().draft_tombstone_keep_ms});
  commit(tx);
}

}  // namespace nolvane::relay
