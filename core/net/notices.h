// The relay's notices and the relay events they become. A notice is read in a
// fixed member order and refused at its first bad member; a notice that
// cannot be read never fails an operation, it becomes an Error event with the
// text of NetError::Unexpected. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// What an ask of another device is about.
struct AskFiles {
  std::vector<std::string> refs;
  bool operator==(const AskFiles&) const = default;
};
struct AskHistory {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const AskHistory&) const = default;
};
using AskWhat = std::variant<AskFiles, AskHistory>;

struct AnsweredFile {
  std::string ref;
  std::string blob;
  bool operator==(const AnsweredFile&) const = default;
};

// How a linking attempt moved on.
struct PairJoined {
  bool operator==(const PairJoined&) const = default;
};
struct PairBytes {
  Bytes bytes;  // the next sealed linking message
  bool operator==(const PairBytes&) const = default;
};
struct PairEnded {
  std::string why;
  bool operator==(const PairEnded&) const = default;
};
using PairSignal = std::variant<PairJoined, PairBytes, PairEnded>;

namespace event {
struct New {
  std::string room;
  std::uint64_t up_to = 0;
  bool operator==(const New&) const = default;
};
struct Removals {
  std::string room;
  bool operator==(const Removals&) const = default;
};
struct Welcome {
  std::uint64_t welcome = 0;
  std::string room;
  std::uint64_t seq = 0;
  std::string from;
  Bytes bytes;
  bool operator==(const Welcome&) const = default;
};
struct Rejoin {
  std::string room;
  std::string identity;
  bool operator==(const Rejoin&) const = default;
};
struct Deleted {
  std::string room;
  bool operator==(const Deleted&) const = default;
};
struct Settings {
  std::uint64_t version = 0;
  bool operator==(const Settings&) const = default;
};
struct Draft {
  std::string draft;
  std::uint64_t version = 0;
  bool operator==(const Draft&) const = default;
};
struct DraftGone {
  std::string draft;
  std::uint64_t version = 0;
  std::optional<std::string> posted;  // a message id
  bool discarded = false;
  bool operator==(const DraftGone&) const = default;
};
struct Work {
  bool operator==(const Work&) const = default;
};
struct Asked {
  AskWhat what;
  std::string id;
  std::string by;
  std::string room;
  bool operator==(const Asked&) const = default;
};
struct Answered {
  AskWhat what;
  std::vector<AnsweredFile> files;
  std::optional<std::string> blob;
  std::optional<Bytes> key;
  std::string id;
  std::string room;
  bool operator==(const Answered&) const = default;
};
struct Pair {
  PairSignal signal;
  std::string pairing;
  std::string attempt;
  bool operator==(const Pair&) const = default;
};
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
}  // namespace event

// One queued event of a relay client, in this order of kinds.
using RelayEvent = std::variant<event::New, event::Removals, event::Welcome, event::Rejoin, event::Deleted,
                                event::Settings, event::Draft, event::DraftGone, event::Work, event::Asked,
                                event::Answered, event::Pair, event::Error>;
using EventQueue = std::deque<RelayEvent>;

// The event of one notice, or the failure of its first bad member (an unknown
// kind is "a notice of an unknown kind {}" with the kind quoted).
[[nodiscard]] expected<RelayEvent, NetError> read_notice(const json::Value& notice);

// Whether a notice is one the background loop acts on without waiting for
// its next beat: new entries, removals, a Welcome, a rejoin, a deletion,
// settings, an ask or its answer, a pairing step. Looks at the kind only.
bool notice_wakes_loop(const json::Value& notice);

// Member readers of ask notices.
enum class AskKind { Files, History };
[[nodiscard]] expected<AskKind, NetError> ask_notice_kind(const json::Value& notice);
[[nodiscard]] expected<std::vector<std::string>, NetError> ask_notice_refs(const json::Value& notice);
// `discarded`: absent false, else true or false.
[[nodiscard]] expected<bool, NetError> notice_flag(const json::Value& notice);

// Removes the first Pair event of exactly this pairing and attempt and gives
// its signal; the other events keep their order.
std::optional<PairSignal> take_queued_event(EventQueue& events, std::string_view pairing,
                                            std::string_view attempt);
// Removes every Pair event of this pairing and attempt: once it has ended
// nothing reads them, and a client lives for the whole run.
void drop_queued_events(EventQueue& events, std::string_view pairing, std::string_view attempt);

}  // namespace nolvane::core::net
