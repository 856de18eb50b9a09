// The answering worker's work step: claims answer requests for the agents
// this computer runs, prepares each from the device's store, runs the
// agent on the blocking pool with no lock held, posts or keeps the answer
// and delivers the outcome, until the relay has no more work.
//
// Runs inside the answering worker only (one at a time per computer); it
// never fails as a whole: failures are delivered as answers, reported, or
// end the call with their state kept for the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/support/app_handle.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::answering {

inline constexpr std::uint32_t kMinClaimSecs = 300;
inline constexpr std::uint32_t kMaxClaimSecs = 3600;

// The claim's time limit: the largest time limit of the agents' readable
// setups, clamped to 300..3600; 300 when none reads.
std::uint32_t claim_time_limit(const core::store::Store& store, const std::vector<std::string>& agents);

void agent_work(AppHandle& app);

}  // namespace nolvane::app::answering
