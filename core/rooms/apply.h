// Applying one opened room message to the identity's store: the single place
// where a room's shared history becomes local rows (messages, files,
// mentions, edits, deletions, reactions, seen and resume marks, the room's
// name and stated roles, display names, agents' providers), each kind after
// its sender rules.
//
// Callers: the opening of other devices' messages, the entry application
// when it reads back this device's own messages, and the sealing step that
// tries a message the way its receivers will apply it. Everything is written
// on the store's connection inside the caller's transaction; a refusal is
// StoreError Refused with a fixed text and relies on the caller rolling its
// savepoint back. Any other StoreError is a failure of the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "core/records/message.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::rooms {

// The membership questions over a room's loaded MLS group, built by the
// caller. Each walks the occupied leaves; identities are credential texts.
struct RoomMemberQuestions {
  // Some member's identity has `person` as its person part.
  std::function<bool(std::string_view person)> person_has_member;
  // The first member that is an agent identity of that person and agent id.
  std::function<std::optional<std::string>(std::string_view person, std::string_view agent_id)>
      agent_member_of;
  // Some member's identity is exactly `identity`.
  std::function<bool(std::string_view identity)> is_member;
};

// The outcome of opening and applying one room message.
struct Received {
  struct Message {
    store::StoredMessage message;  // the row as inserted
    bool operator==(const Message&) const = default;
  };
  struct Edited {
    std::string target;
    bool operator==(const Edited&) const = default;
  };
  struct Deleted {
    std::string target;
    bool operator==(const Deleted&) const = default;
  };
  struct Reacted {
    std::string target;
    std::string person;
    std::string emoji;
    bool operator==(const Reacted&) const = default;
  };
  struct Seen {
    std::string person;
    std::string message_id;
    bool operator==(const Seen&) const = default;
  };
  struct Typing {
    std::string author;
    bool operator==(const Typing&) const = default;
  };
  struct RoomNamed {
    std::string name;
    bool operator==(const RoomNamed&) const = default;
  };
  // The name was not taken, but the adder's stated roles were kept.
  struct RolesStated {
    bool operator==(const RolesStated&) const = default;
  };
  struct Profiles {
    std::size_t stored = 0;
    std::size_t refused = 0;
    bool operator==(const Profiles&) const = default;
  };
  struct Provider {
    std::string agent;  // the agent identity
    std::string provider;
    std::optional<std::string> model;
    bool outside = false;
    bool operator==(const Provider&) const = default;
  };
  struct Resumed {
    std::string id;
    bool operator==(const Resumed&) const = default;
  };
  // A content this program cannot read; a placeholder row holds its place.
  struct NeedsNewer {
    std::string id;  // the placeholder row's id
    bool operator==(const NeedsNewer&) const = default;
  };
  // Another device's key change, merged.
  struct KeyChange {
    std::vector<std::string> added;    // in proposal order
    std::vector<std::string> removed;  // in proposal order
    // A sender who is neither owner nor admin added a device of another person.
    bool added_for_others = false;
    bool operator==(const KeyChange&) const = default;
  };

  std::variant<Message, Edited, Deleted, Reacted, Seen, Typing, RoomNamed, RolesStated, Profiles, Provider,
               Resumed, NeedsNewer, KeyChange>
      value;
  bool operator==(const Received&) const = default;
};

// Applies `content`, sent by `author` (a device or agent identity) at `at`
// (milliseconds since 1970), to `room`. `room_change_mark` tells whether the
// entry carried the change mark "room".
[[nodiscard]] expected<Received, store::StoreError> apply_room_message(
    store::Store& store, std::string_view room, const records::MessageContent& content,
    std::string_view author, bool author_is_agent, const RoomMemberQuestions& members, std::int64_t at,
    bool room_change_mark);

// The author of a message of `room` that is neither deleted nor a
// placeholder; else Refused "no post {} in room {} on this device".
[[nodiscard]] expected<std::string, store::StoreError> query_message_author(store::Store& store,
                                                                            std::string_view room,
                                                                            std::string_view message_id);

// Every mention of an agent must name a member of the room; else Refused
// "the post mentions {}'s agent {}, which is not a member of room {}".
[[nodiscard]] expected<void, store::StoreError> check_agent_mentions(
    std::string_view room, const std::vector<records::Mention>& mentions,
    const std::function<std::optional<std::string>(std::string_view person, std::string_view agent_id)>&
        agent_member_of);

// StoreError Refused with `text`: how a room refuses a message.
unexpected<store::StoreError> refuse(std::string text);

}  // namespace nolvane::core::rooms
