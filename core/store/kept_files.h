// Reading a kept copy for search. The store records which files are kept;
// where a copy lies and how its sealed bytes open belong to the files
// module, which hands mark_file_kept a reader of this shape.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

struct KeptCopyRead {
  struct Missing {};    // no copy at the file's path: skipped
  struct PathRefused {  // the copy's path could not be made
    std::string text;
  };
  struct OpenFailed {  // the file or its sealed form did not open
    std::string cause;
  };
  struct ReadFailed {  // reading the plain bytes failed
    std::string cause;
  };
  std::variant<Missing, Bytes, PathRefused, OpenFailed, ReadFailed> value;
};

// (room, file_ref, file key, expected SHA-256, stated size) -> the whole
// plain bytes of the kept copy, or why not.
using KeptCopyReader = std::function<KeptCopyRead(std::string_view room, std::string_view file_ref,
                                                  BytesView key, BytesView sha256, std::int64_t size)>;

inline constexpr std::int64_t kMaxSearchableFileSize = 1024 * 1024;

// Whether a file is read for search: a text type or a text name, and at
// most 1 MiB as stated.
bool is_searchable_file(std::string_view name, std::string_view mime, std::int64_t size);

// ---- over a store ----
// Each function gives a StoreError on failure; those that say "transaction" run one BEGIN IMMEDIATE
// transaction of their own, all others run inside the caller's transaction when there is one.

// Records the file as kept at `at` and indexes the readable text of its
// copy (read through `read_copy`). Problems of the copy itself only leave
// a reason in keep_failed_reason.
[[nodiscard]] expected<void, StoreError> mark_file_kept(Store& store, std::string_view room,
                                                        std::string_view file_ref, std::int64_t at,
                                                        const KeptCopyReader& read_copy);

[[nodiscard]] expected<void, StoreError> drop_kept_file(Store& store, std::string_view room,
                                                        std::string_view file_ref);

[[nodiscard]] expected<void, StoreError> mark_file_gone(Store& store, std::string_view room,
                                                        std::string_view file_ref);

[[nodiscard]] expected<KeepState, StoreError> file_keep_state(const Store& store, std::string_view room,
                                                              std::string_view file_ref);

// The keep state of each file ref among the room's message files, as
// file_keep_state reads it (the ref's first row), with one query: a long
// timeline then costs no query per file.
[[nodiscard]] expected<std::map<std::string, KeepState, std::less<>>, StoreError> room_file_keep_states(
    const Store& store, std::string_view room);

// The room's message files by message id, as room_message_files reads
// them, and their keep states, as room_file_keep_states reads them, from
// one query.
struct RoomFiles {
  std::map<std::string, std::vector<MessageFile>, std::less<>> by_message;
  std::map<std::string, KeepState, std::less<>> keep_states;
};
[[nodiscard]] expected<RoomFiles, StoreError> room_files_with_keep_states(const Store& store,
                                                                          std::string_view room);
// The same for the listed messages of the room alone; a ref's keep state
// still comes from its first row in the whole room.
[[nodiscard]] expected<RoomFiles, StoreError> messages_files_with_keep_states(
    const Store& store, std::string_view room, const std::vector<std::string>& message_ids);

[[nodiscard]] expected<std::vector<MessageFileState>, StoreError> all_message_files(const Store& store);

// The first row of all_message_files naming the file in the room, none
// when no row does; one query instead of the whole listing.
[[nodiscard]] expected<std::optional<MessageFileState>, StoreError> message_file_state(
    const Store& store, std::string_view room, std::string_view file_ref);

// The rows of all_message_files, in its order, that are neither kept nor
// gone, whose message is not deleted and whose next try is due at `now`.
[[nodiscard]] expected<std::vector<MessageFileState>, StoreError> due_message_files(const Store& store,
                                                                                    std::int64_t now);

[[nodiscard]] expected<std::optional<KeepFailure>, StoreError> file_keep_failure(const Store& store,
                                                                                 std::string_view room,
                                                                                 std::string_view file_ref);

[[nodiscard]] expected<void, StoreError> note_file_keep_failure(Store& store, std::string_view room,
                                                                std::string_view file_ref,
                                                                std::string_view reason, std::int64_t next_at,
                                                                std::uint32_t count);

[[nodiscard]] expected<void, StoreError> ask_for_file(Store& store, std::string_view room,
                                                      std::string_view file_ref, std::int64_t at);

[[nodiscard]] expected<void, StoreError> clear_file_ask(Store& store, std::string_view room,
                                                        std::string_view file_ref);

[[nodiscard]] expected<std::vector<std::pair<std::string, std::string>>, StoreError> file_asks(
    const Store& store);

[[nodiscard]] expected<std::optional<std::int64_t>, StoreError> file_asked_at(const Store& store,
                                                                              std::string_view room,
                                                                              std::string_view file_ref);

// When each of the room's asked-for files was asked for, by file ref, as
// file_asked_at reads it, with one query.
[[nodiscard]] expected<std::map<std::string, std::int64_t, std::less<>>, StoreError> room_file_asks(
    const Store& store, std::string_view room);

}  // namespace nolvane::core::store
