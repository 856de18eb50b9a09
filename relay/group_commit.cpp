#include "relay/group_commit.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace nolvane::relay {

void GroupCommit::attach(Relay& relay, Post post) {
  relay_ = &relay;
  if (post_) return;
  post_ = std::move(post);
  checkpoints_.setup(relay.db_path(), relay.log_limit_bytes(),
                     [this, post = post_] { post([this] { checkpoint_ended(); }); });
}

std::uint64_t GroupCommit::covering() {
  if (relay_ == nullptr) return 0;
  const std::int64_t changes = relay_->changes();
  if (changes == relay_->synced_changes()) return 0;
  if (in_flight_ && changes == flight_mark_) return flight_gen_;
  post_flush();
  return next_gen_;
}

void GroupCommit::post_flush() {
  if (flush_posted_ || !post_) return;
  flush_posted_ = true;
  post_([this] { flush(); });
}

void GroupCommit::when_synced(std::uint64_t gen, std::function<void(bool)> done) {
  waiters_.emplace_back(gen, std::move(done));
}

// Commits the batch and hands its sync to the sync thread; while one
// runs, the next waits for it.
void GroupCommit::flush() {
  flush_posted_ = false;
  if (in_flight_) {
    wanted_ = true;
    return;
  }
  const bool restart = relay_->log_pages() >= relay_->settings().log_restart_pages;
  if (restart && !ready_to_restart(std::exchange(restart_waited_, false))) {
    restart_waits_ = true;
    return;
  }
  restart_waits_ = false;
  const std::uint64_t gen = next_gen_++;
  std::optional<std::int64_t> mark;
  try {
    mark = relay_->commit_for_sync();
  } catch (const StorageFailure& e) {
    failed(gen, e);
    return;
  }
  if (!mark) {
    done(gen);
    return;
  }
  if (restart && relay_->copy_log()) {
    relay_->mark_synced(*mark);
    done(gen);
    return;
  }
  in_flight_ = true;
  flight_gen_ = gen;
  flight_mark_ = *mark;
  sync_thread_.start(relay_->log_path(), [this, gen, post = post_](std::optional<StorageFailure> f) {
    post([this, gen, f = std::move(f)] {
      in_flight_ = false;
      if (f) {
        failed(gen, *f);
      } else {
        relay_->mark_synced(flight_mark_);
        done(gen);
        ask_checkpoint();
      }
      if (wanted_) {
        wanted_ = false;
        flush();
      }
    });
  });
}

// As SQLite would after a commit, once enough of the log waits to be
// copied; and eagerly once the log is past its length, so that little is
// left for restart_log().
void GroupCommit::ask_checkpoint() {
  if (checkpoints_.busy()) return;
  const RelaySettings& s = relay_->settings();
  const std::int64_t pages = relay_->log_pages();
  const std::int64_t waiting = checkpoints_.uncopied(pages);
  if (waiting >= s.checkpoint_pages || (pages >= s.log_restart_pages && waiting > s.checkpoint_pages / 8)) {
    checkpoints_.request();
  }
}

// SQLite begins the log again at the first write after a checkpoint that
// copied all of it, which the checkpoint thread cannot give while this
// thread's batches keep coming. So once the log is past its length, the
// next batch waits uncommitted while the checkpoint thread runs; with it
// idle and little left to copy, this thread commits the batch and copies
// the rest itself, and that copy's sync of the log covers the batch. The log
// thus ends within a batch or two of its length however many requests are
// in flight. After one wait the copy goes ahead whatever is left, so that
// a checkpoint that keeps failing cannot hold the batches back.
bool GroupCommit::ready_to_restart(bool waited) {
  if (checkpoints_.busy()) return false;
  if (waited || checkpoints_.uncopied(relay_->log_pages()) <= relay_->settings().checkpoint_pages / 8) {
    return true;
  }
  checkpoints_.request();
  return false;
}

// On the I/O thread, after each checkpoint of the checkpoint thread.
void GroupCommit::checkpoint_ended() {
  if (!restart_waits_) return;
  restart_waits_ = false;
  restart_waited_ = true;
  flush();
}

void GroupCommit::settle() {
  try {
    relay_->commit_batch();
  } catch (const StorageFailure& e) {
    // What waits on the running sync was committed before; the rest fails.
    failed(next_gen_++, e);
    return;
  }
  post_flush();
}

void GroupCommit::done(std::uint64_t gen) {
  durable = gen;
  release(gen, true);
}

void GroupCommit::failed(std::uint64_t gen, const StorageFailure& e) {
  spdlog::error("closing the connections with answers waiting with {}: syncing their answers: {}",
                kStorageFailedCode, e.what());
  fail_frames(gen, e.out_of_space());
  if (!in_flight_) durable = std::max(durable, gen);
  release(gen, false);
}

// Syncs end in order: a done one covers every earlier waiter too.
void GroupCommit::release(std::uint64_t gen, bool ok) {
  std::vector<std::function<void(bool)>> ended;
  std::erase_if(waiters_, [&](auto& w) {
    if (ok ? w.first > gen : w.first != gen) return false;
    ended.push_back(std::move(w.second));
    return true;
  });
  for (auto& w : ended) w(ok);
  std::vector<std::weak_ptr<FrameQueue>> woken = std::move(waiting_);
  waiting_.clear();
  for (auto& weak : woken) {
    if (auto s = weak.lock()) s->wake();
  }
}

}  // namespace nolvane::relay
