#include "app/support/lending.h"

#include "app/support/guards.h"

namespace nolvane::app {
namespace {

bool& flag_of(CoreState& state, LongJob job) {
  return job == LongJob::Backup ? state.backup_running : state.busy;
}

}  // namespace

expected<LentDevice, std::string> LentDevice::lend(std::shared_ptr<SharedCore> core, CoreLock lock,
                                                   LongJob job) {
  NV_TRY_VOID(commands::store_or_busy_error(*lock));
  // Opened while the client is still here, so that a search can read during
  // the job; without it the search answers with the job's text, as before.
  (void)commands::device_reader(*lock);
  flag_of(*lock, job) = true;
  core::net::RelayClient client = std::move(*lock->device);
  lock->device.reset();
  lock.unlock();
  return LentDevice(std::move(core), std::move(client), job);
}

LentDevice::~LentDevice() {
  if (!core_) return;
  CoreLock lock = lock_app_state(*core_);
  // A client put in meanwhile (a reopened store) wins; this one is dropped.
  if (!lock->device && client_) lock->device.emplace(std::move(*client_));
  flag_of(*lock, job_) = false;
}

}  // namespace nolvane::app
