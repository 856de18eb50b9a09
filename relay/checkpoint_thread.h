// Checkpoints of the relay's log on a thread and a connection of their own:
// copying the log into the database and syncing the database file take
// milliseconds, which the I/O thread would otherwise spend with every
// connection waiting. A failed checkpoint loses nothing; the log keeps what
// it holds until a later one copies it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nolvane::relay {

class CheckpointThread {
 public:
  CheckpointThread() = default;
  CheckpointThread(const CheckpointThread&) = delete;
  CheckpointThread& operator=(const CheckpointThread&) = delete;
  // Stops and joins the thread; a checkpoint running ends first.
  ~CheckpointThread();

  // The database whose log is checkpointed, the length its log file is cut
  // back to when the log begins again, and what runs on the thread each
  // time it goes idle. Set once, before the first request.
  void setup(std::string db_path, std::int64_t log_limit_bytes, std::function<void()> idle);
  // Asks for a checkpoint; asked while one runs, another follows it. The
  // thread starts with the first.
  void request();
  // Whether a checkpoint is asked for or running.
  bool busy() const { return busy_.load(); }
  // Of a log now `pages` long, the pages not yet copied into the database:
  // all of them when the log began again since the last checkpoint.
  std::int64_t uncopied(std::int64_t pages) const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string path_;
  std::int64_t log_limit_bytes_ = -1;
  std::function<void()> idle_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::atomic<bool> busy_{false};
  // What the last checkpoint found: the log's length and the pages copied.
  std::int64_t log_pages_ = 0;
  std::int64_t copied_ = 0;
  std::thread thread_;
};

}  // namespace nolvane::relay
