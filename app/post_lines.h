// The posts of one room are taken one after another, in the order they came:
// the page hands each over at its Enter without waiting for the one before,
// and the commands run on a pool of threads.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace nolvane::app {

class PostLines {
 public:
  // Starts a task elsewhere; false when it was not taken.
  using Spawn = std::function<bool(std::function<void()>)>;

  // Runs `post` once every post of `room` handed over before it has run. The
  // room's first post starts, through `spawn`, the one runner that takes the
  // room's posts in turn until none is left; when `spawn` does not take it
  // (the pools stop), the runner runs here, on the caller's thread, which a
  // stop of the pools does not wait for.
  void run_in_line(const std::string& room, std::function<void()> post, const Spawn& spawn);

  // A chain is the page's name for posts made each while the one before was
  // still on its way. Once one of them is not taken, the page gives every one
  // behind it back to the composer, so the host must take none of them.
  bool chain_refused(std::string_view chain) const;
  void refuse_chain(std::string_view chain);

 private:
  void run_line(const std::string& room);

  mutable std::mutex mutex_;
  // The room's posts not yet run; the front one runs while it stays here.
  std::map<std::string, std::deque<std::function<void()>>, std::less<>> lines_;
  // The newest refused chains: a chain ends with the page's next empty queue.
  std::deque<std::string> refused_;
};

}  // namespace nolvane::app
