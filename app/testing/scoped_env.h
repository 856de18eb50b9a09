// An environment variable set for a test's length and put back after.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace nolvane::app::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::filesystem::path& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace nolvane::app::testing
