/*
 * Decides whether a pass sweeps every room from the start time and session of the last such sweep.
 * begin records these before the outcome is known, and end corrects them afterwards. The two go in
 * pairs: end consumes what begin set, and does nothing without it.
 */
#include "core/sync/sweep_times.h"

#include <utility>

#include "core/net/store_adapter.h"
#include "core/store/rooms.h"

namespace nolvane::core::net {
namespace {

// How many rooms the client's store knows; none when they cannot be listed.
std::size_t known_rooms(RelayClient* client) {
  if (client == nullptr) return 0;
  auto store = store_of(*client, "the rooms");
  if (!store) return 0;
  auto rooms = store::room_ids(**store);
  return rooms ? rooms->size() : 0;
}

}  // namespace

bool SweepTimes::forced(Session session) const { return !last_ || last_->session != session; }

bool SweepTimes::due(Session session, TimePoint now) const {
  return forced(session) || now - last_->at >= kSweepEvery;
}

void SweepTimes::begin(Sweep sweep, Session session, TimePoint now, RelayClient& client) {
  running_ = sweep;
  if (sweep == Sweep::Noticed) {
    rooms_before_ = known_rooms(&client);
    return;
  }
  last_ = Last{now, session, std::exchange(retry_owed_, false)};
}

void SweepTimes::end(bool failed, RelayClient* client) {
  const std::optional<Sweep> ran = std::exchange(running_, std::nullopt);
  if (!ran) return;
  if (*ran == Sweep::Noticed) {
    if (known_rooms(client) > rooms_before_) reset();
    return;
  }
  if (!failed || !last_ || last_->retry) return;
  // A sweep begun at 100 s is moved back to 40 s, so a pass from 100 s on is due at once. begin
  // marks that one as the retry, and its failure is not moved back.
  last_->at -= kSweepEvery;
  retry_owed_ = true;
}

void SweepTimes::reset() {
  last_.reset();
  retry_owed_ = false;
}

}  // namespace nolvane::core::net
