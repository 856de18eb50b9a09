// The plain text messages the benchmarks fill their stores with.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/store/types.h"

namespace nolvane::bench {

// Message `i`: id "m{i}", by `author` in `room` at `sent_at`, with a text
// of its own that search can find.
inline core::store::StoredMessage filler_message(int i, std::string room, std::string author,
                                                 std::int64_t sent_at) {
  core::store::StoredMessage m;
  m.id = "m" + std::to_string(i);
  m.room = std::move(room);
  m.author = std::move(author);
  m.sent_at = sent_at;
  m.text = "message " + std::to_string(i) + " about the garden by the river";
  return m;
}

}  // namespace nolvane::bench
