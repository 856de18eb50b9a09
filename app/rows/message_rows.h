// Pieces of the message rows the `messages` command builds: the kind word of
// a stored file, the file rows of one message with where each file stands on
// this computer, the row noting a name change that could not be checked,
// and the text of a room-repair notice.
//
// Only the file rows touch the store and the disk: they read keep states
// and asks, look for kept copies, and clear the kept mark of a file whose
// copy is gone. The caller holds the store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/room_records.h"
#include "base/expected.h"
#include "core/store/types.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::rows {

// How long an ask to the person's other devices counts as under way.
inline constexpr std::int64_t kAskWaitMs = 604'800'000;

// "photo" for exactly image/png, image/gif, image/jpeg or image/webp; "md" for
// a name ending in ".md" in any ASCII case, or for text/markdown; else "file".
std::string attachment_kind(std::string_view name, std::string_view mime);

// The state of a gone file asked for at `asked_at` (none: never asked), at
// `now`; the age saturates rather than overflows, and an ask in the future
// is still under way.
FileState gone_file_state(std::optional<std::int64_t> asked_at, std::int64_t now);

// Where the files of one room stand on this computer, for the messages of
// one timeline: the room's keep states and asks are each read with one
// query when first needed, so that a room of many files costs no query per
// file. Holds `store` for its lifetime; one thread at a time.
class RoomFileStates {
 public:
  RoomFileStates(core::store::Store& store, std::string_view room);
  // With the room's keep states already read (room_files_with_keep_states).
  RoomFileStates(core::store::Store& store, std::string_view room,
                 std::map<std::string, core::store::KeepState, std::less<>> keep_states);
  // Reading `store`; a kept mark whose copy is missing is cleared through
  // `repair`, or, without one (a reader's store), left for the next read.
  RoomFileStates(const core::store::Store& store, core::store::Store* repair, std::string_view room,
                 std::map<std::string, core::store::KeepState, std::less<>> keep_states);

  // The rows of one message's files, in order, with one `now` for all of
  // them. A kept file whose copy is missing (or whose path cannot be made)
  // has its kept mark cleared and shows "missing"; a mark cleared stays
  // cleared when a later file fails. The first failure gives its text and
  // no rows.
  [[nodiscard]] expected<std::vector<MessageFileView>, std::string> rows(
      const std::vector<core::store::MessageFile>& files);

 private:
  expected<FileState, std::string> state_of(const core::store::MessageFile& file, std::int64_t now);

  const core::store::Store& store_;
  core::store::Store* repair_;
  std::string room_;
  std::optional<std::map<std::string, core::store::KeepState, std::less<>>> keep_;
  std::optional<std::map<std::string, std::int64_t, std::less<>>> asks_;
};

// The rows of one message's files, as RoomFileStates::rows gives them.
[[nodiscard]] expected<std::vector<MessageFileView>, std::string> message_file_rows(
    core::store::Store& store, std::string_view room, const std::vector<core::store::MessageFile>& files);

// "A name change from <name> could not be checked: <reason>".
std::string name_change_check_error(std::string_view name, std::string_view reason);

// The timeline row "name-<number>" of kind "name" carrying `text` at `at`.
MessageView name_note_row(std::uint64_t number, std::string text, std::int64_t at);

// "Room repaired", with the left-out identities as "<name>'s <device>".
std::string room_repaired_notice(const std::vector<std::string>& left_out,
                                 const std::map<std::string, std::string>& names);

}  // namespace nolvane::app::rows
