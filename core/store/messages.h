// Stored messages: the writers of a message and its search row, files, mentions and arrival
// number, and their readers.
//
// Each function gives a StoreError on failure; those that say "transaction" run one BEGIN IMMEDIATE
// transaction of their own, all others run inside the caller's transaction when there is one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/records/message.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

// The writers run inside the caller's transaction or savepoint and open
// none: a message, its search row, files, mentions and arrival number are
// one unit of the caller's work.
// The row (no conflict clause: a stored id fails) and its search row.
[[nodiscard]] expected<void, StoreError> insert_message(Store& store, const StoredMessage& message);

// An attachment's readable text, searchable when present.
[[nodiscard]] expected<void, StoreError> add_attachment(Store& store, std::string_view message_id,
                                                        std::string_view room, std::string_view author,
                                                        std::int64_t sent_at, std::string_view name,
                                                        const std::optional<std::string>& text);

[[nodiscard]] expected<void, StoreError> add_message_file(Store& store, std::string_view message_id,
                                                          const std::vector<records::FileIn>& files);

[[nodiscard]] expected<void, StoreError> add_mention(Store& store, std::string_view message_id,
                                                     const std::vector<records::Mention>& mentions);

[[nodiscard]] expected<void, StoreError> delete_mentions(Store& store, std::string_view message_id);

// Deletes a message's content, files, attachments, reactions, mentions and
// search rows, marks it deleted and moves its row to the end.
[[nodiscard]] expected<void, StoreError> delete_message_content(Store& store, std::string_view message_id);

// The rows a change in place moves past the backup's position.
enum class MovedRow {
  kMessage,       // messages: `key` is the message's id
  kReadPosition,  // seen: `key` is the room, with the person
  kDisplayName,   // profiles: `key` is the room, with the person
};

// Gives the row the next rowid of its table. Snapshot positions follow
// rowids, so a row changed this way is written again by the next
// incremental snapshot; the backup is marked as owed a pass
// (mark_rows_moved). `person` is unused for a message.
[[nodiscard]] expected<void, StoreError> move_row_to_end(Store& store, MovedRow row, std::string_view key,
                                                         std::string_view person = {});

// move_row_to_end of a message.
[[nodiscard]] expected<void, StoreError> move_message_to_end(Store& store, std::string_view message_id);

// A person's reaction to a message, new or replacing theirs; true when the
// row is new or its emoji changed (an unchanged row is not written).
[[nodiscard]] expected<bool, StoreError> put_reaction(Store& store, std::string_view message_id,
                                                      std::string_view person, std::string_view emoji);

// This device's own message takes `at`, the relay's time for its place, in
// its row and its search rows, so that every device orders the room alike.
// False when it had that time already or no message has the id. The caller
// moves the row (move_message_to_end) once for all it changed.
[[nodiscard]] expected<bool, StoreError> take_relay_time(Store& store, std::string_view message_id,
                                                         std::int64_t at);

// The next arrival number, given to the message (used up even when no row has the id).
[[nodiscard]] expected<std::int64_t, StoreError> stamp_arrival(Store& store, std::string_view message_id);

[[nodiscard]] expected<void, StoreError> add_resume(Store& store, std::string_view room, std::string_view id,
                                                    std::int64_t at, std::string_view author);

// Readers. A message whose author is an unaccepted device reads with an
// empty text, no first text and no mentions until the device is accepted.
// The room's messages by time, then id; own posts that carry this device's
// clock come last, marked at_end (that clock says nothing of where the
// relay places them): first those the relay has taken whose place reading
// has not reached, in place order, then those still waiting, by time and id.
[[nodiscard]] expected<std::vector<StoredMessage>, StoreError> room_messages(const Store& store,
                                                                             std::string_view room);

// The room's messages sent at or after `from` and before `before` (none: no
// bound), in room_messages' order, through the room's time index: a stretch
// of a long room is read without the rest. Waiting posts belong to the
// stretch that reaches the room's end (no `before`), whatever their time,
// and so do posts taken whose place is not read yet.
[[nodiscard]] expected<std::vector<StoredMessage>, StoreError> room_messages_between(
    const Store& store, std::string_view room, std::optional<std::int64_t> from,
    std::optional<std::int64_t> before);

// The sent time of the `count`th newest message of the room that is not
// deleted nor at the room's end (as room_messages reads it) and was sent
// before `before` (none: any); none when there are fewer. The stretch from
// it up to `before` holds the `count` newest and every other message sent
// at that same time.
[[nodiscard]] expected<std::optional<std::int64_t>, StoreError> room_stretch_start(
    const Store& store, std::string_view room, std::optional<std::int64_t> before, std::size_t count);

// The other way: the sent time of the `count`th oldest such message sent at
// or after `from` (none: any); none when there are fewer. The stretch from
// `from` up to and including that time holds the `count` oldest and every
// other message sent at that same time.
[[nodiscard]] expected<std::optional<std::int64_t>, StoreError> room_stretch_end(
    const Store& store, std::string_view room, std::optional<std::int64_t> from, std::size_t count);

// A message of `room` that can be given to an agent: not deleted, not hidden.
[[nodiscard]] expected<std::optional<StoredMessage>, StoreError> visible_room_message(const Store& store,
                                                                                      std::string_view room,
                                                                                      std::string_view id);
// Up to `limit` of the room's newest messages that can be given to an agent
// and are not among `left_out`, newest first (by sent time, then id), in one
// query: a large room is not read whole.
[[nodiscard]] expected<std::vector<StoredMessage>, StoreError> newest_visible_room_messages(
    const Store& store, std::string_view room, std::size_t limit, const std::vector<std::string>& left_out);

[[nodiscard]] expected<std::optional<StoredMessage>, StoreError> arrived_message(const Store& store,
                                                                                 std::string_view id);

[[nodiscard]] expected<std::optional<std::int64_t>, StoreError> last_arrived(const Store& store);

[[nodiscard]] expected<std::vector<MentionRow>, StoreError> message_mentions(const Store& store,
                                                                             std::string_view message_id);

[[nodiscard]] expected<std::vector<ReactionRow>, StoreError> message_reactions(const Store& store,
                                                                               std::string_view message_id);

[[nodiscard]] expected<std::vector<MessageFile>, StoreError> message_files(const Store& store,
                                                                           std::string_view message_id);

// The files and the mentions of every message of a room at once, by message
// id, each message's in the order the single-message readers give; for a
// timeline without one query per message.
[[nodiscard]] expected<std::map<std::string, std::vector<MessageFile>, std::less<>>, StoreError>
room_message_files(const Store& store, std::string_view room);

[[nodiscard]] expected<std::map<std::string, std::vector<MentionRow>, std::less<>>, StoreError>
room_message_mentions(const Store& store, std::string_view room);

// The same for the listed messages, whatever their rooms; a message with
// none is absent.
[[nodiscard]] expected<std::map<std::string, std::vector<MessageFile>, std::less<>>, StoreError>
messages_files(const Store& store, const std::vector<std::string>& message_ids);

[[nodiscard]] expected<std::map<std::string, std::vector<MentionRow>, std::less<>>, StoreError>
messages_mentions(const Store& store, const std::vector<std::string>& message_ids);

[[nodiscard]] expected<std::vector<ResumeRow>, StoreError> room_resumes(const Store& store,
                                                                        std::string_view room);

[[nodiscard]] expected<bool, StoreError> is_mentioned(const Store& store, std::string_view message_id);

[[nodiscard]] expected<bool, StoreError> has_waiting_post(const Store& store, std::int64_t now);

// The person's name in the room, else the nickname.
[[nodiscard]] expected<std::optional<std::string>, StoreError> profile_name_in_room_for_check(
    const Store& store, std::string_view room, std::string_view person);

}  // namespace nolvane::core::store
