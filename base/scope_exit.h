// Runs a function when a scope ends, however it ends (a return or a throw):
// for marks in shared state that must not stay set after a fault.
#pragma once

#include <utility>

namespace nolvane {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F done) : done_(std::move(done)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { done_(); }

 private:
  F done_;
};

}  // namespace nolvane
