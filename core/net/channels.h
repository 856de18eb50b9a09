// The two queues between a relay client and its connection's tasks. Both are
// unbounded: a sender never waits. The incoming channel has several senders
// (the reader and the writer) and one receiver (the client); the outgoing
// channel has one sender (the client) and one receiver (the writer). Safe to
// use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"

namespace nolvane::core::net {

namespace incoming {
// One text frame from the relay that read as JSON (any JSON value).
struct Message {
  json::Value value;
  bool operator==(const Message&) const = default;
};
// The relay closed the connection (close frame), or the stream ended without one.
struct Closed {
  std::optional<std::uint16_t> code;
  std::string reason;
  bool operator==(const Closed&) const = default;
};
// The connection failed; the text says how.
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
// The reader has stopped; always the last item the reader sends.
struct End {
  bool operator==(const End&) const = default;
};
}  // namespace incoming

using Incoming = std::variant<incoming::Message, incoming::Closed, incoming::Failed, incoming::End>;

class IncomingChannel {
 public:
  explicit IncomingChannel(int senders) : senders_(senders) {}

  // False (and the item dropped) once the receiver is gone.
  bool send(Incoming item);
  // A sender is done; the channel closes when the last one is.
  void release_sender();
  // The receiver is gone; later sends are refused.
  void release_receiver();

  struct NoItem {};    // closed and empty
  struct TimedOut {};  // the limit passed first; a later item stays for the next receive
  using Received = std::variant<Incoming, NoItem, TimedOut>;
  Received receive_for(std::chrono::steady_clock::duration limit);
  // Without waiting: an item, or nothing when the channel is empty or closed.
  std::optional<Incoming> try_receive();

  // Shown every item as it is queued, on the sending thread under the
  // channel's lock, so it must not block; after a change the old one is
  // never called again. None stops the watching.
  void set_watcher(std::function<void(const Incoming&)> watcher);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Incoming> items_;
  std::function<void(const Incoming&)> watcher_;
  int senders_;
  bool receiver_alive_ = true;
};

class OutgoingChannel {
 public:
  // False (and the text dropped) when the writer has ended or the client closed the channel.
  bool send(std::string text);
  // The client drops its sending end: the writer ends once the queue is empty.
  void close();

  // Writer side.
  std::optional<std::string> pop();
  bool closed();
  void writer_ended();
  // Called after every send and close, on the sending thread, to wake the writer.
  void set_waker(std::function<void()> waker);

 private:
  std::mutex mutex_;
  std::deque<std::string> texts_;
  bool closed_ = false;
  bool writer_gone_ = false;
  std::function<void()> waker_;
};

}  // namespace nolvane::core::net
