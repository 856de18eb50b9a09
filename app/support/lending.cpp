#include "app/support/lending.h"

#include <chrono>
#include <thread>

#include "app/support/guards.h"

namespace nolvane::app {
namespace {

// Posts taken while the client was away wait for the loop to start their
// senders; it is woken for them as the client comes back.
void wake_for_taken_posts(CoreState& state) {
  if (!state.posts_taken_while_lent.empty() && state.wake_loop) state.wake_loop();
}

bool& flag_of(CoreState& state, LongJob job) {
  return job == LongJob::Backup ? state.backup_running : state.busy;
}

// Takes the client out under the held lock with the job's flag set.
expected<core::net::RelayClient, std::string> take_client(CoreLock& lock, LongJob job) {
  NV_TRY_VOID(commands::store_or_busy_error(*lock));
  // Opened while the client is still here, so that a search can read during
  // the job; without it the search answers with the job's text, as before.
  (void)commands::device_reader(*lock);
  flag_of(*lock, job) = true;
  core::net::RelayClient client = std::move(*lock->device);
  lock->device.reset();
  return client;
}

// Lets the lock go until `waiters` more takers counted their turn in `turns`
// since `since`, or `over` says the wait is; each counts it once it holds the
// lock, giving up included.
template <typename Over>
void wait_for_turns(CoreLock& lock, std::uint64_t CoreState::* turns, std::uint64_t since,
                    std::uint32_t waiters, Over over) {
  while ((*lock).*turns - since < waiters && !over(*lock)) {
    lock.unlock();
    // A waiter that polls may sleep a while before its turn: no spinning meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
}

}  // namespace

expected<LentDevice, std::string> LentDevice::lend(std::shared_ptr<SharedCore> core, CoreLock lock,
                                                   LongJob job) {
  NV_TRY(core::net::RelayClient client, take_client(lock, job));
  lock.unlock();
  return LentDevice(std::move(core), std::move(client), job);
}

namespace detail {

expected<core::net::RelayClient, std::string> take_client_for_work(CoreLock& lock) {
  NV_TRY(core::net::RelayClient client, take_client(lock, LongJob::Other));
  lock->relay_work_has_client = true;
  return client;
}

void give_client_back(CoreLock& lock, core::net::RelayClient client) {
  const bool dead = client.needs_reconnect();
  // A client put in meanwhile (a reopened store) wins; this one is dropped.
  if (!lock->device) {
    lock->device.emplace(std::move(client));
    if (dead) note_dead_connection(*lock);
  }
  lock->busy = false;
  lock->relay_work_has_client = false;
  wake_for_taken_posts(*lock);
}

void let_lent_waiters_in(CoreLock& lock) {
  // Lent out again meanwhile: those still waiting wait for that one, as the
  // next step would.
  wait_for_turns(lock, &CoreState::lent_turns, lock->lent_turns, lock->lent_waiters,
                 [](const CoreState& state) { return state.busy || state.backup_running; });
}

}  // namespace detail

BackgroundLending::BackgroundLending(CoreLock& lock) : lock_(lock) { (void)take(); }

BackgroundLending::~BackgroundLending() {
  if (!client_) return;
  if (!lock_.owns_lock()) lock_.lock();
  give_back();
}

bool BackgroundLending::take() {
  if (client_ || lock_->backup_running || lock_->busy || !lock_->device) return client_.has_value();
  auto taken = take_client(lock_, LongJob::Other);
  if (!taken) return false;
  client_.emplace(std::move(*taken));
  lock_->background_has_client = true;
  set_thread_lends_to_background(true);
  return true;
}

void BackgroundLending::give_back() {
  if (!client_) return;
  // Nobody but the page's reads took the lock meanwhile: the place is free.
  if (!lock_->device) lock_->device.emplace(std::move(*client_));
  client_.reset();
  lock_->busy = false;
  lock_->background_has_client = false;
  waiters_ = lock_->background_waiters;
  turns_ = lock_->background_turns;
  set_thread_lends_to_background(false);
  lock_.shared().client_back.notify_all();
  wake_for_taken_posts(*lock_);
}

void BackgroundLending::let_waiters_in() {
  if (lock_.shared().mutex.queued() > 1) {
    lock_.unlock();
    lock_.lock();
  }
  wait_for_turns(lock_, &CoreState::background_turns, turns_, waiters_,
                 [](const CoreState&) { return false; });
}

LentDevice::~LentDevice() {
  if (!core_) return;
  CoreLock lock = lock_app_state(*core_);
  // A client put in meanwhile (a reopened store) wins; this one is dropped.
  if (!lock->device && client_) lock->device.emplace(std::move(*client_));
  flag_of(*lock, job_) = false;
  wake_for_taken_posts(*lock);
}

}  // namespace nolvane::app
