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

#include <memory>
#include <optional>
#include <string>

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

}  // namespace nolvane::app
