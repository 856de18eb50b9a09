// The timeline of one room for the `messages` command: the stored messages,
// the notes kept about the room (repairs, unreadable entries, name changes
// that could not be checked, agents let go on) and the posts of this
// computer's agents that their posting limit holds back, one list ordered
// by time, then by id bytes.
//
// Each kind of row is read with one query per call, never one per message,
// and the names of authors are looked up once per identity within a call.
// The only store write is message_file_rows' clearing of a kept mark whose
// copy vanished.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/room_records.h"
#include "app/support/command_context.h"
#include "base/expected.h"
#include "core/store/types.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::commands {

// The provider word's label (provider_word_label), with " · " and the
// trimmed model when there is a model that is not blank.
std::string provider_label(std::string_view provider, const std::optional<std::string>& model);

// The provider words of an agent's statements: labels sorted by bytes
// without repeats, joined by ", ", with " · outside agent" when one is
// outside ("outside agent" alone without labels); none stated: "provider
// not stated yet".
std::string agent_provider_text(const std::vector<core::store::AgentProviderRow>& stated);

// A stretch of the timeline by time: the rows dated at or after `from` and
// before `before`, none being no bound.
struct TimelineSpan {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> before;

  bool whole() const { return !from && !before; }
  bool holds(std::int64_t at) const { return (!from || at >= *from) && (!before || at < *before); }
};

// The rows of `room` in `span` read from `store`, held by the caller, with
// `waiting` (the "waiting" rows of this computer's agents) sorted in; this
// device's posts that still carry its clock (waiting for the relay, or
// taken with their place not read yet) stand after every other row, dated
// after the row before them and not before the span's start; the
// first failing read ends the call with its sentence (not yet through
// ui_error). A stretch reads the messages, files and mentions of the
// stretch alone.
[[nodiscard]] expected<std::vector<rows::MessageView>, std::string> room_message_rows(
    core::store::Store& store, std::string_view room, std::vector<rows::MessageView> waiting = {},
    const TimelineSpan& span = {});
// The same from a reader's store, which repairs nothing: a kept file whose
// copy is missing shows so, and its mark is cleared by the next read of the
// device's own store.
[[nodiscard]] expected<std::vector<rows::MessageView>, std::string> room_message_rows(
    const core::store::Store& store, std::string_view room, std::vector<rows::MessageView> waiting = {},
    const TimelineSpan& span = {});

// The body of `messages`: the lock, the busy guards, the rows. Without
// `from` and `older`, the whole timeline. With `from` alone, the rows dated
// at or after it. With `older`, the stretch of that many of the newest
// messages dated before `from` (before none: the room's newest), and every
// row dated from the oldest of them up to `from`, so that the stretch
// starts at a time; the whole start of the room when fewer are left. With
// `newer`, the other way: that many of the oldest messages dated at or after
// `from` and every row up to the time of the newest of them, the whole rest
// of the room when fewer are left, and no row for 0. With `before`, the rows
// dated before it (and at or after `from`). At most one of `older`, `newer`
// and `before`.
CommandResult messages_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
