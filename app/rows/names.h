// The names shown for the people and agents that appear in messages: the
// author of a message, and each mention. Reads the store only.
//
// An own agent is named from its synced record, read through an
// AgentRecordReader (store_agent_records); without a reader, or without a
// live record, an own agent is "my agent".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/errors/readable.h"
#include "app/rows/room_records.h"
#include "base/expected.h"
#include "core/records/message.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::rows {

// What names need of an own agent's record.
struct AgentNameRecord {
  std::string name;
  bool deleted = false;
  std::map<std::string, std::optional<std::string>, std::less<>> labels;  // room id to its label
};
// The record of one of this person's agents by agent id, or none; fails
// with a finished text ("the agent record could not be read: ...").
using AgentRecordReader =
    std::function<expected<std::optional<AgentNameRecord>, std::string>(std::string_view agent_id)>;

// The reader the screens pass: the agent records of `store`, which must
// outlive it. A store failure fails the read; a record that does not read
// counts as none, so that one damaged synced value never hides a room's
// messages (the agents screen reports it).
AgentRecordReader store_agent_records(const core::store::Store& store);

// The record's name, with " · " and the room's label when it has a label
// that is not empty.
std::string agent_label_in_room(const AgentNameRecord& record, std::string_view room);

// For an agent: "my agent" for an own agent without a live record, its
// label in the room for one with it, else "Bot " and the owner's name. For
// a person: none.
[[nodiscard]] expected<std::optional<std::string>, std::string> agent_author_name(
    const core::store::Store& store, std::string_view room, const std::optional<std::string>& me,
    const core::records::Mention& party, const AgentRecordReader& records = {});

// The author of a message: an agent as above, with no nickname; a person (or
// a text that is no identity, by what stands before its first "/") by
// person_display_name.
[[nodiscard]] expected<PersonName, std::string> author_name(const core::store::Store& store,
                                                            std::string_view room,
                                                            const std::optional<std::string>& me,
                                                            std::string_view author,
                                                            const AgentRecordReader& records = {});

// The sender of a new message as a notification names it: as author_name
// gives it, or "unknown person" when a read fails. Never fails.
std::string sender_name(const core::store::Store& store, std::string_view room,
                        const std::optional<std::string>& me, std::string_view identity,
                        const AgentRecordReader& records = {});

[[nodiscard]] expected<MentionView, std::string> mention_view(
    const core::store::Store& store, std::string_view room, const std::optional<std::string>& me,
    std::uint64_t index, const core::records::Mention& party, const AgentRecordReader& records = {});

}  // namespace nolvane::app::rows
