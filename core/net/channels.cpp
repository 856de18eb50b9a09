/*
 * Moves items between the client and its connection's tasks through two queues, each guarded by
 * its own mutex. The incoming side blocks its receiver on a condition variable, while the outgoing
 * side calls a waker and leaves waiting to the writer. Either side's departure sets a flag that
 * makes later sends return false.
 */
#include "core/net/channels.h"

namespace nolvane::core::net {

bool IncomingChannel::send(Incoming item) {
  {
    std::lock_guard lock(mutex_);
    if (!receiver_alive_) return false;
    // Shown before the push, which moves the item away.
    if (watcher_) watcher_(item);
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
  return true;
}

void IncomingChannel::set_watcher(std::function<void(const Incoming&)> watcher) {
  std::lock_guard lock(mutex_);
  watcher_ = std::move(watcher);
}

void IncomingChannel::release_sender() {
  {
    std::lock_guard lock(mutex_);
    if (senders_ > 0) --senders_;
  }
  ready_.notify_all();
}

void IncomingChannel::release_receiver() {
  std::lock_guard lock(mutex_);
  receiver_alive_ = false;
  items_.clear();
}

IncomingChannel::Received IncomingChannel::receive_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  // Also wakes when the last sender is gone. Items still queued are handed out first; NoItem
  // follows once the queue is empty.
  const bool woken = ready_.wait_for(lock, limit, [&] { return !items_.empty() || senders_ == 0; });
  if (!items_.empty()) {
    Incoming item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  if (woken) return NoItem{};
  return TimedOut{};
}

std::optional<Incoming> IncomingChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  Incoming item = std::move(items_.front());
  items_.pop_front();
  return item;
}

bool OutgoingChannel::send(std::string text) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || writer_gone_) return false;
    texts_.push_back(std::move(text));
    // Copied so that it runs after the lock is released; a waker that calls pop or closed would
    // otherwise deadlock.
    waker = waker_;
  }
  if (waker) waker();
  return true;
}

void OutgoingChannel::close() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waker = waker_;
  }
  if (waker) waker();
}

std::optional<std::string> OutgoingChannel::pop() {
  std::lock_guard lock(mutex_);
  if (texts_.empty()) return std::nullopt;
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

bool OutgoingChannel::closed() {
  std::lock_guard lock(mutex_);
  // Stays false while texts are left, so what was sent before close can still be popped.
  return closed_ && texts_.empty();
}

void OutgoingChannel::writer_ended() {
  std::lock_guard lock(mutex_);
  writer_gone_ = true;
  texts_.clear();
  waker_ = nullptr;
}

void OutgoingChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

}  // namespace nolvane::core::net
