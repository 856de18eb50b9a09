// Read-only questions about stored messages: a room's description, a
// message's attachments, hidden messages, send and arrival marks, automatic
// agent posts in a row, text bytes per room, and whether a message looks
// suspicious to the message checks.
//
// A message is hidden when hidden_suspicious is set or its author is listed
// in unaccepted_devices; its attachments and, in the arrival list, its text
// stay away from the reader. `arrived` values are the arrival numbers of
// stamp_arrival: marks to compare with each other, never with a clock.
// Nothing here writes or opens a transaction; every failure is the
// database's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

struct ArrivedMessage {
  StoredMessage message;
  std::int64_t arrived = 0;
  bool operator==(const ArrivedMessage&) const = default;
};

// None when the room has no name row or its description is NULL.
[[nodiscard]] expected<std::optional<std::string>, StoreError> room_description(const Store& store,
                                                                                std::string_view room);

// (name, text) in row order; empty for a hidden message.
[[nodiscard]] expected<std::vector<AttachmentRow>, StoreError> message_attachments(
    const Store& store, std::string_view message_id);

// The largest sent_at of every message, deleted ones included.
[[nodiscard]] expected<std::optional<std::int64_t>, StoreError> last_sent_at(const Store& store);
// The same for one room, through the (room, sent_at) index: a room list
// needs no message rows.
[[nodiscard]] expected<std::optional<std::int64_t>, StoreError> room_last_sent_at(const Store& store,
                                                                                  std::string_view room);

// The room's hidden messages that are not deleted, in no set order.
[[nodiscard]] expected<std::vector<std::string>, StoreError> hidden_message_ids(const Store& store,
                                                                                std::string_view room);

// Deleted or not; false for an id no message has.
[[nodiscard]] expected<bool, StoreError> is_message_hidden(const Store& store, std::string_view message_id);

// UTF-8 bytes of text, first text and attachment texts of the messages not
// deleted, one entry per room that has any, in no set order.
[[nodiscard]] expected<std::vector<RoomTextBytes>, StoreError> room_text_bytes(const Store& store);

// Automatic agent posts sent after the later of the last post by a person
// (or reviewed or edited) and the last resume; deleted posts count. "room {}
// holds more automatic agent posts in a row than fit a count" past u32.
[[nodiscard]] expected<std::uint32_t, StoreError> automatic_posts_in_a_row(const Store& store,
                                                                           std::string_view room);

// Whether the message checks find anything in the author's name in the
// room, the text, the attachments (none for a hidden message) and the file
// names, joined by newlines.
[[nodiscard]] expected<bool, StoreError> message_details(const Store& store, const StoredMessage& message);

// Messages not deleted whose arrival number is above `after`, oldest
// arrival first, at most `limit`; an unaccepted author's text reads empty
// and its first text as none.
[[nodiscard]] expected<std::vector<ArrivedMessage>, StoreError> messages_arrived_after(const Store& store,
                                                                                       std::int64_t after,
                                                                                       std::size_t limit);

// The mention rows, as messages_mentions reads them, of the messages not
// deleted whose arrival number is above `after` and at most `up_to`: the
// mentions of a batch of arrivals by their range, not by a list of ids.
[[nodiscard]] expected<std::map<std::string, std::vector<MentionRow>, std::less<>>, StoreError>
mentions_arrived_between(const Store& store, std::int64_t after, std::int64_t up_to);

// The largest arrival number among messages sent (sender's time) before
// `before`.
[[nodiscard]] expected<std::optional<std::int64_t>, StoreError> last_arrived_before(const Store& store,
                                                                                    std::int64_t before);

// A file of a message the timeline shows, found by its name.
struct NamedFile {
  std::string message_id;
  std::uint32_t index = 0;  // its place among the message's files
  std::string mime;
  bool operator==(const NamedFile&) const = default;
};

// The files named exactly `name` of the room's messages that are neither
// deleted nor by an unaccepted author, in timeline order (sent time, then
// message id, then the file's place): one query through the name index,
// whatever the room's length.
[[nodiscard]] expected<std::vector<NamedFile>, StoreError> room_files_named(const Store& store,
                                                                            std::string_view room,
                                                                            std::string_view name);

// The statements of room_text_bytes (no parameters), automatic_posts_in_a_row
// (?1 the room, ?2 the smallest i64) and messages_arrived_after (?1 after, ?2
// the limit), for the benchmark's unencrypted anchor and the query plan test.
extern const std::string_view kRoomTextBytesSql;
extern const std::string_view kAutomaticPostsSql;
extern const std::string_view kArrivedAfterSql;
// room_last_sent_at (?1 the room).
extern const std::string_view kRoomLastSentAtSql;
// room_files_named (?1 the room, ?2 the name).
extern const std::string_view kRoomFilesNamedSql;

}  // namespace nolvane::core::store
