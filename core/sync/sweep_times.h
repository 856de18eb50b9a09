// When one identity's passes sweep every room, and when a pass reads and
// confirms only the rooms its notices named: the device's loop and this
// computer's agents keep the same rule.
//
// A sweep is forced before the first one and with another session (a new
// client, a connect) than the last one's; otherwise a pass that starts
// anyway sweeps once kSweepEvery has passed since the last sweep began. A
// pass of the noticed rooms that joined a room leaves a forced sweep (the
// notices that came before the join named a room the pass did not know). A
// sweep that fails is owed to the next pass that starts anyway; when that
// retry fails too, the sweep waits kSweepEvery as usual, so that a lasting
// failure does not sweep at every pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/net/client.h"
#include "core/sync/sync_pass.h"

namespace nolvane::core::net {

// How often a pass that starts anyway sweeps every room.
inline constexpr std::chrono::seconds kSweepEvery{60};

class SweepTimes {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // What a sweep was made with; a sweep with another one is forced.
  struct Session {
    std::uint64_t client = 0;
    std::uint64_t connects = 0;
    bool operator==(const Session&) const = default;
  };

  bool forced(Session session) const;
  // Forced, or kSweepEvery since the last sweep began (at once after a
  // failed one).
  bool due(Session session, TimePoint now) const;
  // Which a pass that starts now runs.
  Sweep next(Session session, TimePoint now) const {
    return due(session, now) ? Sweep::Every : Sweep::Noticed;
  }

  // A pass begins with the client (the rooms of its store are counted for
  // a pass of the noticed rooms).
  void begin(Sweep sweep, Session session, TimePoint now, RelayClient& client);
  // The pass that began ended, with the client in place now, if any.
  void end(bool failed, RelayClient* client);
  // The next pass sweeps, whatever the session.
  void reset();

 private:
  struct Last {
    TimePoint at;
    Session session;
    bool retry = false;  // this sweep retried a failed one
  };
  std::optional<Last> last_;
  bool retry_owed_ = false;
  std::optional<Sweep> running_;
  std::size_t rooms_before_ = 0;
};

}  // namespace nolvane::core::net
