// What applying one room entry made or met, reported in place order: the
// change an opened message made (rooms::Received, passed on unchanged) or
// one of the ways the entry application itself settled the entry.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/rooms/apply.h"

namespace nolvane::core::outbox {

namespace change {
// An entry of this device reached its place: its key change, its message,
// its repair, or a place already listed as its own. It was never opened.
struct OwnEntry {
  std::uint64_t seq = 0;
  bool operator==(const OwnEntry&) const = default;
};
// The entry was refused; its place is recorded as unreadable.
struct Unreadable {
  std::string reason;
  std::uint64_t seq = 0;
  bool operator==(const Unreadable&) const = default;
};
// The entry was sealed in a later epoch than this device's group: the room
// is marked to be rejoined and the position stays at the entry.
struct MustRejoin {
  std::uint64_t seq = 0;
  bool operator==(const MustRejoin&) const = default;
};
// Another member repaired the room with this device in it; the repair waits
// to be joined and the position stays at the repair entry.
struct RepairWaiting {
  std::uint64_t seq = 0;
  std::uint64_t at = 0;  // the place the repair continues from
  bool operator==(const RepairWaiting&) const = default;
};
// Another member repaired the room without this device: it must be added
// again.
struct RepairLeftOut {
  std::uint64_t seq = 0;
  std::uint64_t at = 0;
  bool operator==(const RepairLeftOut&) const = default;
};
// A role entry was handled at its place, stored or noted as failed.
struct RoleEntry {
  std::uint64_t seq = 0;
  bool operator==(const RoleEntry&) const = default;
};
}  // namespace change

using RoomChange = std::variant<rooms::Received, change::OwnEntry, change::Unreadable, change::MustRejoin,
                                change::RepairWaiting, change::RepairLeftOut, change::RoleEntry>;

}  // namespace nolvane::core::outbox
