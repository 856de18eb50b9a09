#include "relay/frame_queue.h"

#include <algorithm>
#include <utility>

namespace nolvane::relay {

namespace {
// WebSocket's close code for a peer that broke the relay's rules.
constexpr std::uint16_t kPolicyError = 1008;
}  // namespace

bool FrameQueue::push(std::string text, std::string key, OnFail on_fail, std::string instead) {
  if (close || ended) return false;
  const std::uint64_t gen = gate != nullptr ? gate->covering() : 0;
  Frame* replaced = nullptr;
  if (!key.empty()) {
    if (auto it = waiting_keys.find(key); it != waiting_keys.end()) replaced = &queue[it->second - popped];
  }
  const bool beside = replaced != nullptr && gen > replaced->gen && !durable(gen);
  // In place, the newest news takes the older (and any kept beside).
  const std::size_t dropped =
      replaced == nullptr ? 0
                          : (beside ? replaced->next.size() : replaced->text.size() + replaced->next.size());
  if (queued_bytes - dropped + text.size() > max_queued_bytes) {
    queue.clear();
    waiting_keys.clear();
    popped = pushed;
    queued_bytes = 0;
    close = CloseReason{kPolicyError, "too many frames unread"};
    wake();
    return false;
  }
  queued_bytes = queued_bytes - dropped + text.size();
  if (replaced != nullptr) {
    // Already waiting, so the writer is already due to write it.
    if (beside) {
      replaced->next = std::move(text);
      replaced->next_gen = gen;
    } else {
      replaced->text = std::move(text);
      replaced->gen = std::max(replaced->gen, gen);
      replaced->next.clear();
      replaced->next_gen = 0;
    }
    return true;
  }
  if (!key.empty()) waiting_keys[key] = pushed;
  queue.push_back(Frame{std::move(text), std::move(key), gen, on_fail, std::move(instead), {}, 0});
  ++pushed;
  // Behind a frame that waits for its sync the writer has nothing new to do.
  if (queue.size() == 1 || front_ready()) wake();
  return true;
}

bool FrameQueue::front_ready() {
  if (queue.empty()) return false;
  Frame& front = queue.front();
  if (front.next_gen != 0 && durable(front.next_gen)) {
    queued_bytes -= front.text.size();
    front.text = std::move(front.next);
    front.gen = front.next_gen;
    front.next.clear();
    front.next_gen = 0;
  }
  return durable(front.gen);
}

std::optional<std::string> FrameQueue::pop() {
  if (queue.empty()) return std::nullopt;
  Frame frame = std::move(queue.front());
  queue.pop_front();
  if (!frame.key.empty()) waiting_keys.erase(frame.key);
  ++popped;
  queued_bytes -= frame.text.size();
  if (frame.next_gen != 0) {
    // The newer news still waits for its sync: it follows as a frame of its own.
    waiting_keys[frame.key] = pushed++;
    queue.push_back(Frame{
        std::move(frame.next), frame.key, frame.next_gen, frame.on_fail, std::move(frame.instead), {}, 0});
  }
  return std::move(frame.text);
}

void FrameQueue::fail(std::uint64_t gen, bool out_of_space) {
  bool closing = false;
  boost::container::deque<Frame> kept;
  for (auto& f : queue) {
    if (f.next_gen == gen) {
      f.next.clear();
      f.next_gen = 0;
    }
    if (f.gen != gen) {
      kept.push_back(std::move(f));
      continue;
    }
    if (f.next_gen != 0) {
      // What the frame told is gone; its newer news may yet hold.
      f.text = std::move(f.next);
      f.gen = f.next_gen;
      f.next.clear();
      f.next_gen = 0;
      kept.push_back(std::move(f));
    } else if (f.on_fail == OnFail::keep || (f.on_fail == OnFail::replace && out_of_space)) {
      if (f.on_fail == OnFail::replace) f.text = std::move(f.instead);
      f.gen = 0;
      kept.push_back(std::move(f));
    } else if (f.on_fail != OnFail::drop) {
      closing = true;
    }
  }
  queue = std::move(kept);
  waiting_keys.clear();
  queued_bytes = 0;
  popped = 0;
  pushed = queue.size();
  for (std::size_t i = 0; i < queue.size(); ++i) {
    queued_bytes += queue[i].text.size() + queue[i].next.size();
    if (!queue[i].key.empty()) waiting_keys[queue[i].key] = i;
  }
  if (closing && !close) close = CloseReason{kStorageFailedCode, std::string(kStorageFailed)};
  wake();
}

}  // namespace nolvane::relay
