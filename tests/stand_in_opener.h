// The desktop's opener for the live sign-in tests: every page it is asked to
// open is completed by the stand-in browser with the e-mail address set last.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/login/fixtures/browser_stand_in.h"
#include "platform/opener.h"

namespace nolvane::e2e {

class StandInOpener final : public platform::Opener {
 public:
  expected<void, std::string> open_uri(std::string_view uri) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(uri);
    browsers_.push_back(std::make_unique<core::login::stand_in::BrowserStandIn>(email_));
    return browsers_.back()->open(std::string(uri));
  }
  void set_email(std::string email) {
    std::lock_guard lock(mutex_);
    email_ = std::move(email);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::string email_;
  std::vector<std::string> opened_;
  std::vector<std::unique_ptr<core::login::stand_in::BrowserStandIn>> browsers_;
};

}  // namespace nolvane::e2e
