// Lending this device's relay client to a long job (a backup run, the
// answering work) so that the state lock is free while it works.
//
// lend() runs under the held lock: it opens the store's reader when none is
// open (device_reader), sets the job's flag, takes `device` out and releases
// the lock. Meanwhile the command guards answer with the job's text; the
// search reads through the reader. Dropping the LentDevice (also while an exception unwinds)
// takes the lock, puts the client back and clears the flag, so a job that
// fails can never leave backup_running or busy set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/state.h"
#include "base/expected.h"
#include "core/net/client.h"

namespace nolvane::app {

enum class LongJob {
  Backup,  // sets backup_running
  Other,   // sets busy
};

class LentDevice {
 public:
  // Fails with the command guards' text when the client is not free.
  [[nodiscard]] static expected<LentDevice, std::string> lend(std::shared_ptr<SharedCore> core, CoreLock lock,
                                                              LongJob job);

  LentDevice(LentDevice&& other) noexcept = default;
  LentDevice& operator=(LentDevice&&) = delete;
  LentDevice(const LentDevice&) = delete;
  ~LentDevice();

  core::net::RelayClient& client() { return *client_; }

 private:
  LentDevice(std::shared_ptr<SharedCore> core, core::net::RelayClient client, LongJob job)
      : core_(std::move(core)), client_(std::move(client)), job_(job) {}

  std::shared_ptr<SharedCore> core_;  // empty once moved from
  std::optional<core::net::RelayClient> client_;
  LongJob job_;
};

// This device's client lent to background relay work (the loop's pass and
// exchange, the provider statements, the automatic answers' asks), so that
// a relay that stops answering holds no lock: taken under the held lock
// (busy and background_has_client set), given back under it. Every other
// taker of the lock but the page's reads waits for it meanwhile (CoreLock),
// so long work gives it back between its requests (the pass's give-ways).
class BackgroundLending {
 public:
  // Under the held lock, with the client free (store_or_busy_error); the
  // lock stays held.
  explicit BackgroundLending(CoreLock& lock);
  BackgroundLending(const BackgroundLending&) = delete;
  BackgroundLending& operator=(const BackgroundLending&) = delete;
  // Gives the client back when it is still lent; the lock is held after.
  ~BackgroundLending();

  // Under the held lock.
  void give_back();
  // After give_back, under the held lock: those who waited for the client
  // when it came back, and those queued for the lock, have their turn before
  // it can be taken again.
  void let_waiters_in();
  // Takes the client again under the held lock; false when it is not free.
  [[nodiscard]] bool take();
  bool lent() const { return client_.has_value(); }
  core::net::RelayClient& client() { return *client_; }

 private:
  CoreLock& lock_;
  std::optional<core::net::RelayClient> client_;
  std::uint32_t waiters_ = 0;  // at the last give-back
  std::uint64_t turns_ = 0;
};

// Runs `work` over this device's client lent as BackgroundLending lends it:
// the lock is let go meanwhile and held again after, also when `work`
// throws. Inside the work only the lent client is used. None when the
// client is not free.
template <typename F>
auto over_background_lending(CoreLock& lock, F&& work)
    -> std::optional<std::invoke_result_t<F, core::net::RelayClient&>> {
  BackgroundLending lent(lock);
  if (!lent.lent()) return std::nullopt;
  lock.unlock();
  auto out = work(lent.client());
  const bool dead = lent.client().needs_reconnect();
  lock.lock();
  lent.give_back();
  if (dead) note_dead_connection(*lock);
  lent.let_waiters_in();
  return out;
}

namespace detail {

// Takes the client out for over_lent_client, under the held lock (busy set).
[[nodiscard]] expected<core::net::RelayClient, std::string> take_client_for_work(CoreLock& lock);
// Puts it back under the held lock, as ~LentDevice does, and notes a
// connection the work left dead.
void give_client_back(CoreLock& lock, core::net::RelayClient client);
// After give_client_back, for work that takes the client again next: those
// that waited for it when it came back have their turn first.
void let_lent_waiters_in(CoreLock& lock);

}  // namespace detail

// Runs `work` over this device's client lent out of CoreState (as
// LongJob::Other) with `lock` let go meanwhile, and holds the lock again when
// it returns, also when `work` throws: the relay can take its whole answer
// limit, and the page's reads go on through the reader. What the command
// looked at before may have changed by then. Fails with the guards' text when
// the client is not free.
template <typename F>
auto over_lent_client(CoreLock& lock, F&& work)
    -> expected<std::invoke_result_t<F, core::net::RelayClient&>, std::string> {
  auto taken = detail::take_client_for_work(lock);
  if (!taken) return unexpected(std::move(taken.error()));
  struct GiveBack {
    CoreLock& lock;
    core::net::RelayClient& client;
    ~GiveBack() {
      lock.lock();
      detail::give_client_back(lock, std::move(client));
    }
  } give_back{lock, *taken};
  lock.unlock();
  return work(*taken);
}

}  // namespace nolvane::app
