// Group commit for the relay's live connections: the requests handled while
// a sync runs share the next commit and the next sync. Answers and notices
// wait in their queues (Gate) for the sync that covers what they confirm and
// show; HTTP answers wait through when_synced(). On the I/O thread only,
// apart from the sync itself, which runs on a thread of its own, and the
// checkpoints that keep the log short, on another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "relay/checkpoint_thread.h"
#include "relay/frame_queue.h"
#include "relay/relay.h"
#include "relay/sync_thread.h"

namespace nolvane::relay {

class GroupCommit : public Gate {
 public:
  // Runs a task on the I/O thread after the handlers already due.
  using Post = std::function<void(std::function<void()>)>;

  // The relay and the way back to its I/O thread; the first given stays.
  void attach(Relay& relay, Post post);

  std::uint64_t covering() override;
  void blocked(const std::shared_ptr<FrameQueue>& s) override { waiting_.push_back(s); }

  // Asks for a sync of the writes so far; it runs after the handlers
  // already due, so that requests of many connections share one commit.
  void post_flush();

  // Settles the batch now, after a step that found the disk full: the full
  // disk may have taken the batch with it, and writes made meanwhile would
  // commit on their own, outside it. Its sync follows as usual.
  void settle();

  // Runs `done` with whether sync `gen` (a number covering() gave) held,
  // once it has ended.
  void when_synced(std::uint64_t gen, std::function<void(bool)> done);

 protected:
  // Sync `gen` failed: the frames of every connection that wait for it go
  // as each says.
  virtual void fail_frames(std::uint64_t gen, bool out_of_space) = 0;

 private:
  void flush();
  void done(std::uint64_t gen);
  void failed(std::uint64_t gen, const StorageFailure& e);
  void release(std::uint64_t gen, bool ok);
  void ask_checkpoint();
  bool ready_to_restart(bool waited);
  void checkpoint_ended();

  Relay* relay_ = nullptr;
  Post post_;
  std::uint64_t next_gen_ = 1;
  bool in_flight_ = false;
  std::uint64_t flight_gen_ = 0;
  std::int64_t flight_mark_ = 0;
  bool wanted_ = false;
  bool flush_posted_ = false;
  // The batch waits for the checkpoint thread, so that the log can begin again.
  bool restart_waits_ = false;
  bool restart_waited_ = false;
  std::vector<std::weak_ptr<FrameQueue>> waiting_;
  std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> waiters_;
  // Declared last: stopped and joined before the rest goes.
  CheckpointThread checkpoints_;
  SyncThread sync_thread_;
};

}  // namespace nolvane::relay
