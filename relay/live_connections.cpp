/*
 * Keeps two indexes over the same frame queues: live_ groups them by identity, by_tag_ finds a
 * single one by its address. add and remove change both, so a connection is reachable through both
 * or through neither. Sending pushes frames onto the queues, while closing marks a queue and wakes
 * it; neither takes it out of the maps.
 */
#include "relay/live_connections.h"

#include <algorithm>

namespace nolvane::relay {

namespace {
// WebSocket's close code for a server going away.
constexpr std::uint16_t kGoingAway = 1001;
}  // namespace

void LiveConnections::add(const std::shared_ptr<FrameQueue>& s) {
  live_[s->identity].push_back(s);
  by_tag_[s.get()] = s;
}

void LiveConnections::remove(const std::shared_ptr<FrameQueue>& s) {
  by_tag_.erase(s.get());
  auto it = live_.find(s->identity);
  if (it == live_.end()) return;
  std::erase(it->second, s);
  // is_live asks only whether the key exists, so an empty list left behind would count as a live
  // identity.
  if (it->second.empty()) live_.erase(it);
}

void LiveConnections::send(const std::string& identity, const std::string& key, const std::string& text,
                           const void* except) {
  auto it = live_.find(identity);
  if (it == live_.end()) return;
  for (auto& s : it->second) {
    if (s->close || s->ended || s.get() == except) continue;
    s->push(text, key, OnFail::drop);
  }
}

void LiveConnections::send_to(const void* connection, const std::string& text) {
  auto it = by_tag_.find(connection);
  // Pairing notices show nothing stored; they wait only for their order.
  if (it != by_tag_.end()) it->second->push(text, {}, OnFail::keep);
}

void LiveConnections::close_identity(const std::string& identity, const std::string& reason) {
  auto it = live_.find(identity);
  if (it == live_.end()) return;
  for (auto& s : it->second) {
    // The first close reason stands: a queue already closing with 4401 keeps that when close_all
    // runs.
    if (!s->close) s->close = CloseReason{4401, reason};
    s->wake();
  }
}

void LiveConnections::close_all() {
  for (auto& [identity, list] : live_) {
    for (auto& s : list) {
      if (!s->close) s->close = CloseReason{kGoingAway, "the relay is shutting down"};
      s->wake();
    }
  }
}

void LiveConnections::fail_all(std::uint64_t gen, bool out_of_space) {
  for (auto& [tag, s] : by_tag_) s->fail(gen, out_of_space);
}

}  // namespace nolvane::relay
