// The live WebSocket connections past their hello, by identity and by
// connection tag, and the frames queued for them. On the I/O thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/frame_queue.h"

namespace nolvane::relay {

class LiveConnections {
 public:
  void add(const std::shared_ptr<FrameQueue>& s);
  void remove(const std::shared_ptr<FrameQueue>& s);

  // As Hub's: frames for the connections of `identity` but `except`.
  void send(const std::string& identity, const std::string& key, const std::string& text, const void* except);
  void send_to(const void* connection, const std::string& text);
  void close_identity(const std::string& identity, const std::string& reason);
  bool is_live(const std::string& identity) const { return live_.contains(identity); }
  // Closes every connection with 1001 (shutting down).
  void close_all();
  // Sync `gen` failed: every queue drops, replaces or closes on its frames.
  void fail_all(std::uint64_t gen, bool out_of_space);

 private:
  std::unordered_map<std::string, std::vector<std::shared_ptr<FrameQueue>>> live_;
  std::unordered_map<const void*, std::shared_ptr<FrameQueue>> by_tag_;
};

}  // namespace nolvane::relay
