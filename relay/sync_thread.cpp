#include "relay/sync_thread.h"

#include <utility>

#include "relay/relay.h"

namespace nolvane::relay {

SyncThread::~SyncThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SyncThread::start(std::string path, Done done) {
  {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    done_ = std::move(done);
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_one();
}

void SyncThread::run() {
  for (;;) {
    std::string path;
    Done done;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || done_; });
      if (stopping_) return;
      path = std::move(path_);
      done = std::move(done_);
      done_ = nullptr;
    }
    std::optional<StorageFailure> failure;
    try {
      Relay::sync_log(path);
    } catch (const StorageFailure& e) {
      failure = e;
    }
    done(std::move(failure));
  }
}

}  // namespace nolvane::relay
