// Helpers for the app's tests: a capture of reported errors and stores in
// temporary profile folders.
#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/report_hook.h"
#include "app/testing/scoped_env.h"

namespace nolvane::app::testing {

// Collects what is reported while it lives.
class ReportedErrors {
 public:
  ReportedErrors() {
    hook::set_report_error([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      texts_.emplace_back(text);
    });
  }
  ~ReportedErrors() { hook::set_report_error({}); }
  ReportedErrors(const ReportedErrors&) = delete;
  ReportedErrors& operator=(const ReportedErrors&) = delete;

  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace nolvane::app::testing
