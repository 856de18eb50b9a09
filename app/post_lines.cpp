#include "app/post_lines.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace nolvane::app {

namespace {

// Chains are short-lived; a handful covers every page still giving posts back.
constexpr std::size_t kRefusedChainsKept = 64;

}  // namespace

void PostLines::run_in_line(const std::string& room, std::function<void()> post, const Spawn& spawn) {
  {
    std::lock_guard lock(mutex_);
    auto& line = lines_[room];
    line.push_back(std::move(post));
    // The room's runner takes it after those before it.
    if (line.size() > 1) return;
  }
  if (!spawn([this, room] { run_line(room); })) run_line(room);
}

void PostLines::run_line(const std::string& room) {
  std::unique_lock lock(mutex_);
  const auto found = lines_.find(room);
  for (;;) {
    std::function<void()> post = std::move(found->second.front());
    lock.unlock();
    try {
      post();
    } catch (const std::exception& e) {
      // The line goes on: the posts behind this one are the person's too.
      spdlog::error("a post stopped on a broken rule: {}", e.what());
    }
    lock.lock();
    found->second.pop_front();
    if (found->second.empty()) {
      lines_.erase(found);
      return;
    }
  }
}

bool PostLines::chain_refused(std::string_view chain) const {
  std::lock_guard lock(mutex_);
  return std::find(refused_.begin(), refused_.end(), chain) != refused_.end();
}

void PostLines::refuse_chain(std::string_view chain) {
  std::lock_guard lock(mutex_);
  if (std::find(refused_.begin(), refused_.end(), chain) != refused_.end()) return;
  refused_.emplace_back(chain);
  if (refused_.size() > kRefusedChainsKept) refused_.pop_front();
}

}  // namespace nolvane::app
