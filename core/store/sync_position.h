// A room's reading position on this device and what reading leaves beside
// it: the next place to read and the rejoin mark (room_sync), the places
// that could not be read (unreadable), the places known to hold this
// device's own entries (own_entries) and the skipped ranges (gaps).
//
// Row-only: nothing here touches a room's MLS group. Each function gives a
// StoreError on failure; those that say "transaction" run one BEGIN
// IMMEDIATE transaction of their own, all others run inside the caller's
// transaction when there is one. Places are unsigned; the database holds
// them as signed 64-bit integers and they are written and read back as such.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {

// Places travel as unsigned and are stored as the same 64 bits, signed.
inline std::int64_t stored_place(std::uint64_t place) { return static_cast<std::int64_t>(place); }

// One place of a room that could not be read.
struct UnreadableEntry {
  std::uint64_t seq = 0;
  std::string reason;
  std::int64_t at = 0;  // the entry's relay time, milliseconds since 1970
  bool operator==(const UnreadableEntry&) const = default;
};

// A skipped range of places: from `from` up to, not including, `to`.
struct Gap {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const Gap&) const = default;
};

// A room without a room_sync row is never taken as place 0: each reader
// fails with its own text, Invalid "no read position for room {}" here and
// the longer one of next_seq.
[[nodiscard]] expected<bool, StoreError> must_rejoin(const Store& store, std::string_view room);
// Invalid "no read position for room {}: a room gets one when it is created
// or joined".
[[nodiscard]] expected<std::uint64_t, StoreError> next_seq(const Store& store, std::string_view room);

// Makes the row when the room has none.
[[nodiscard]] expected<void, StoreError> set_next_seq(Store& store, std::string_view room,
                                                      std::uint64_t next);
// The device must be added to the room again before it reads on.
[[nodiscard]] expected<void, StoreError> set_must_rejoin(Store& store, std::string_view room);

// In place order.
[[nodiscard]] expected<std::vector<UnreadableEntry>, StoreError> unreadable_entries(const Store& store,
                                                                                    std::string_view room);
// Replaces an earlier row of the same place.
[[nodiscard]] expected<void, StoreError> put_unreadable(Store& store, std::string_view room,
                                                        std::uint64_t seq, std::string_view reason,
                                                        std::int64_t at);

[[nodiscard]] expected<bool, StoreError> is_own_entry(const Store& store, std::string_view room,
                                                      std::uint64_t seq);
// `post`: the own post the relay's answer placed there, which takes the
// entry's time once reading reaches it. A place listed before keeps its row.
[[nodiscard]] expected<void, StoreError> add_own_entry(Store& store, std::string_view room, std::uint64_t seq,
                                                       std::optional<std::string_view> post = std::nullopt);
// The post add_own_entry recorded at the place; none for another own entry
// or a place not listed.
[[nodiscard]] expected<std::optional<std::string>, StoreError> own_entry_post(const Store& store,
                                                                              std::string_view room,
                                                                              std::uint64_t seq);

// Records [from, to) as skipped, noticed at `noticed_at`; the same range may
// stand twice.
[[nodiscard]] expected<void, StoreError> add_gap(Store& store, std::string_view room, std::uint64_t from,
                                                 std::uint64_t to, std::int64_t noticed_at);
// The room's gaps ordered by their first place.
[[nodiscard]] expected<std::vector<Gap>, StoreError> room_gaps(const Store& store, std::string_view room);
// Cuts [from, to) out of the room's gaps; what stays of a cut gap keeps its
// noticed time (transaction, none when from is not below to). Compared as
// the signed values the database holds, so a place above the largest signed
// value sorts below 0 here as in every query.
[[nodiscard]] expected<void, StoreError> close_gap_range(Store& store, std::string_view room,
                                                         std::uint64_t from, std::uint64_t to);

}  // namespace nolvane::core::store
