/*
 * Reads and updates the rows for what this device still has to send: posts and changes in outbox,
 * their files in outbox_uploads, and the welcomes queue. An upload row is tied to its post by
 * local_id alone, and it may be committed before the post's outbox row exists, so several queries
 * here compare the two tables. The functions keep no state between calls. Removing a failed post
 * is the one multi-step change: it opens a transaction, runs the ownership and delivery checks
 * inside it, then deletes the linked rows and the message content before committing.
 */
#include "core/store/outbox.h"

#include <fmt/format.h>

#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/queries.h"
#include "proto/identity.h"

namespace nolvane::core::store {

// A row waits while both accepted_seq and failed_reason are NULL; setting either one takes it out
// of this list. The numbers passed to the row reader are positions in the SELECT list, so columns
// must be added or moved in both places together.
expected<std::vector<WaitingOutboxRow>, StoreError> waiting_outbox_rows(const Store& store,
                                                                        std::string_view room) {
  return store.connection().query_all<WaitingOutboxRow>(
      "SELECT local_id, kind, bytes, welcome, content, created_at, waiting_until FROM outbox WHERE room = ?1 "
      "AND accepted_seq IS NULL AND failed_reason IS NULL ORDER BY rowid",
      {room}, [](const Row& r) -> expected<WaitingOutboxRow, StoreError> {
        WaitingOutboxRow row;
        NV_TRY(row.local_id, r.text(0));
        NV_TRY(std::string kind, r.text(1));
        // Any word other than "change" reads as false here; an unknown kind is not reported as an
        // error.
        row.is_change = kind == "change";
        NV_TRY(row.bytes, r.bytes(2));
        NV_TRY(row.welcome, r.opt_bytes(3));
        NV_TRY(std::optional<Bytes> content, r.opt_bytes(4));
        // A NULL column leaves content unset, while an empty blob gives an empty string, so the
        // two stay distinct. The bytes are copied without checking that they are JSON.
        if (content) row.content = std::string(content->begin(), content->end());
        NV_TRY(row.created_at, r.integer(5));
        NV_TRY(row.waiting_until, r.opt_integer(6));
        return row;
      });
}

expected<void, StoreError> add_outbox_upload(Store& store, const OutboxUpload& upload) {
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO outbox_uploads (local_id, room, ref, sealed_size, sealed_sha256) VALUES (?1, ?2, ?3, ?4, "
      "?5)",
      {upload.local_id, upload.room, upload.ref, upload.sealed_size, upload.sealed_sha256}));
  return {};
}

expected<std::vector<OutboxUpload>, StoreError> outbox_uploads(const Store& store,
                                                               std::string_view local_id) {
  return store.connection().query_all<OutboxUpload>(
      "SELECT local_id, room, ref, sealed_size, sealed_sha256 FROM outbox_uploads WHERE local_id = ?1 "
      "ORDER BY rowid",
      {local_id}, [](const Row& r) -> expected<OutboxUpload, StoreError> {
        OutboxUpload upload;
        NV_TRY(upload.local_id, r.text(0));
        NV_TRY(upload.room, r.text(1));
        NV_TRY(upload.ref, r.text(2));
        NV_TRY(upload.sealed_size, r.integer(3));
        NV_TRY(upload.sealed_sha256, r.text(4));
        return upload;
      });
}

// Asks only whether the outbox row still exists, not whether it waits. The files of a failed post
// therefore stay listed until its outbox row goes, whereas rooms_awaiting_uploads no longer counts
// that post.
expected<std::vector<std::pair<std::string, std::string>>, StoreError> awaited_upload_refs(
    const Store& store) {
  using RoomRef = std::pair<std::string, std::string>;
  return store.connection().query_all<RoomRef>(
      "SELECT room, ref FROM outbox_uploads WHERE local_id IN (SELECT local_id FROM outbox) ORDER BY room, "
      "ref",
      {}, [](const Row& r) -> expected<RoomRef, StoreError> {
        NV_TRY(std::string room, r.text(0));
        NV_TRY(std::string ref, r.text(1));
        return RoomRef{std::move(room), std::move(ref)};
      });
}

// The join gives one row per file, so DISTINCT is needed: a waiting post with three files in one
// room would otherwise name that room three times. Uploads without an outbox row drop out in the
// join.
expected<std::vector<std::string>, StoreError> rooms_awaiting_uploads(const Store& store) {
  return store.connection().query_all<std::string>(
      "SELECT DISTINCT u.room FROM outbox_uploads u JOIN outbox o ON o.local_id = u.local_id WHERE "
      "o.accepted_seq IS NULL AND o.failed_reason IS NULL ORDER BY u.room",
      {}, [](const Row& r) { return r.text(0); });
}

// Must not run between the commit of a post's upload rows and the commit of its outbox row: in
// that gap a post still being queued looks the same as an abandoned one, and its uploads would be
// deleted.
expected<void, StoreError> forget_unqueued_uploads(Store& store) {
  NV_TRY_VOID(store.connection().execute(
      "DELETE FROM outbox_uploads WHERE local_id NOT IN (SELECT local_id FROM outbox)", {}));
  return {};
}

// A post without upload rows is no error: the number of deleted rows is not looked at.
expected<void, StoreError> remove_outbox_uploads(Store& store, std::string_view local_id) {
  NV_TRY_VOID(store.connection().execute("DELETE FROM outbox_uploads WHERE local_id = ?1", {local_id}));
  return {};
}

// Succeeds as well when no outbox row has this id or the mark is already set, so success does not
// prove that a row was marked.
expected<void, StoreError> mark_sent_unanswered(Store& store, std::string_view local_id) {
  NV_TRY_VOID(
      store.connection().execute("UPDATE outbox SET sent_unanswered = 1 WHERE local_id = ?1", {local_id}));
  return {};
}

// Sorted by id text, not by queue position; a caller that needs the sending order has to take it
// from waiting_outbox_rows.
expected<std::vector<std::string>, StoreError> sent_unanswered(const Store& store, std::string_view room) {
  return store.connection().query_all<std::string>(
      "SELECT local_id FROM outbox WHERE room = ?1 AND sent_unanswered = 1 ORDER BY local_id", {room},
      [](const Row& r) { return r.text(0); });
}

expected<void, StoreError> clear_sent_unanswered(Store& store, std::string_view room) {
  NV_TRY_VOID(store.connection().execute(
      "UPDATE outbox SET sent_unanswered = 0 WHERE room = ?1 AND sent_unanswered = 1", {room}));
  return {};
}

// The query does not filter on deleted, unlike the one in check_own_failed_post, so a message row
// that has become a deletion mark still gives its word.
expected<std::optional<std::string>, StoreError> message_delivery_word(const Store& store,
                                                                       std::string_view id) {
  return store.connection().query_optional<std::string>("SELECT delivery FROM messages WHERE id = ?1", {id},
                                                        [](const Row& r) { return r.text(0); });
}

// Keeps three outcomes apart: no row gives an empty optional, a word parse_delivery rejects gives
// Corrupt, and a known word gives its value.
expected<std::optional<Delivery>, StoreError> message_delivery(const Store& store, std::string_view id) {
  NV_TRY(std::optional<std::string> word, message_delivery_word(store, id));
  if (!word) return std::optional<Delivery>();
  auto delivery = parse_delivery(*word);
  if (!delivery) return unexpected(StoreError::corrupt(delivery.error()));
  return std::optional<Delivery>(*delivery);
}

expected<std::vector<QueuedWelcome>, StoreError> queued_welcomes(const Store& store) {
  return store.connection().query_all<QueuedWelcome>(
      "SELECT id, room, seq, to_identity, bytes FROM welcomes ORDER BY id", {},
      [](const Row& r) -> expected<QueuedWelcome, StoreError> {
        QueuedWelcome w;
        NV_TRY(w.id, r.integer(0));
        NV_TRY(w.room, r.text(1));
        NV_TRY(w.seq, r.integer(2));
        NV_TRY(w.to_identity, r.text(3));
        NV_TRY(w.bytes, r.bytes(4));
        return w;
      });
}

expected<void, StoreError> delete_welcome(Store& store, std::int64_t id) {
  // The count of deleted rows is what tells a real deletion from an id that matches nothing, since
  // SQL treats both as success.
  NV_TRY(std::int64_t deleted, store.connection().execute("DELETE FROM welcomes WHERE id = ?1", {id}));
  if (deleted == 0) {
    return unexpected(
        StoreError::invalid(fmt::format("no Welcome waits with id {}; nothing was deleted", id)));
  }
  return {};
}

// Reads without changing anything, and the result holds only as long as the rows do; a caller that
// acts on it should call it inside the transaction that makes the change, as remove_failed_post
// does.
expected<void, StoreError> check_own_failed_post(const Store& store, std::string_view room,
                                                 std::string_view id, FailedPostUse use) {
  const bool again = use == FailedPostUse::SendAgain;
  const std::string_view nothing = again ? "nothing was sent again" : "nothing was removed";
  NV_TRY(std::optional<std::string> own, own_identity_text(store));
  if (!own) {
    return unexpected(StoreError::refused(
        fmt::format("this device has no identity, so {} is not its post; {}", id, nothing)));
  }
  struct AuthorDelivery {
    std::string author;
    std::string delivery;
    bool reviewed = false;  // an agent's answer its owner's device posted
  };
  // When review is NULL the IN test is NULL too, and coalesce turns that into 0, so an ordinary
  // post reads as not reviewed. With 'edited' the column is 1 and reviewed becomes true.
  NV_TRY(auto row, store.connection().query_optional<AuthorDelivery>(
                       "SELECT author, delivery, coalesce(review IN ('reviewed', 'edited'), 0) FROM messages "
                       "WHERE id = ?1 AND room = ?2 AND deleted = 0",
                       {id, room}, [](const Row& r) -> expected<AuthorDelivery, StoreError> {
                         NV_TRY(std::string author, r.text(0));
                         NV_TRY(std::string delivery, r.text(1));
                         NV_TRY(std::int64_t reviewed, r.integer(2));
                         return AuthorDelivery{std::move(author), std::move(delivery), reviewed != 0};
                       }));
  if (!row) {
    return unexpected(
        StoreError::refused(fmt::format("{} is not a message in room {}; {}", id, room, nothing)));
  }
  // A reviewed answer is stored under the agent's identity, though this
  // device posted it; only the owner's devices post one of its agents.
  const bool own_answer = row->reviewed && proto::person_of(row->author) == proto::person_of(*own);
  // The person comparison counts only for reviewed rows. A plain post from another device of the
  // same person has a different author text and reviewed false, so it is refused here.
  if (row->author != *own && !own_answer) {
    return unexpected(StoreError::refused(fmt::format("{} is not this device's own post; {}", id, nothing)));
  }
  // An unknown word is reported as Corrupt before the comparison below, so damaged data is not
  // mistaken for a post that merely did not fail.
  auto delivery = parse_delivery(row->delivery);
  if (!delivery) return unexpected(StoreError::corrupt(delivery.error()));
  if (*delivery != Delivery::Failed) {
    return unexpected(StoreError::refused(
        fmt::format("{} was not refused (its delivery is {}); {}", id, row->delivery,
                    again ? "only a failed post can be sent again" : "only a failed post can be removed")));
  }
  return {};
}

expected<void, StoreError> remove_failed_post(Store& store, std::string_view room, std::string_view id) {
  Connection& conn = store.connection();
  // Begun before the check, so that the delivery word cannot change between the check and the
  // deletes. Every early return below skips the commit.
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY_VOID(check_own_failed_post(store, room, id, FailedPostUse::Remove));
  // Each statement is run with the post's id as its single parameter, so one added here must use
  // ?1 and nothing else. The kind condition spares a change row that has the same local_id. Upload
  // rows are not in this list: once the outbox row is gone, awaited_upload_refs stops naming them
  // and forget_unqueued_uploads deletes any that remain.
  for (std::string_view sql : {
           "DELETE FROM outbox WHERE local_id = ?1 AND kind = 'message'",
           "DELETE FROM seen WHERE message_id = ?1",
           "DELETE FROM draft_links WHERE post = ?1",
       }) {
    NV_TRY_VOID(conn.execute(sql, {id}));
  }
  // A deletion mark rather than no row: moved to the end, it travels in the
  // next incremental snapshot, so a restore does not bring the post back.
  NV_TRY_VOID(delete_message_content(store, id));
  return tx.commit();
}

}  // namespace nolvane::core::store
