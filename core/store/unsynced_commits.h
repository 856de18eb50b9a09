// Commits that need not wait for the disk.
#pragma once

#include <cstdint>

#include "core/store/db.h"

namespace nolvane::core::store {

// While it lives, commits on the connection go to the write-ahead log
// without waiting for the disk (synchronous = NORMAL; a checkpoint still
// syncs them into the database file), for writes whose loss in a power cut
// only means work done again. Made and dropped outside any transaction, the
// only place SQLite lets the level change; when it cannot be changed,
// commits stay synced.
class UnsyncedCommits {
 public:
  explicit UnsyncedCommits(Connection& conn);
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;
  ~UnsyncedCommits();

 private:
  Connection& conn_;
  std::int64_t before_ = -1;  // the level to put back, -1 when unchanged
};

}  // namespace nolvane::core::store
