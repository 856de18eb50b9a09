// The thread that syncs the relay's log, so that the I/O thread goes on
// serving while the disk works: one sync at a time, its end reported from
// the sync thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "relay/storage.h"

namespace nolvane::relay {

class SyncThread {
 public:
  using Done = std::function<void(std::optional<StorageFailure>)>;
  SyncThread() = default;
  SyncThread(const SyncThread&) = delete;
  SyncThread& operator=(const SyncThread&) = delete;
  // Stops and joins the thread; a sync running ends first.
  ~SyncThread();
  // Syncs `path`; `done` runs on the sync thread when the sync has ended.
  // The thread starts with the first sync.
  void start(std::string path, Done done);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string path_;
  Done done_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nolvane::relay
