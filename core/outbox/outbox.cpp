/*
 * Keeps each room's queue of outgoing messages and key changes in the outbox table, from sealing
 * to the relay's answer. A message is normally sealed when queued; empty bytes mark a row held
 * back because it, or a post ahead of it, still owes file uploads. Once the last upload is
 * recorded or the post is rejected, held rows are sealed in queue order, which keeps the ratchet
 * in step with sending. An accepted post leaves the table at once, while other accepted messages
 * and key changes keep their row, now with a place, until reading gets there. The public writers
 * commit last, so an error part way keeps nothing.
 */
#include "core/outbox/outbox.h"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "core/outbox/waiting_checks.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/messages.h"
#include "core/store/outbox.h"
#include "core/store/queries.h"
#include "core/store/sync_position.h"
#include "core/store/welcomes.h"

namespace nolvane::core::outbox {
namespace {

using records::MessageContent;
using store::Connection;
using store::Row;
using store::Transaction;

// The posting limit's time to wait comes from the relay as any 64-bit value.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // The limit is compared with b already taken off it, so the test itself cannot overflow. With a
  // = max - 5 and b = 10, a is above max - 10 and the result is max; the negative side mirrors
  // this.
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
    return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b)
    return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// The content of a waiting message row, or a post rebuilt from the stored
// message when the row has none, sealed for the room's current epoch.
expected<Bytes, StoreError> reseal_waiting_message(Store& store, std::string_view room,
                                                   std::string_view local_id) {
  Connection& conn = store.connection();
  // Two layers of optional: the outer one is empty when no such message row exists, the inner one
  // when the row has no content. Both go on to the join below, which finds nothing if the row is
  // missing and so ends in the error.
  NV_TRY(std::optional<std::optional<Bytes>> row,
         conn.query_optional<std::optional<Bytes>>(
             "SELECT content FROM outbox WHERE room = ?1 AND local_id = ?2 AND kind = 'message'",
             {room, local_id}, [](const Row& r) { return r.opt_bytes(0); }));
  // The stored content is sealed as it stands, so an edit or a reaction goes out again unchanged
  // and under the same id.
  if (row && *row) return rooms::seal_room_message(store, room, **row);

  using TextReply = std::pair<std::string, std::optional<std::string>>;
  NV_TRY(
      std::optional<TextReply> message,
      conn.query_optional<TextReply>("SELECT m.text, m.reply_to FROM outbox o JOIN messages m ON m.id = "
                                     "o.local_id WHERE o.room = ?1 AND "
                                     "o.local_id = ?2 AND o.kind = 'message'",
                                     {room, local_id}, [](const Row& r) -> expected<TextReply, StoreError> {
                                       NV_TRY(std::string text, r.text(0));
                                       NV_TRY(std::optional<std::string> reply_to, r.opt_text(1));
                                       return TextReply{std::move(text), std::move(reply_to)};
                                     }));
  if (!message) {
    return unexpected(
        StoreError::invalid(fmt::format("no chat message {} waits in the outbox of {}", local_id, room)));
  }
  NV_TRY(std::vector<store::MessageFile> files, store::message_files(store, local_id));
  MessageContent::Post post;
  // The post keeps the id it was queued under, so sealing it again does not turn it into a second
  // message.
  post.id = std::string(local_id);
  post.text = std::move(message->first);
  post.reply_to = std::move(message->second);
  // The files go with it: a post sent again without them would lose its attachments.
  for (auto& f : files) {
    post.files.push_back(records::FileIn{std::move(f.name), static_cast<std::uint64_t>(f.size),
                                         std::move(f.mime), std::move(f.file_ref), std::move(f.key),
                                         std::move(f.sha256)});
  }
  auto text = MessageContent{std::move(post)}.to_json();
  if (!text) {
    return unexpected(StoreError::invalid(
        fmt::format("the waiting message {} could not be written: {}", local_id, text.error().message())));
  }
  return rooms::seal_room_message(store, room, to_bytes(*text));
}

// A post still waiting for its files' uploads holds itself and every
// message queued behind it in its room unsealed: sealed at Enter and again
// with the relay's refs, the first sealing's generations would never be
// sent, and the receivers can step over only so many.
expected<bool, StoreError> room_holds_posts(const Store& store, std::string_view room) {
  // Accepted and failed rows are left out, so a failed post that still has upload rows does not
  // hold the room.
  NV_TRY(auto held,
         store.connection().query_optional<std::int64_t>(
             "SELECT 1 FROM outbox o JOIN outbox_uploads u ON u.local_id = o.local_id WHERE o.room = "
             "?1 AND o.kind = 'message' AND o.accepted_seq IS NULL AND o.failed_reason IS NULL LIMIT 1",
             {room}, [](const Row& r) { return r.integer(0); }));
  return held.has_value();
}

// Each row left unsealed while a post waited for its uploads, once and in
// queue order, so that the room's ratchet runs in the order the rows go
// out; a post still owing uploads holds the rest. Inside the caller's
// transaction.
expected<void, StoreError> seal_unsealed_rows(Store& store, std::string_view room) {
  Connection& conn = store.connection();
  NV_TRY(std::vector<store::WaitingOutboxRow> rows, store::waiting_outbox_rows(store, room));
  for (const store::WaitingOutboxRow& row : rows) {
    // A change already carries its commit from enqueue_change and has no content to seal.
    if (row.is_change) continue;
    NV_TRY(const auto uploads, store::outbox_uploads(store, row.local_id));
    // Stops instead of skipping, because a later row sealed now would run ahead of this post in
    // the ratchet. With m1 sealed, m2 unsealed, p3 owing a file and m4 unsealed, only m2 is sealed
    // here.
    if (!uploads.empty()) break;
    // Sealing this row a second time would spend a generation whose first bytes are never sent.
    if (!row.bytes.empty()) continue;
    NV_TRY(Bytes sealed, reseal_waiting_message(store, room, row.local_id));
    NV_TRY_VOID(conn.execute("UPDATE outbox SET bytes = ?1 WHERE local_id = ?2", {sealed, row.local_id}));
  }
  return {};
}

// What record_post_answer needs to know before it takes an answer. A row with a failure reason or
// an accepted place takes none, and the reason is looked at first.
struct AnswerRow {
  bool is_change = false;
  std::optional<std::int64_t> accepted_seq;
  std::optional<std::string> failed_reason;
};

}  // namespace

expected<FailedKind, StoreError> failed_message_kind(const std::optional<Bytes>& content,
                                                     std::string_view local_id, std::string_view room) {
  // A row without content counts as a post, in line with reseal_waiting_message, which rebuilds a
  // post for such a row.
  if (!content) return FailedKind{"post", std::nullopt};
  auto parsed = records::parse_message_content(BytesView(*content));
  if (!parsed) {
    return unexpected(StoreError::corrupt(
        fmt::format("the failed message {} in {} is damaged: {}", local_id, room, parsed.error().message())));
  }
  // The content parsed, but into something other than the known message kinds, so it is told apart
  // from damage.
  const auto* read = std::get_if<MessageContent>(&parsed->value);
  if (read == nullptr) {
    return unexpected(StoreError::corrupt(
        fmt::format("the failed message {} in {} needs a newer nolvane", local_id, room)));
  }
  FailedKind out{std::string(read->kind()), std::nullopt};
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Only these four kinds have their target copied. The test runs at compile time because
        // v.target need not exist in the other types.
        if constexpr (std::is_same_v<T, MessageContent::Edit> || std::is_same_v<T, MessageContent::Delete> ||
                      std::is_same_v<T, MessageContent::React> || std::is_same_v<T, MessageContent::Seen>) {
          out.target = v.target;
        }
      },
      read->value);
  return out;
}

// Gives the sealed bytes, or empty bytes when the row is held for uploads. A typing mark is sealed
// and returned but gets no row, so it is not sent again later.
expected<Bytes, StoreError> enqueue_message(Store& store, std::string_view room,
                                            const MessageContent& content, std::int64_t now) {
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  // Checked before sealing, typing marks included: a reused id would make
  // two messages one on every receiver.
  const std::string& id = content.id();
  // Both tables are searched because a queued edit or reaction can hold an id in the outbox
  // without being a message itself.
  NV_TRY(auto taken,
         conn.query_optional<std::int64_t>(
             "SELECT 1 FROM messages WHERE id = ?1 UNION ALL SELECT 1 FROM outbox WHERE local_id = ?1", {id},
             [](const Row& r) { return r.integer(0); }));
  if (taken) {
    return unexpected(StoreError::refused(
        fmt::format("the id {} is already used on this device; make ids with message::new_id", id)));
  }
  const bool typing = std::holds_alternative<MessageContent::Typing>(content.value);
  bool held = false;
  // Typing marks skip the hold: they are never queued, so there is no row that could wait.
  if (!typing) {
    NV_TRY(held, room_holds_posts(store, room));
    if (!held) {
      // The post's own upload rows go in before it.
      NV_TRY(const auto uploads, store::outbox_uploads(store, id));
      held = !uploads.empty();
    }
  }
  Bytes sealed;
  if (held) {
    // A held message is still checked now, so a bad one is refused to its writer at once and not
    // when the uploads end. The bytes stay empty.
    NV_TRY_VOID(rooms::check_own_message(store, room, content, now));
  } else {
    NV_TRY(sealed, rooms::seal_message_checked(store, room, content, now));
  }
  if (typing) {
    // Leaving without the commit would undo whatever sealing wrote to the store in this
    // transaction.
    NV_TRY_VOID(tx.commit());
    return sealed;
  }
  // The readable content is stored beside the sealed bytes because sealing again for a later epoch
  // has to start from it.
  auto text = content.to_json();
  if (!text) return unexpected(StoreError::refused(text.error().message()));
  if (std::holds_alternative<MessageContent::Post>(content.value)) {
    // The check above found no message with this id, so a row met here was written since then,
    // while the content was checked or sealed.
    NV_TRY_VOID(conn.execute("UPDATE messages SET delivery = 'waiting' WHERE id = ?1", {id}));
  }
  // For a held message the bytes go in empty, and that is the mark seal_unsealed_rows and
  // pending_outbox look for.
  NV_TRY_VOID(
      conn.execute("INSERT INTO outbox (local_id, room, kind, bytes, content, created_at) VALUES (?1, ?2, "
                   "'message', ?3, ?4, "
                   "?5)",
                   {id, room, sealed, to_bytes(*text), now}));
  NV_TRY_VOID(tx.commit());
  return sealed;
}

expected<Bytes, StoreError> enqueue_post(Store& store, std::string_view room, std::string_view local_id,
                                         std::string_view text,
                                         const std::vector<records::MentionIn>& mentions, std::int64_t now) {
  // Keeps local ids apart from those of received messages: "r1:7" would read as place 7 of room
  // r1. This and the mentions are checked before enqueue_message opens its transaction, so a
  // refusal writes nothing.
  if (local_id.empty() || local_id.find(':') != std::string_view::npos) {
    return unexpected(StoreError::invalid(
        fmt::format("a local id is not empty and has no ':' (received messages use room:place): {}",
                    quoted_text(local_id))));
  }
  auto read = records::read_mentions(mentions);
  if (!read) return unexpected(StoreError::refused(read.error().message()));
  MessageContent::Post post;
  post.id = std::string(local_id);
  post.text = std::string(text);
  post.mentions = std::move(*read);
  return enqueue_message(store, room, MessageContent{std::move(post)}, now);
}

expected<rooms::SealedChange, StoreError> enqueue_change(Store& store, std::string_view room,
                                                         std::string_view local_id,
                                                         const std::vector<Bytes>& key_packages,
                                                         const std::vector<std::string>& remove,
                                                         std::int64_t now) {
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  // One pending commit per group: a second change would build on an epoch
  // the room may never reach.
  NV_TRY(auto waiting,
         conn.query_optional<std::int64_t>("SELECT 1 FROM outbox WHERE room = ?1 AND kind = 'change'", {room},
                                           [](const Row& r) { return r.integer(0); }));
  if (waiting) {
    return unexpected(StoreError::invalid(
        fmt::format("a key change for {} is already waiting for the room's answer", room)));
  }
  NV_TRY(rooms::SealedChange change, rooms::seal_room_change(store, room, key_packages, remove));
  // The newcomers are recorded as a JSON array while they are known from sealing; a change that
  // adds nobody stores "[]". settle_skipped_range reads this list when the Welcome can no longer
  // be queued.
  json::Value added = json::Array{};
  for (const std::string& identity : change.added) added.push(identity);
  NV_TRY_VOID(
      conn.execute("INSERT INTO outbox (local_id, room, kind, bytes, welcome, created_at, added) VALUES (?1, "
                   "?2, 'change', ?3, "
                   "?4, ?5, ?6)",
                   {local_id, room, change.commit, change.welcome, now, json::write(added)}));
  NV_TRY_VOID(tx.commit());
  return change;
}

// Gives the front part of the queue that can be sent now, not every waiting row. If m1 is sealed,
// m2 is unsealed and a key change follows, only m1 is returned, since sending the change first
// would overtake m2.
expected<std::vector<OutboxItem>, StoreError> pending_outbox(const Store& store, std::string_view room) {
  NV_TRY(std::vector<store::WaitingOutboxRow> rows, store::waiting_outbox_rows(store, room));
  std::vector<OutboxItem> items;
  items.reserve(rows.size());
  for (auto& row : rows) {
    // A post whose files are not up yet holds itself and what follows, and
    // so does a row not sealed yet (seal_released_rows).
    if (!row.is_change) {
      if (row.bytes.empty()) break;
      NV_TRY(const auto uploads, store::outbox_uploads(store, row.local_id));
      if (!uploads.empty()) break;
    }
    // The id is moved out of the row here, so the calls below use item.local_id; row.content stays
    // in place for them.
    OutboxItem item{std::move(row.local_id), row.is_change,  std::move(row.bytes), {},
                    std::move(row.welcome),  row.created_at, row.waiting_until,    false};
    if (!row.is_change) {
      // Both values are worked out anew at each listing and not stored, so they follow the content
      // as record_file_upload has rewritten it.
      NV_TRY(item.file_refs, outbox_content_with_files(store, item.local_id, row.content));
      NV_TRY(item.room_change, recheck_waiting_room_change(store, room, item.local_id, row.content));
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Replaces only the bytes, so the row keeps its position in the queue. It suits a message the
// relay answered with Behind, whose row record_post_answer leaves waiting with the old bytes. An
// unknown id fails before the update.
expected<Bytes, StoreError> reseal_outbox_message(Store& store, std::string_view room,
                                                  std::string_view local_id) {
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(Bytes sealed, reseal_waiting_message(store, room, local_id));
  NV_TRY_VOID(conn.execute("UPDATE outbox SET bytes = ?1 WHERE local_id = ?2", {sealed, local_id}));
  NV_TRY_VOID(tx.commit());
  return sealed;
}

expected<std::optional<std::string>, StoreError> post_awaiting_uploads(const Store& store,
                                                                       std::string_view room) {
  NV_TRY(std::vector<store::WaitingOutboxRow> rows, store::waiting_outbox_rows(store, room));
  // Only the front row counts: a post further back is not named until the rows ahead of it are
  // gone, and a key change in front gives none.
  if (rows.empty() || rows.front().is_change) return std::optional<std::string>();
  NV_TRY(const auto uploads, store::outbox_uploads(store, rows.front().local_id));
  if (uploads.empty()) return std::optional<std::string>();
  return std::optional(std::move(rows.front().local_id));
}

// Swaps the post's own ref for the relay's wherever it is stored, then drops the upload row. Gives
// false while other files are still owed and true once the last one is in and the held rows have
// been sealed. A post with two files gives false, then true.
expected<bool, StoreError> record_file_upload(Store& store, std::string_view room, std::string_view local_id,
                                              std::string_view own_ref, std::string_view ref) {
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(std::optional<Bytes> content, store::query_outbox_content(conn, local_id));
  std::optional<records::ParsedContent> parsed;
  if (content) {
    // A parse failure is not reported by itself: missing content, damaged content and content that
    // is not a post all end in the one error below.
    if (auto got = records::parse_message_content(BytesView(*content))) parsed = std::move(*got);
  }
  auto* read = parsed ? std::get_if<MessageContent>(&parsed->value) : nullptr;
  auto* post = read != nullptr ? std::get_if<MessageContent::Post>(&read->value) : nullptr;
  if (post == nullptr) {
    return unexpected(
        StoreError::invalid(fmt::format("no post {} with files to upload waits in {}", local_id, room)));
  }
  for (records::FileIn& file : post->files) {
    if (file.ref == own_ref) file.ref = std::string(ref);
  }
  // post points into read, which points into parsed, so the refs changed in the loop are part of
  // what is written here.
  auto text = read->to_json();
  if (!text) return unexpected(StoreError::invalid(text.error().message()));
  // Must come before the sealing below, which reads the content column; otherwise the post would
  // go out with its own ref in place of the relay's.
  NV_TRY_VOID(
      conn.execute("UPDATE outbox SET content = ?1 WHERE local_id = ?2", {to_bytes(*text), local_id}));
  NV_TRY_VOID(conn.execute("UPDATE message_files SET file_ref = ?1 WHERE message_id = ?2 AND file_ref = ?3",
                           {ref, local_id, own_ref}));
  NV_TRY_VOID(conn.execute("UPDATE search_files SET file_ref = ?1 WHERE message_id = ?2 AND file_ref = ?3",
                           {ref, local_id, own_ref}));
  // Removed before the count that follows, and before seal_unsealed_rows, which would stop at this
  // post if the row were still there.
  NV_TRY_VOID(
      conn.execute("DELETE FROM outbox_uploads WHERE local_id = ?1 AND ref = ?2", {local_id, own_ref}));
  NV_TRY(const auto left, store::outbox_uploads(store, local_id));
  if (!left.empty()) {
    NV_TRY_VOID(tx.commit());
    return false;
  }
  // Sealed now with its refs, and what waits behind it after it.
  NV_TRY_VOID(seal_unsealed_rows(store, room));
  NV_TRY_VOID(tx.commit());
  return true;
}

expected<void, StoreError> seal_released_rows(Store& store, std::string_view room) {
  NV_TRY(std::vector<store::WaitingOutboxRow> rows, store::waiting_outbox_rows(store, room));
  bool unsealed = false;
  // A first look that avoids opening a transaction when nothing is unsealed. seal_unsealed_rows
  // reads the rows again inside the transaction, so its work does not rest on this copy. If the
  // first unsealed post still owes uploads, nothing is sealed and the commit is empty.
  for (const store::WaitingOutboxRow& row : rows)
    unsealed = unsealed || (!row.is_change && row.bytes.empty());
  if (!unsealed) return {};
  NV_TRY(Transaction tx, Transaction::begin(store.connection()));
  NV_TRY_VOID(seal_unsealed_rows(store, room));
  return tx.commit();
}

// Takes one answer for one waiting row. Accepted stores the place or finishes a post, Behind drops
// a change but leaves a message to be sealed again, a posting limit sets a time to wait, and a
// rejection drops a change or marks a message failed.
expected<OutboxSettlement, StoreError> record_post_answer(Store& store, std::string_view room,
                                                          std::string_view local_id,
                                                          const SendOutcome& answer) {
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(std::optional<AnswerRow> row,
         conn.query_optional<AnswerRow>(
             "SELECT kind, accepted_seq, failed_reason FROM outbox WHERE room = ?1 AND local_id = ?2",
             {room, local_id}, [](const Row& r) -> expected<AnswerRow, StoreError> {
               AnswerRow a;
               NV_TRY(std::string kind, r.text(0));
               a.is_change = kind == "change";
               NV_TRY(a.accepted_seq, r.opt_integer(1));
               NV_TRY(a.failed_reason, r.opt_text(2));
               return a;
             }));
  if (!row) {
    return unexpected(
        StoreError::invalid(fmt::format("nothing called {} waits in the outbox of {}", local_id, room)));
  }
  // A failed row is the person's to retry or discard; that test comes first.
  if (row->failed_reason) {
    return unexpected(StoreError::refused(
        fmt::format("{} was marked failed in room {}; try it again or discard it before the room answers",
                    local_id, room)));
  }
  if (row->accepted_seq) {
    return unexpected(StoreError::invalid(
        fmt::format("{} was already accepted at place {}; it waits only for reading to reach it", local_id,
                    *row->accepted_seq)));
  }

  // Content that cannot be read gives an error here, and the whole answer is then left unrecorded.
  auto is_post = [&]() -> expected<bool, StoreError> {
    NV_TRY(std::optional<Bytes> content, store::query_outbox_content(conn, local_id));
    NV_TRY(FailedKind kind, failed_message_kind(content, local_id, room));
    return kind.kind == "post";
  };
  // The pending commit and its row go together. A row left alone would make enqueue_change refuse
  // every later change; a commit left alone would stay pending with nothing to send it.
  auto drop_change = [&]() -> expected<void, StoreError> {
    NV_TRY_VOID(rooms::discard_own_key_change(store, room));
    NV_TRY_VOID(conn.execute("DELETE FROM outbox WHERE local_id = ?1", {local_id}));
    return {};
  };

  // Any answer settles the mark of a send whose answer was not seen.
  NV_TRY_VOID(conn.execute("UPDATE outbox SET sent_unanswered = 0 WHERE local_id = ?1", {local_id}));
  OutboxSettlement result;
  if (const auto* accepted = std::get_if<outcome::Accepted>(&answer)) {
    bool post = false;
    if (!row->is_change) {
      NV_TRY(post, is_post());
    }
    // A post is already among the messages, so it only needs its new state and its position at the
    // end, and its row can go.
    if (post) {
      NV_TRY_VOID(conn.execute("UPDATE messages SET delivery = 'sent' WHERE id = ?1", {local_id}));
      NV_TRY_VOID(store::move_message_to_end(store, local_id));
      NV_TRY_VOID(conn.execute("DELETE FROM outbox WHERE local_id = ?1", {local_id}));
    } else {
      // Kept until reading reaches the place: only then does it take effect here.
      NV_TRY_VOID(
          conn.execute("UPDATE outbox SET accepted_seq = ?1 WHERE local_id = ?2", {accepted->seq, local_id}));
    }
    // The answer gives no time: a post learns the relay's when reading reaches its place.
    NV_TRY_VOID(store::add_own_entry(store, room, static_cast<std::uint64_t>(accepted->seq),
                                     post ? std::optional<std::string_view>(local_id) : std::nullopt));
    result = settlement::Settled{};
  } else if (std::holds_alternative<outcome::Behind>(answer)) {
    // A commit is tied to the epoch it was built on and cannot be sealed again from stored content
    // as a message can, so it is dropped and has to be made anew.
    if (row->is_change) {
      NV_TRY_VOID(drop_change());
      result = settlement::ChangeDropped{};
    } else {
      result = settlement::Behind{};
    }
  } else if (const auto* limit = std::get_if<outcome::PostingLimit>(&answer)) {
    NV_TRY(std::int64_t now, store::now_ms(store));
    // At now = 1000 with 500 ms to wait, the row is held until 1500. A huge wait stops at the
    // largest value instead of wrapping into the past.
    const std::int64_t until = saturating_add(now, limit->retry_after_ms);
    NV_TRY_VOID(conn.execute("UPDATE outbox SET waiting_until = ?1 WHERE local_id = ?2", {until, local_id}));
    result = settlement::HeldUntil{until};
  } else {
    // The one alternative left. If SendOutcome gained another without its own branch above, this
    // std::get would throw.
    const auto& rejected = std::get<outcome::Rejected>(answer);
    if (row->is_change) {
      NV_TRY_VOID(drop_change());
    } else {
      NV_TRY(std::int64_t now, store::now_ms(store));
      // The mark comes before the sealing: while the post still counted as waiting with uploads
      // owed, seal_unsealed_rows would stop at it and seal nothing behind it.
      NV_TRY_VOID(store::mark_outbox_failed(store, local_id, rejected.reason, now));
      // A post that held the rows behind it lets them go.
      NV_TRY_VOID(seal_unsealed_rows(store, room));
    }
    result = settlement::Rejected{rejected.reason};
  }
  NV_TRY_VOID(tx.commit());
  return result;
}

// Puts a failed post back in the queue under the same id. The row gets a new rowid one above the
// highest: a post that failed at rowid 3 in a table that has reached 5 moves to 6, behind all that
// was queued meanwhile.
expected<void, StoreError> requeue_failed_post(Store& store, std::string_view room, std::string_view id,
                                               std::int64_t now) {
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY_VOID(store::check_own_failed_post(store, room, id, store::FailedPostUse::SendAgain));
  NV_TRY(std::optional<std::optional<Bytes>> row,
         conn.query_optional<std::optional<Bytes>>("SELECT content FROM outbox WHERE room = ?1 AND local_id "
                                                   "= ?2 AND kind = 'message' AND failed_reason "
                                                   "IS NOT NULL",
                                                   {room, id}, [](const Row& r) { return r.opt_bytes(0); }));
  bool post = false;
  if (row) {
    // An edit, deletion or reaction that failed is not sent again this way; only content of kind
    // "post" passes, a row with no content included.
    NV_TRY(FailedKind kind, failed_message_kind(*row, id, room));
    post = kind.kind == "post";
  }
  if (!post) {
    return unexpected(StoreError::refused(
        fmt::format("{} has no failed post in the outbox of {}; nothing was sent again", id, room)));
  }
  // If another post is waiting for its uploads, the bytes go back to empty and the old ones are
  // not kept, so that seal_unsealed_rows seals this post when its turn comes.
  NV_TRY(const bool held, room_holds_posts(store, room));
  Bytes sealed;
  if (!held) {
    NV_TRY(sealed, reseal_waiting_message(store, room, id));
  }
  // Queued again: it goes after everything queued meanwhile.
  NV_TRY_VOID(
      conn.execute("UPDATE outbox SET bytes = ?1, failed_reason = NULL, failed_at = NULL, waiting_until = "
                   "NULL, created_at = ?2, rowid = (SELECT MAX(rowid) FROM outbox) + 1 "
                   "WHERE local_id = ?3",
                   {sealed, now, id}));
  // The message's state follows its row in the same transaction, so the two cannot disagree about
  // whether it waits.
  NV_TRY_VOID(conn.execute("UPDATE messages SET delivery = 'waiting' WHERE id = ?1", {id}));
  return tx.commit();
}

// Lists the oldest failure first, with equal times ordered by id so the order is stable. The kind
// and target come from decoding each row's content, so one row that cannot be read fails the whole
// list.
expected<std::vector<FailedPost>, StoreError> failed_outbox_messages(const Store& store,
                                                                     std::string_view room) {
  // Holds a row as stored; the content is decoded after the query has finished.
  struct FailedRow {
    std::string local_id;
    std::optional<Bytes> content;
    std::string reason;
    std::int64_t at = 0;
  };
  NV_TRY(std::vector<FailedRow> rows,
         store.connection().query_all<FailedRow>("SELECT local_id, content, failed_reason, failed_at FROM "
                                                 "outbox WHERE room = ?1 AND kind = 'message' "
                                                 "AND failed_reason IS NOT NULL ORDER BY failed_at, local_id",
                                                 {room}, [](const Row& r) -> expected<FailedRow, StoreError> {
                                                   FailedRow f;
                                                   NV_TRY(f.local_id, r.text(0));
                                                   NV_TRY(f.content, r.opt_bytes(1));
                                                   NV_TRY(f.reason, r.text(2));
                                                   NV_TRY(f.at, r.integer(3));
                                                   return f;
                                                 }));
  std::vector<FailedPost> out;
  for (auto& row : rows) {
    NV_TRY(FailedKind kind, failed_message_kind(row.content, row.local_id, room));
    out.push_back(FailedPost{std::move(row.local_id), std::move(kind.kind), std::move(kind.target),
                             std::move(row.reason), row.at});
  }
  return out;
}

}  // namespace nolvane::core::outbox
