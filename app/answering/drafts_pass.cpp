/*
 * Brings open_drafts in line with the relay by reading the draft changes after the last version
 * kept in CoreState. keep_answer_drafts takes that version under the lock, lends the client out,
 * and lets read_drafts_since collect the pages without the lock. Tombstones are written to the
 * store during the reading, finish_kept_answers then relies on them, and the list itself changes
 * only after the client is back and the lock is retaken. Reports, the window event and
 * notifications come last, outside the lock.
 */
#include "app/answering/drafts_pass.h"

#include <fmt/format.h>

#include <utility>

#include "app/answering/reviewed_post.h"
#include "app/answering/status.h"
#include "app/errors/error_path.h"
#include "app/support/desktop_notifications.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "core/net/answer.h"
#include "core/net/clock.h"
#include "core/net/notices.h"
#include "core/net/store_adapter.h"
#include "core/records/message.h"
#include "core/store/identity.h"
#include "core/store/profiles.h"

namespace nolvane::app::answering {
namespace {

using core::net::NetError;

// What a tombstone element says, or why it cannot be used.
struct Tombstone {
  bool discarded = false;
  // Empty when the tombstone names no post; with discarded also false, the draft is simply gone
  // and nothing is written to the store for it.
  std::optional<std::string> posted;
};

// A missing or null "posted" is accepted as absent, while one of the wrong type or form makes the
// whole tombstone unusable.
expected<Tombstone, std::string> read_tombstone(const json::Value& element) {
  Tombstone out;
  auto discarded = core::net::notice_flag(element);
  if (!discarded) return unexpected(discarded.error().text());
  out.discarded = *discarded;
  const json::Value* posted = core::net::answer_member(element, "posted");
  if (posted && !posted->is_null()) {
    if (out.discarded) return unexpected(std::string("a drafts tombstone is both posted and discarded"));
    const std::string* text = posted->if_string();
    if (!text) return unexpected(std::string("a drafts tombstone's posted is not text"));
    if (auto checked = core::records::check_id_text("the posted post", *text); !checked) {
      return unexpected("a drafts tombstone names a post that is not a message id: " + checked.error().text);
    }
    out.posted = *text;
  }
  return out;
}

// A tombstone naming the post id this computer kept for the draft is its own
// deleteDraft whose answer was lost (post ids are 128-bit random): linked as
// its own, so that the kept words are posted rather than dropped.
expected<void, core::store::StoreError> link_posted_tombstone(core::store::Store& store,
                                                              std::string_view draft, std::string_view post,
                                                              std::int64_t now) {
  // With no kept post the optional is empty and never equals `post`, so the link is then recorded
  // as not this computer's own.
  NV_TRY(std::optional<std::string> kept, core::store::kept_post_of_draft(store, draft));
  return core::store::link_draft_to_post(store, draft, post, kept == post, now);
}

// The live element's draft, or why it cannot be used.
expected<core::answering::Draft, std::string> open_draft_body(const core::store::Store& store,
                                                              const json::Value& element,
                                                              std::string_view id) {
  auto sealed = core::net::answer_base64(element, "body");
  if (!sealed) return unexpected(sealed.error().text());
  auto opened = core::store::open_person_data(store, *sealed);
  if (!opened) return unexpected(opened.error().message());
  auto draft = core::answering::read_draft(opened->data());
  if (!draft) return unexpected("does not fit the format: " + draft.error());
  if (auto checked = core::answering::check_draft(*draft); !checked)
    return unexpected(checked.error().message());
  // The id beside the sealed body must match the one inside it, or the draft would be filed in
  // open_drafts under another draft's id.
  if (draft->id != id) return unexpected("its body names " + draft->id);
  return std::move(*draft);
}

}  // namespace

// Asks page after page until the relay says there is no more. A malformed page or a store failure
// ends the reading with an error and its collected changes are lost, whereas a single unreadable
// draft is noted and passed over.
expected<DraftsReading, NetError> read_drafts_since(core::net::RelayClient& client, std::uint64_t after) {
  NV_TRY(core::store::Store * store, core::net::store_of(client, "drafts"));
  if (auto key = core::store::require_account_key(*store); !key)
    return unexpected(NetError::store(key.error()));
  NV_TRY_VOID(client.check_connected());
  NV_TRY(std::int64_t now, core::net::now_ms(client.clock()));
  DraftsReading reading;
  // Starting from `after` means that a reading without elements gives back the same version.
  reading.version = after;
  for (;;) {
    const std::uint64_t page_after = reading.version;
    json::Value body;
    body.set("after", page_after);
    NV_TRY(core::net::Answer answer, client.request("drafts", std::move(body)));
    NV_TRY(json::Value payload, std::move(answer).ok_payload());
    const json::Value* drafts = core::net::answer_member(payload, "drafts");
    if (!drafts || !drafts->if_array()) return core::net::unexpected_answer("a drafts answer has no drafts");
    const json::Value* more_value = core::net::answer_member(payload, "more");
    const std::optional<bool> more = more_value ? more_value->if_bool() : std::nullopt;
    if (!more) return core::net::unexpected_answer("a drafts answer has no more");
    for (const json::Value& element : *drafts->if_array()) {
      NV_TRY(std::uint64_t version, core::net::answer_whole_number(element, "version"));
      // Raised before the element is examined, so an unreadable one is passed too, and never
      // lowered: after 40, elements 43 and 41 leave 43, which the next page is asked from.
      reading.version = std::max(reading.version, version);
      NV_TRY(std::string id, core::net::answer_text(element, "draft"));
      const json::Value* gone = core::net::answer_member(element, "gone");
      if (gone && gone->if_bool() == std::optional<bool>(true)) {
        auto tombstone = read_tombstone(element);
        if (!tombstone) {
          // Skipped like a bad live draft: failing the reading would stop
          // every later pass on this one element.
          reading.unreadable.push_back(fmt::format("draft {} is unreadable: {}", id, tombstone.error()));
          continue;
        }
        // A store failure here fails the whole reading, so the caller keeps its old version and
        // the tombstone is read again on a later pass.
        if (tombstone->posted) {
          if (auto linked = link_posted_tombstone(*store, id, *tombstone->posted, now); !linked)
            return unexpected(NetError::store(std::move(linked.error())));
        } else if (tombstone->discarded) {
          if (auto claimed = core::store::claim_draft(*store, id, false, now); !claimed)
            return unexpected(NetError::store(std::move(claimed.error())));
        }
        reading.changes.push_back({std::move(id), std::nullopt, version});
        continue;
      }
      auto draft = open_draft_body(*store, element, id);
      if (!draft) {
        reading.unreadable.push_back(fmt::format("draft {} is unreadable: {}", id, draft.error()));
        continue;
      }
      reading.changes.push_back({std::move(id), std::move(*draft), version});
    }
    if (!*more) return reading;
    // Guards against an endless loop: asked after 40, a page that promises more but holds nothing
    // above 40 would be requested again and again. The last page has already returned, so it may
    // be empty.
    if (reading.version <= page_after)
      return core::net::unexpected_answer("a drafts page said more but did not move on");
  }
}

void keep_answer_drafts(AppHandle& app) {
  const std::shared_ptr<SharedCore>& core = app.state.core();
  CoreLock lock = lock_app_state(*core);
  if (!lock->connection_up) return;
  // False until a first reading has been applied; drafts found by that first one are listed
  // without a notification each.
  const bool kept_before = lock->drafts_kept;
  const std::uint64_t after = lock->drafts_version;
  // Without a free client the flag stays set for a later worker.
  if (!commands::store_or_busy_error(*lock)) return;
  // Cleared before the reading starts, so a draft saved while it runs can set the flag again and
  // get a pass of its own.
  lock->drafts_waiting = false;
  std::optional<LentDevice> lent;
  {
    auto lending = LentDevice::lend(core, std::move(lock), LongJob::Other);
    if (!lending) return;
    lent.emplace(std::move(*lending));
  }

  auto reading = read_drafts_since(lent->client(), after);
  // Without the tombstones read, a kept answer whose link they would write
  // looks unsent and would be dropped: finished on a later pass instead.
  auto finished = reading ? finish_kept_answers(lent->client())
                          : expected<std::vector<core::answering::Draft>, NetError>(std::in_place);
  // Asked while the client is still held; the answer is noted in the state once the lock is
  // retaken.
  const bool reconnect = lent->client().needs_reconnect();
  lent.reset();  // gives the client back

  std::vector<std::string> reports;
  std::vector<Notification> batch;
  bool applied = false;
  // The window is told only when the list changed: a quiet pass stays quiet.
  bool listing_changed = false;
  {
    CoreLock again = lock_app_state(*core);
    if (reconnect) note_dead_connection(*again);
    if (!finished) {
      reports.push_back(readable_if_open(
          *again, "a draft whose answer was kept could not be finished: " + finished.error().to_string(),
          Wording::kNames));
    } else {
      for (core::answering::Draft& draft : *finished) {
        const std::string id = draft.id;
        // try_emplace leaves a draft already listed as it is, and its second is true only for a
        // real insertion. This runs before the changes below, so the relay's newer word on the
        // same draft wins.
        listing_changed |= again->open_drafts.try_emplace(id, std::move(draft)).second;
      }
    }
    if (!reading) {
      reports.push_back(readable_if_open(
          *again, "the drafts could not be read: " + reading.error().to_string(), Wording::kNames));
    } else {
      const core::store::Store* store = nullptr;
      // The lock was free during the reading, so the device is looked up again; without one,
      // `store` stays null and tombstones below are applied without the delivery check.
      if (again->device) {
        if (auto opened = core::net::store_of(*again->device, "keeping drafts")) store = *opened;
      }
      // Moved only after a successful reading; a failed one leaves the old version, and the next
      // pass asks for the same changes again.
      again->drafts_version = reading->version;
      for (DraftChange& change : reading->changes) {
        if (!change.body) {
          // The draft stays listed although the relay has dropped it, as long as the store says
          // its post is not delivered.
          if (store && draft_post_not_delivered(*store, change.draft)) continue;
          listing_changed |= again->open_drafts.erase(change.draft) > 0;
          continue;
        }
        // Tested before the insertion below. A draft that put_answer_draft already listed is not
        // announced, and two changes to one new draft in the same reading give one notification.
        if (!again->open_drafts.contains(change.draft) && kept_before)
          batch.push_back(notify_new_draft(store, *change.body));
        again->open_drafts.insert_or_assign(change.draft, std::move(*change.body));
        listing_changed = true;
      }
      again->drafts_kept = true;
      applied = true;
    }
  }
  for (const std::string& text : reports) report_error(text);
  if (listing_changed) emit_event(app, "changed", json::Value());
  if (!applied) return;
  // The kept version is already past these elements, so later passes that continue from it do not
  // report them again.
  for (const std::string& text : reading->unreadable) report_error(text);
  if (!batch.empty()) show_notifications(app, batch);
}

}  // namespace nolvane::app::answering
