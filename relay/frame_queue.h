// The frames waiting to leave on one live WebSocket connection: answers,
// notices and pongs in their order, each held until the sync that covers
// what it tells is done. Used on the relay's one I/O thread only.
#pragma once

#include <boost/container/deque.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace nolvane::relay {

// What a frame does when the batch it waits for fails to reach the disk:
// a notice is dropped (what it tells of is gone), an answer closes its
// connection with 1011 or is replaced by its refusal for want of space,
// and a refusal that waits only for its order is kept.
enum class OnFail { drop, close, replace, keep };

// The close frame a connection is due to send once its queue is written.
struct CloseReason {
  std::uint16_t code = 0;
  std::string reason;
};

// The close a connection gets when the database fails under it; others go on.
inline constexpr std::uint16_t kStorageFailedCode = 1011;
inline constexpr std::string_view kStorageFailed = "the relay's storage failed";

class FrameQueue;

// The sync the frames of live connections wait for. Syncs are numbered as
// they start; a frame pushed while writes wait for the disk carries the
// number of the sync that will cover them and leaves only after it.
struct Gate {
  virtual ~Gate() = default;
  // The sync that covers every write so far, 0 when all are on disk; asks
  // for it to run.
  virtual std::uint64_t covering() = 0;
  // A connection whose next frame waits; woken once a sync ends.
  virtual void blocked(const std::shared_ptr<FrameQueue>& s) = 0;
  std::uint64_t durable = 0;
};

// The queue of one connection; the connection's writer takes frames off it
// and wake() tells it there is something to do.
class FrameQueue {
 public:
  virtual ~FrameQueue() = default;
  // The writer (and a catch-up waiting for room) should look again.
  virtual void wake() = 0;

  // A frame waiting to be written; a later frame of the same non-empty key
  // replaces it (Hub::send_replacing). It leaves once sync `gen` is done.
  // A replacement that waits for a later sync than the frame's is kept
  // beside it as `next`, so that the frame is not held back by ever newer
  // news: it leaves as soon as what it tells is on disk, and `next`
  // takes its place if that is on disk by then, else follows it.
  struct Frame {
    std::string text;
    std::string key;
    std::uint64_t gen = 0;
    OnFail on_fail = OnFail::close;
    std::string instead;
    std::string next;
    std::uint64_t next_gen = 0;
  };
  // Boost's deque takes no memory while empty, as most queues are.
  boost::container::deque<Frame> queue;
  // The waiting frame of each key, by its number: frames are numbered as
  // pushed, and the front of the queue is number `popped`.
  std::unordered_map<std::string, std::uint64_t> waiting_keys;
  std::uint64_t pushed = 0;
  std::uint64_t popped = 0;
  // A peer that stops reading while answers pile up is dropped once they
  // hold this many bytes, rather than letting its queue grow without end.
  std::size_t queued_bytes = 0;
  std::size_t max_queued_bytes = 0;
  std::optional<CloseReason> close;
  bool ended = false;
  std::string identity;
  std::chrono::steady_clock::time_point last_received = std::chrono::steady_clock::now();
  // Nothing for the sockets of pairings, whose frames show no stored writes.
  Gate* gate = nullptr;

  bool durable(std::uint64_t gen) const { return gen == 0 || gate == nullptr || gen <= gate->durable; }

  // Queues a frame, or replaces the waiting one of its key; past the byte
  // cap drops the queue and closes instead. The frame waits for the sync of
  // every write made before it: what it tells may show any of them.
  bool push(std::string text, std::string key = {}, OnFail on_fail = OnFail::close, std::string instead = {});

  // Whether the front frame may be written now.
  bool front_ready();

  std::optional<std::string> pop();

  // Sync `gen` failed: its frames are dropped, replaced or close the
  // connection, as each says. Later frames stay in their order.
  void fail(std::uint64_t gen, bool out_of_space);
};

}  // namespace nolvane::relay
