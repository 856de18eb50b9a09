#include "relay/connection.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/container/deque.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "proto/texts.h"
#include "relay/directory.h"
#include "relay/files.h"
#include "relay/http_routes.h"
#include "relay/ids.h"
#include "relay/pairing.h"
#include "relay/requests.h"

namespace nolvane::relay {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using std::chrono::milliseconds;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kNonceBytes = 32;
// The close of a connection that sent nothing for the idle window; the text
// is the one clients show, whatever window a test relay sets.
constexpr std::uint16_t kIdleCode = 4408;
constexpr std::string_view kIdleReason = "nothing was received for 90 s";
// The close a connection gets when the database fails under it; others go on.
constexpr std::uint16_t kStorageFailedCode = 1011;
constexpr std::string_view kStorageFailed = "the relay's storage failed";
constexpr std::string_view kCouldNotComplete = "the relay could not complete the request";
// Gathered frames a connection keeps room for between writes.
constexpr std::size_t kKeptWriteBytes = 4 * 1024;
// Read room a WebSocket keeps between frames.
constexpr std::size_t kKeptReadBytes = 16 * 1024;

// Ends a task of a connection that threw: the failure is logged, the
// connection goes, the relay stays.
void log_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    spdlog::error("a connection ended on a failure: {}", e.what());
  }
}

websocket::close_reason close_with(std::uint16_t code, std::string_view reason) {
  websocket::close_reason r;
  r.code = code;
  r.reason = std::string(reason);
  return r;
}

// What a frame does when the batch it waits for fails to reach the disk:
// a notice is dropped (what it tells of is gone), an answer closes its
// connection with 1011 or is replaced by its refusal for want of space,
// and a refusal that waits only for its order is kept.
enum class OnFail { drop, close, replace, keep };

struct LiveBase;

// The sync the frames of live connections wait for. Syncs are numbered as
// they start; a frame pushed while writes wait for the disk carries the
// number of the sync that will cover them and leaves only after it.
struct Gate {
  virtual ~Gate() = default;
  // The sync that covers every write so far, 0 when all are on disk; asks
  // for it to run.
  virtual std::uint64_t covering() = 0;
  // A connection whose next frame waits; woken once a sync ends.
  virtual void blocked(const std::shared_ptr<LiveBase>& s) = 0;
  std::uint64_t durable = 0;
};

// One WebSocket connection past its upgrade. Writes after the hello go
// through the queue so that only the writer task writes.
struct LiveBase {
  explicit LiveBase(const net::any_io_executor& executor) : signal(executor), drained(executor) {}
  virtual ~LiveBase() = default;

  net::steady_timer signal;
  // Woken as the queue empties, for the catch-up that waits to add more.
  net::steady_timer drained;
  // A frame waiting to be written; a later frame of the same non-empty key
  // replaces it (Hub::send_replacing). It leaves once sync `gen` is done.
  // A replacement that waits for a later sync than the frame's is kept
  // beside it as `next`, so that the frame is not held back by ever newer
  // news: it leaves as soon as what it tells is on disk, and `next`
  // takes its place if that is on disk by then, else follows it.
  struct Frame {
    std::string text;
    std::string key;
    std::uint64_t gen = 0;
    OnFail on_fail = OnFail::close;
    std::string instead;
    std::string next;
    std::uint64_t next_gen = 0;
  };
  // Boost's deque takes no memory while empty, as most queues are.
  boost::container::deque<Frame> queue;
  // The waiting frame of each key, by its number: frames are numbered as
  // pushed, and the front of the queue is number `popped`.
  std::unordered_map<std::string, std::uint64_t> waiting_keys;
  std::uint64_t pushed = 0;
  std::uint64_t popped = 0;
  // A peer that stops reading while answers pile up is dropped once they
  // hold this many bytes, rather than letting its queue grow without end.
  std::size_t queued_bytes = 0;
  std::size_t max_queued_bytes = 0;
  std::optional<websocket::close_reason> close;
  bool ended = false;
  std::string identity;
  std::chrono::steady_clock::time_point last_received = std::chrono::steady_clock::now();
  // Nothing for the sockets of pairings, whose frames show no stored writes.
  Gate* gate = nullptr;

  void wake() {
    signal.cancel();
    drained.cancel();
  }

  bool durable(std::uint64_t gen) const { return gen == 0 || gate == nullptr || gen <= gate->durable; }

  // Queues a frame, or replaces the waiting one of its key; past the byte
  // cap drops the queue and closes instead. The frame waits for the sync of
  // every write made before it: what it tells may show any of them.
  bool push(std::string text, std::string key = {}, OnFail on_fail = OnFail::close,
            std::string instead = {}) {
    if (close || ended) return false;
    const std::uint64_t gen = gate != nullptr ? gate->covering() : 0;
    Frame* replaced = nullptr;
    if (!key.empty()) {
      if (auto it = waiting_keys.find(key); it != waiting_keys.end()) replaced = &queue[it->second - popped];
    }
    const bool beside = replaced != nullptr && gen > replaced->gen && !durable(gen);
    // In place, the newest news takes the older (and any kept beside).
    const std::size_t dropped =
        replaced == nullptr
            ? 0
            : (beside ? replaced->next.size() : replaced->text.size() + replaced->next.size());
    if (queued_bytes - dropped + text.size() > max_queued_bytes) {
      queue.clear();
      waiting_keys.clear();
      popped = pushed;
      queued_bytes = 0;
      close = close_with(websocket::close_code::policy_error, "too many frames unread");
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

  // Whether the front frame may be written now.
  bool front_ready() {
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

  std::optional<std::string> pop() {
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

  // Sync `gen` failed: its frames are dropped, replaced or close the
  // connection, as each says. Later frames stay in their order.
  void fail(std::uint64_t gen, bool out_of_space) {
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
    if (closing && !close) close = close_with(kStorageFailedCode, kStorageFailed);
    wake();
  }
};

// Sliding windows of event times per key, for the connection limits that
// must be checked before an event is counted.
class Windows {
 public:
  bool full(const std::string& key, int limit, std::int64_t window_ms, std::int64_t now) {
    auto it = events_.find(key);
    if (it == events_.end()) return false;
    auto& times = it->second;
    std::erase_if(times, [&](std::int64_t t) { return t <= now - window_ms; });
    if (times.empty()) {
      events_.erase(it);
      return false;
    }
    return static_cast<int>(times.size()) >= limit;
  }
  void add(const std::string& key, std::int64_t now, std::int64_t window_ms) {
    // Keys of the past leave now and then, so many addresses do not pile up.
    if (events_.size() > 100'000) {
      std::erase_if(events_, [&](const auto& e) { return e.second.back() <= now - window_ms; });
    }
    events_[key].push_back(now);
  }

 private:
  // A few times each, oldest first: a vector, not a deque, costs one
  // small block per key.
  std::unordered_map<std::string, std::vector<std::int64_t>> events_;
};

// The bytes of one accepted connection, plain or over TLS, as one type: the
// HTTP and WebSocket sessions above it are compiled once rather than once per
// kind of stream. A value, as the WebSocket stream holds its next layer; at
// most one read and one write are outstanding at a time, as for any stream.
class AnyStream {
 public:
  using executor_type = net::any_io_executor;

  template <typename Stream>
  explicit AnyStream(Stream stream) : impl_(std::make_shared<Of<Stream>>(std::move(stream))) {}
  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;
  ~AnyStream() {
    // A gathered write still going holds the stream; it ends with the socket.
    if (impl_ && impl_->flushing) impl_->close();
  }

  // Gathering, for the WebSocket of one identity: every write is copied
  // aside and completes at once, and what gathered leaves in one write of
  // the stream beneath, at once or, while corked, at uncork(). Beast's own
  // frames (a pong, a close) take the same road, so none is cut in two.
  void gather() { impl_->gather = true; }
  void cork() { impl_->corked = true; }
  void uncork() {
    impl_->corked = false;
    impl_->flush();
  }
  // Completes once everything gathered was written, with the first error.
  template <typename Token>
  auto async_flushed(Token&& token) {
    return net::async_initiate<Token, void(beast::error_code)>(
        [impl = impl_](auto handler) { impl->when_flushed(EndHandler(std::move(handler))); }, token);
  }

  executor_type get_executor() { return impl_->executor(); }
  void expires_after(std::chrono::steady_clock::duration after) { impl_->expires_after(after); }
  void expires_never() { impl_->expires_never(); }
  // Ends both directions of the socket without closing it.
  void shutdown() { impl_->shutdown(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, const Buffers& buffers) {
          impl->reading.assign(buffers);
          impl->read_some(IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, const Buffers& buffers) {
          impl->writing.assign(buffers);
          if (impl->gather) {
            impl->gathered(IoHandler(std::move(handler)));
          } else {
            impl->write_some(IoHandler(std::move(handler)));
          }
        },
        token, buffers);
  }

  // The WebSocket stream's time-outs close the socket through this.
  friend void beast_close_socket(AnyStream& stream) { stream.impl_->close(); }

  template <typename Handler>
  friend void async_teardown(beast::role_type role, AnyStream& stream, Handler&& handler) {
    net::async_initiate<Handler, void(beast::error_code)>(
        [impl = stream.impl_, role](auto handler) {
          // The close frame may still be gathered: it leaves first.
          impl->when_flushed(
              EndHandler([impl, role, handler = std::move(handler)](beast::error_code) mutable {
                impl->teardown(role, EndHandler(std::move(handler)));
              }));
        },
        handler);
  }

 private:
  using IoHandler = net::any_completion_handler<void(beast::error_code, std::size_t)>;
  using EndHandler = net::any_completion_handler<void(beast::error_code)>;

  // The buffers of the operation in flight, kept where they outlive it. A
  // sequence is cut at 16 buffers (Asio itself cuts at 64): a read or write
  // may take fewer bytes than offered, and the callers go on with the rest.
  template <typename Buffer>
  struct Buffers {
    std::array<Buffer, 16> list;
    std::size_t count = 0;

    template <typename Sequence>
    void assign(const Sequence& sequence) {
      count = 0;
      for (auto it = net::buffer_sequence_begin(sequence);
           it != net::buffer_sequence_end(sequence) && count < list.size(); ++it) {
        list[count++] = Buffer(*it);
      }
    }
    // What the stream beneath reads or writes: a cheap view of `list`.
    struct View {
      using value_type = Buffer;
      using const_iterator = const Buffer*;
      const Buffer* first;
      const Buffer* last;
      const_iterator begin() const { return first; }
      const_iterator end() const { return last; }
    };
    View view() const { return View{list.data(), list.data() + count}; }
  };

  struct Base : std::enable_shared_from_this<Base> {
    virtual ~Base() = default;
    virtual executor_type executor() = 0;
    virtual void expires_after(std::chrono::steady_clock::duration after) = 0;
    virtual void expires_never() = 0;
    virtual void shutdown() = 0;
    virtual void close() = 0;
    virtual void read_some(IoHandler handler) = 0;
    virtual void write_some(IoHandler handler) = 0;
    virtual void teardown(beast::role_type role, EndHandler handler) = 0;
    // Writes all of `buffer`, handler on the stream's executor.
    virtual void write_all(net::const_buffer buffer, IoHandler handler) = 0;

    void gathered(IoHandler handler) {
      std::size_t n = 0;
      if (!failed) {
        for (const auto& b : writing.view()) {
          out.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
      }
      net::post(executor(), [handler = std::move(handler), n, ec = failed]() mutable {
        std::move(handler)(ec, ec ? 0 : n);
      });
      if (!corked) flush();
    }

    void flush() {
      if (flushing) return;
      if (out.empty() || failed) {
        auto waiters = std::move(flush_waiters);
        flush_waiters.clear();
        for (auto& w : waiters) {
          net::post(executor(), [w = std::move(w), ec = failed]() mutable { std::move(w)(ec); });
        }
        return;
      }
      flushing = true;
      sending.clear();
      sending.swap(out);
      write_all(net::buffer(sending),
                IoHandler([self = shared_from_this()](beast::error_code ec, std::size_t) {
                  self->flushing = false;
                  if (ec && !self->failed) self->failed = ec;
                  self->sending.clear();
                  // The room of a burst is not kept for a connection gone quiet.
                  if (self->out.empty()) {
                    if (self->sending.capacity() > kKeptWriteBytes) std::string().swap(self->sending);
                    if (self->out.capacity() > kKeptWriteBytes) std::string().swap(self->out);
                  }
                  self->flush();
                }));
    }

    void when_flushed(EndHandler handler) {
      flush_waiters.push_back(std::move(handler));
      if (!flushing && (out.empty() || failed)) flush();
    }

    Buffers<net::mutable_buffer> reading;
    Buffers<net::const_buffer> writing;
    bool gather = false;
    bool corked = false;
    bool flushing = false;
    beast::error_code failed;
    std::string out;
    std::string sending;
    std::vector<EndHandler> flush_waiters;
  };

  template <typename Stream>
  struct Of final : Base {
    explicit Of(Stream s) : stream(std::move(s)) {}
    executor_type executor() override { return stream.get_executor(); }
    void expires_after(std::chrono::steady_clock::duration after) override {
      beast::get_lowest_layer(stream).expires_after(after);
    }
    void expires_never() override { beast::get_lowest_layer(stream).expires_never(); }
    void shutdown() override {
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    void close() override { beast::close_socket(beast::get_lowest_layer(stream)); }
    // Handlers run on the stream's own executor (the relay's one I/O
    // thread, as before): Beast posts through a handler's executor with
    // blocking.never, which the erased handler's executor lacks.
    void read_some(IoHandler handler) override {
      stream.async_read_some(reading.view(), net::bind_executor(stream.get_executor(), std::move(handler)));
    }
    void write_some(IoHandler handler) override {
      stream.async_write_some(writing.view(), net::bind_executor(stream.get_executor(), std::move(handler)));
    }
    void teardown(beast::role_type role, EndHandler handler) override {
      using websocket::async_teardown;
      async_teardown(role, stream, net::bind_executor(stream.get_executor(), std::move(handler)));
    }
    void write_all(net::const_buffer buffer, IoHandler handler) override {
      net::async_write(stream, buffer, net::bind_executor(stream.get_executor(), std::move(handler)));
    }

    Stream stream;
  };

  std::shared_ptr<Base> impl_;
};

struct WsState : LiveBase {
  explicit WsState(AnyStream&& stream) : LiveBase(stream.get_executor()), ws(std::move(stream)) {}
  websocket::stream<AnyStream> ws;
};

void close_stream(AnyStream& stream) { stream.shutdown(); }

// The thread that syncs the log, so that the I/O thread goes on serving
// while the disk works: one sync at a time, its end posted back.
class SyncThread {
 public:
  using Done = std::function<void(std::optional<StorageFailure>)>;
  ~SyncThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  // Syncs `path`; `done` runs on the sync thread when the sync has ended.
  void start(std::string path, Done done) {
    {
      std::lock_guard lock(mutex_);
      path_ = std::move(path);
      done_ = std::move(done);
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::string path;
      Done done;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || done_; });
        if (stopping_) return;
        path = std::move(path_);
        done = std::move(done_);
        done_ = nullptr;
      }
      std::optional<StorageFailure> failure;
      try {
        Relay::sync_log(path);
      } catch (const StorageFailure& e) {
        failure = e;
      }
      done(std::move(failure));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string path_;
  Done done_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

struct ConnectionHub::Impl : Gate {
  std::unordered_map<std::string, std::vector<std::shared_ptr<LiveBase>>> live;
  std::unordered_map<const void*, std::shared_ptr<LiveBase>> by_tag;
  std::optional<net::ssl::context> tls;
  // Connects per identity count only hellos that passed; upgrades that never
  // pass one count per client address instead.
  Windows connects;
  Windows failed_connects;

  Relay* relay = nullptr;
  std::optional<net::any_io_executor> executor;

  // Group commit: the requests handled while a sync runs share the next
  // commit and the next sync. Answers and notices wait in their queues
  // (Gate) for the sync that covers what they confirm and show.
  std::uint64_t next_gen = 1;
  bool in_flight = false;
  std::uint64_t flight_gen = 0;
  std::int64_t flight_mark = 0;
  bool wanted = false;
  bool flush_posted = false;
  std::vector<std::weak_ptr<LiveBase>> waiting;
  // An HTTP answer waiting for a sync, woken with whether it held.
  struct SyncWait {
    explicit SyncWait(const net::any_io_executor& executor) : woken(executor) {}
    net::steady_timer woken;
    std::uint64_t gen = 0;
    std::optional<bool> synced;
  };
  std::vector<std::shared_ptr<SyncWait>> waiters;
  // Declared last: stopped and joined before the rest goes.
  SyncThread sync_thread;

  void attach(Relay& r, const net::any_io_executor& e) {
    relay = &r;
    if (!executor) executor = e;
  }

  void add(const std::shared_ptr<LiveBase>& s) {
    live[s->identity].push_back(s);
    by_tag[s.get()] = s;
  }

  std::uint64_t covering() override {
    if (relay == nullptr) return 0;
    const std::int64_t changes = relay->changes();
    if (changes == relay->synced_changes()) return 0;
    if (in_flight && changes == flight_mark) return flight_gen;
    post_flush();
    return next_gen;
  }

  void blocked(const std::shared_ptr<LiveBase>& s) override { waiting.push_back(s); }

  // Asks for a sync of the writes so far; it runs after the handlers
  // already due, so that requests of many connections share one commit.
  void post_flush() {
    if (flush_posted || !executor) return;
    flush_posted = true;
    net::post(*executor, [this] { flush(); });
  }

  // Waits for the sync after the writes so far: true when they are on
  // disk, false when the batch failed.
  awaitable<bool> synced() {
    const std::uint64_t gen = covering();
    if (gen == 0) co_return true;
    auto waiter = std::make_shared<SyncWait>(co_await net::this_coro::executor);
    waiter->gen = gen;
    waiters.push_back(waiter);
    while (!waiter->synced) {
      waiter->woken.expires_at(net::steady_timer::time_point::max());
      co_await waiter->woken.async_wait(kTuple);
    }
    co_return *waiter->synced;
  }

  // Commits the batch and hands its sync to the sync thread; while one
  // runs, the next waits for it.
  void flush() {
    flush_posted = false;
    if (in_flight) {
      wanted = true;
      return;
    }
    const std::uint64_t gen = next_gen++;
    std::optional<std::int64_t> mark;
    try {
      mark = relay->commit_for_sync();
    } catch (const StorageFailure& e) {
      failed(gen, e);
      return;
    }
    if (!mark) {
      done(gen);
      return;
    }
    in_flight = true;
    flight_gen = gen;
    flight_mark = *mark;
    sync_thread.start(relay->log_path(), [this, gen, executor = *executor](std::optional<StorageFailure> f) {
      net::post(executor, [this, gen, f = std::move(f)] {
        in_flight = false;
        if (f) {
          failed(gen, *f);
        } else {
          relay->mark_synced(flight_mark);
          done(gen);
        }
        if (wanted) {
          wanted = false;
          flush();
        }
      });
    });
  }

  // Settles the batch now, after a step that found the disk full: the full
  // disk may have taken the batch with it, and writes made meanwhile would
  // commit on their own, outside it. Its sync follows as usual.
  void settle() {
    try {
      relay->commit_batch();
    } catch (const StorageFailure& e) {
      // What waits on the running sync was committed before; the rest fails.
      failed(next_gen++, e);
      return;
    }
    post_flush();
  }

  void done(std::uint64_t gen) {
    durable = gen;
    release(gen, true);
  }

  void failed(std::uint64_t gen, const StorageFailure& e) {
    spdlog::error("closing the connections with answers waiting with {}: syncing their answers: {}",
                  kStorageFailedCode, e.what());
    for (auto& [tag, s] : by_tag) s->fail(gen, e.out_of_space());
    if (!in_flight) durable = std::max(durable, gen);
    release(gen, false);
  }

  // Syncs end in order: a done one covers every earlier waiter too.
  void release(std::uint64_t gen, bool ok) {
    std::erase_if(waiters, [&](const std::shared_ptr<SyncWait>& w) {
      if (ok ? w->gen > gen : w->gen != gen) return false;
      w->synced = ok;
      w->woken.cancel();
      return true;
    });
    std::vector<std::weak_ptr<LiveBase>> woken = std::move(waiting);
    waiting.clear();
    for (auto& weak : woken) {
      if (auto s = weak.lock()) s->wake();
    }
  }

  void remove(const std::shared_ptr<LiveBase>& s) {
    by_tag.erase(s.get());
    auto it = live.find(s->identity);
    if (it == live.end()) return;
    std::erase(it->second, s);
    if (it->second.empty()) live.erase(it);
  }
};

ConnectionHub::ConnectionHub() : impl_(std::make_unique<Impl>()) {}
ConnectionHub::~ConnectionHub() = default;

void ConnectionHub::send(const std::string& identity, const std::string& text, const void* except) {
  auto it = impl_->live.find(identity);
  if (it == impl_->live.end()) return;
  for (auto& s : it->second) {
    if (s->close || s->ended || s.get() == except) continue;
    s->push(text, {}, OnFail::drop);
  }
}

void ConnectionHub::send_replacing(const std::string& identity, const std::string& key,
                                   const std::string& text, const void* except) {
  auto it = impl_->live.find(identity);
  if (it == impl_->live.end()) return;
  for (auto& s : it->second) {
    if (s->close || s->ended || s.get() == except) continue;
    s->push(text, key, OnFail::drop);
  }
}

void ConnectionHub::send_to(const void* connection, const std::string& text) {
  auto it = impl_->by_tag.find(connection);
  // Pairing notices show nothing stored; they wait only for their order.
  if (it != impl_->by_tag.end()) it->second->push(text, {}, OnFail::keep);
}

void ConnectionHub::close_identity(const std::string& identity, const std::string& reason) {
  auto it = impl_->live.find(identity);
  if (it == impl_->live.end()) return;
  for (auto& s : it->second) {
    if (!s->close) s->close = close_with(4401, reason);
    s->wake();
  }
}

void ConnectionHub::use_tls(const std::string& cert_pem_path, const std::string& key_pem_path) {
  net::ssl::context context(net::ssl::context::tls_server);
  context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                      net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                      net::ssl::context::no_tlsv1_1);
  context.use_certificate_chain_file(cert_pem_path);
  context.use_private_key_file(key_pem_path, net::ssl::context::pem);
  impl_->tls.emplace(std::move(context));
}

bool ConnectionHub::is_live(const std::string& identity) const { return impl_->live.contains(identity); }

void ConnectionHub::close_all() {
  for (auto& [identity, list] : impl_->live) {
    for (auto& s : list) {
      if (!s->close) s->close = close_with(websocket::close_code::going_away, "the relay is shutting down");
      s->wake();
    }
  }
}

namespace {

awaitable<void> writer(std::shared_ptr<WsState> s) {
  // Frames ready together leave in one write of the socket, up to this much.
  constexpr std::size_t kGatherBytes = 256 * 1024;
  for (;;) {
    while (!s->ended && s->front_ready()) {
      s->ws.next_layer().cork();
      for (std::size_t gathered = 0; !s->ended && gathered < kGatherBytes && s->front_ready();) {
        auto text = s->pop();
        s->drained.cancel();
        s->ws.text(true);
        auto [ec, n] = co_await s->ws.async_write(net::buffer(*text), kTuple);
        if (ec) {
          s->ended = true;
          co_return;
        }
        gathered += text->size();
      }
      s->ws.next_layer().uncork();
      if (auto [ec] = co_await s->ws.next_layer().async_flushed(kTuple); ec) {
        s->ended = true;
        co_return;
      }
    }
    s->drained.cancel();
    if (s->ended) co_return;
    // The next frame waits for a sync; the sync's end wakes the writer.
    if (!s->queue.empty()) {
      s->gate->blocked(s);
    } else if (s->close) {
      spdlog::info("closing {} with {}: {}", s->identity, s->close->code,
                   std::string(s->close->reason.data(), s->close->reason.size()));
      co_await s->ws.async_close(*s->close, kTuple);
      co_return;
    }
    s->signal.expires_at(net::steady_timer::time_point::max());
    co_await s->signal.async_wait(kTuple);
  }
}

struct Proof {
  std::string identity;
  Bytes sig;
};

// {"proofs":[{"identity":...,"sig":...}],"t":"hello"} with exactly one proof.
std::optional<Proof> read_hello(std::string_view text) {
  auto v = json::parse(text, json::DuplicateKeys::refuse);
  if (!v || !v->if_object() || !within_depth(*v, 8)) return std::nullopt;
  const auto* t = v->find("t");
  const auto* proofs = v->find("proofs");
  if (!t || !t->if_string() || *t->if_string() != "hello") return std::nullopt;
  const json::Array* list = proofs ? proofs->if_array() : nullptr;
  if (!list || list->size() != 1) return std::nullopt;
  const json::Value& p = (*list)[0];
  if (!p.if_object()) return std::nullopt;
  const auto* identity = p.find("identity");
  const auto* sig = p.find("sig");
  if (!identity || !identity->if_string() || !sig || !sig->if_string()) return std::nullopt;
  auto sig_bytes = hex_decode(*sig->if_string());
  if (!sig_bytes) return std::nullopt;
  return Proof{*identity->if_string(), std::move(*sig_bytes)};
}

// Why the proof does not admit the identity, or nothing when it does.
std::optional<std::string> check_proof(Relay& relay, const std::string& query_identity, const Proof& proof,
                                       BytesView nonce) {
  if (proof.identity != query_identity) return "the proof is for another identity";
  auto published = find_identity(relay.db(), proof.identity);
  if (!published) return proof.identity + " is not published";
  if (!find_person(relay.db(), published->person)) return "the account was deleted";
  auto message = proto::connect_challenge_text(proof.identity, nonce);
  if (!message || !crypto::ed25519_verify(published->signature_key, *message, proof.sig)) {
    return "the proof does not verify";
  }
  return std::nullopt;
}

http::response<http::string_body> json_response(unsigned version, int status, std::string body) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string error_body(std::string_view text) { return json::write(json::Object{{"error", text}}); }

awaitable<void> refuse_upgrade(AnyStream& stream, unsigned version, int status, std::string_view why) {
  spdlog::info("refused a request: {} {}", status, why);
  auto res = json_response(version, status, error_body(why));
  res.keep_alive(false);
  co_await http::async_write(stream, res, kTuple);
  close_stream(stream);
}

// Closes the connection with 4408 once nothing was received for `idle`; a
// close frame, unlike a dropped socket, tells the client why.
awaitable<void> idle_watch(std::shared_ptr<LiveBase> s, milliseconds idle) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    if (s->ended || s->close) co_return;
    auto due = s->last_received + idle;
    if (std::chrono::steady_clock::now() >= due) {
      s->close = close_with(kIdleCode, kIdleReason);
      s->wake();
      co_return;
    }
    timer.expires_at(due);
    co_await timer.async_wait(kTuple);
  }
}

// Where each catch-up part stood at the connect.
using CatchUpMarks = std::array<std::int64_t, std::size(kCatchUpOrder)>;

CatchUpMarks catch_up_marks(Relay& relay, const Sender& sender) {
  CatchUpMarks marks{};
  for (std::size_t i = 0; i < marks.size(); ++i) marks[i] = catch_up_mark(relay, sender, kCatchUpOrder[i]);
  return marks;
}

// The catch-up after ready, part by part, each up to where it stood at the
// connect and in batches, each batch when the queue has drained below one:
// what a device missed may be far more than its queue holds. Anything stored
// later arrives as live notices.
awaitable<void> catch_up(Relay& relay, std::shared_ptr<LiveBase> s, Sender sender, CatchUpMarks marks) {
  const std::size_t batch_bytes =
      std::min(relay.settings().catch_up_batch_bytes, relay.settings().max_queued_bytes / 4);
  try {
    for (std::size_t part = 0; part < marks.size(); ++part) {
      std::int64_t after = 0;
      while (after < marks[part]) {
        if (s->ended || s->close) co_return;
        if (s->queued_bytes > batch_bytes) {
          s->drained.expires_at(net::steady_timer::time_point::max());
          co_await s->drained.async_wait(kTuple);
          continue;
        }
        CatchUpBatch batch =
            catch_up_batch(relay, sender, kCatchUpOrder[part], after, marks[part], batch_bytes);
        if (batch.frames.empty()) break;
        after = batch.last;
        for (auto& frame : batch.frames) {
          if (!s->push(std::move(frame))) co_return;
        }
      }
    }
  } catch (const StorageFailure& e) {
    spdlog::error("closing {} with {}: catching it up: {}", sender.identity, kStorageFailedCode, e.what());
    if (!s->close) s->close = close_with(kStorageFailedCode, kStorageFailed);
    s->wake();
  }
}

// N's side of a pairing as the attempts see it.
class PairSocketOf : public PairSocket {
 public:
  explicit PairSocketOf(std::weak_ptr<LiveBase> s) : s_(std::move(s)) {}
  bool deliver(const std::string& text) override {
    auto s = s_.lock();
    return s && s->push(text);
  }
  void end(const std::string& reason) override {
    auto s = s_.lock();
    if (!s || s->close || s->ended) return;
    s->close = close_with(websocket::close_code::normal, reason);
    s->wake();
  }

 private:
  std::weak_ptr<LiveBase> s_;
};

// {"t":"msg","bytes":"<base64>"}: the bytes text, or nothing.
std::optional<std::string> read_pair_msg(std::string_view text) {
  auto v = json::parse(text, json::DuplicateKeys::refuse);
  if (!v || !v->if_object() || !within_depth(*v, 4)) return std::nullopt;
  const auto* t = v->find("t");
  const auto* bytes = v->find("bytes");
  if (!t || !t->if_string() || *t->if_string() != "msg" || !bytes || !bytes->if_string()) return std::nullopt;
  if (!base64_decode(*bytes->if_string())) return std::nullopt;
  return *bytes->if_string();
}

// The new computer's pairing socket: joined to the newest open attempt of
// its person, frames passed to and from the computer in use. It has no idle
// close and needs no keep-alive: the attempt's own expiry bounds it.
awaitable<void> pair_session(Relay& relay, AnyStream stream, http::request<http::string_body> req) {
  const auto& settings = relay.settings();
  HttpRequest call;
  call.method = std::string(req.method_string());
  call.target = std::string(req.target());
  if (auto it = req.find("nolvane-protocol"); it != req.end()) call.protocol = std::string(it->value());
  if (auto it = req.find(http::field::authorization); it != req.end())
    call.authorization = std::string(it->value());
  PairUpgrade upgrade;
  try {
    upgrade = check_pair_upgrade(relay, call);
  } catch (const std::exception& e) {
    spdlog::error("a pairing upgrade failed: {}", e.what());
    upgrade.status = 500;
    upgrade.error = kCouldNotComplete;
  }
  if (upgrade.status != 0) {
    co_await refuse_upgrade(stream, req.version(), upgrade.status, upgrade.error);
    co_return;
  }
  beast::get_lowest_layer(stream).expires_never();
  auto s = std::make_shared<WsState>(std::move(stream));
  s->identity = "a pairing of " + upgrade.person;
  s->max_queued_bytes = settings.max_queued_bytes;
  auto joined = relay.pairings().join(upgrade.person, upgrade.pairing, std::make_shared<PairSocketOf>(s));
  if (!joined) {
    co_await refuse_upgrade(s->ws.next_layer(), req.version(), joined.error().status, joined.error().error);
    co_return;
  }
  const std::string attempt = *joined;
  s->ws.read_message_max(settings.max_pair_frame_bytes);
  s->ws.set_option(
      websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
  auto [accept_ec] = co_await s->ws.async_accept(req, kTuple);
  if (accept_ec) {
    relay.pairings().new_left(attempt);
    co_return;
  }
  s->push(R"({"t":"opened"})");
  net::co_spawn(s->ws.get_executor(), writer(s), net::detached);
  relay.pairings().opened(attempt);

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await s->ws.async_read(buffer, kTuple);
    if (ec) break;
    if (s->close) continue;
    if (!s->ws.got_text()) {
      s->close = close_with(websocket::close_code::unknown_data, "only text frames");
      s->wake();
      continue;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    if (text == "ping") {
      // A socket closed for not reading ends the attempt now, not when N goes.
      if (!s->push("pong")) relay.pairings().new_left(attempt);
      continue;
    }
    // Anything but a msg frame carries nothing for the other side.
    if (auto bytes = read_pair_msg(text)) relay.pairings().from_new(attempt, *bytes);
  }
  s->ended = true;
  s->wake();
  relay.pairings().new_left(attempt);
}

// Counts an upgrade of `address` that never passed its hello, when dropped
// before `passed` was set.
struct FailedConnect {
  Relay& relay;
  ConnectionHub& hub;
  std::string address;
  bool passed = false;
  ~FailedConnect() {
    if (!passed) hub.impl().failed_connects.add(address, relay.now(), relay.settings().rate_window_ms);
  }
};

// The requests of a connection past its hello, until it ends.
awaitable<void> serve_live(Relay& relay, ConnectionHub& hub, std::shared_ptr<WsState> s, Sender sender) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    // The room of a long frame is not kept for the ones after.
    if (buffer.capacity() > kKeptReadBytes) buffer.shrink_to_fit();
    auto [ec, n] = co_await s->ws.async_read(buffer, kTuple);
    if (ec) break;
    s->last_received = std::chrono::steady_clock::now();
    if (!s->ws.got_text()) {
      if (!s->close) s->close = close_with(websocket::close_code::unknown_data, "only text frames");
      s->wake();
      continue;
    }
    // A connection being closed (its identity retired) acts no more.
    if (s->close) continue;
    std::string text = beast::buffers_to_string(buffer.data());
    if (text == "ping") {
      s->push("pong", {}, OnFail::keep);
      continue;
    }
    std::string answer;
    std::string if_out_of_space;
    try {
      relay.open_batch();
      answer = handle_frame(relay, sender, text, &if_out_of_space);
      // A batch that wrote nothing has nothing to wait for.
      if (!relay.unsynced()) relay.commit_batch();
    } catch (const StorageFailure& e) {
      if (e.out_of_space() && !if_out_of_space.empty()) {
        spdlog::error("refusing a request of {}: {}", sender.identity, e.what());
        s->push(std::move(if_out_of_space), {}, OnFail::keep);
        hub.impl().settle();
        continue;
      }
      spdlog::error("closing {} with {}: a request: {}", sender.identity, kStorageFailedCode, e.what());
      s->close = close_with(kStorageFailedCode, kStorageFailed);
      s->wake();
      // The sync tells the others in the batch whether their writes stayed.
      hub.impl().post_flush();
      continue;
    }
    // An answer leaves once what it confirms, and what it shows of others'
    // writes, is committed and on disk: its queue holds it until then.
    if (!answer.empty()) {
      const OnFail on_fail = if_out_of_space.empty() ? OnFail::close : OnFail::replace;
      s->push(std::move(answer), {}, on_fail, std::move(if_out_of_space));
    }
  }
  s->ended = true;
  s->wake();
  hub.impl().remove(s);
  relay.pairings().connection_gone(s.get());
}

awaitable<void> websocket_session(Relay& relay, ConnectionHub& hub, AnyStream stream,
                                  http::request<http::string_body> req, std::string peer) {
  const auto& settings = relay.settings();
  if (path_of(req.target()) == "/pair") {
    co_await pair_session(relay, std::move(stream), std::move(req));
    co_return;
  }
  if (path_of(req.target()) != "/connect") {
    co_await refuse_upgrade(stream, req.version(), 404, "not found");
    co_return;
  }
  auto protocol = req.find("nolvane-protocol");
  if (protocol == req.end()) {
    co_await refuse_upgrade(stream, req.version(), 426, "the nolvane-protocol header is missing");
    co_return;
  }
  if (protocol->value() != "1") {
    co_await refuse_upgrade(stream, req.version(), 426, "this relay speaks protocol 1");
    co_return;
  }
  std::string identity = query_value(req.target(), "identity");
  auto form = read_identity(identity);
  if (!form) {
    co_await refuse_upgrade(stream, req.version(), 400, "the connect address names no identity");
    co_return;
  }
  // An identity's allowance counts only connections that proved it, so
  // upgrades naming a victim without a hello cannot lock the victim out.
  const std::int64_t now = relay.now();
  if (hub.impl().connects.full("connect:" + identity, settings.connects_per_window, settings.rate_window_ms,
                               now) ||
      hub.impl().failed_connects.full(peer, settings.failed_connects_per_address, settings.rate_window_ms,
                                      now)) {
    co_await refuse_upgrade(stream, req.version(), 429, "slow down; try again in a moment");
    co_return;
  }
  FailedConnect attempt{relay, hub, peer};

  beast::get_lowest_layer(stream).expires_never();
  auto s = std::make_shared<WsState>(std::move(stream));
  s->max_queued_bytes = settings.max_queued_bytes;
  s->ws.read_message_max(settings.max_frame_bytes);
  websocket::stream_base::timeout timeouts{std::chrono::seconds(10), websocket::stream_base::none(), false};
  s->ws.set_option(timeouts);
  auto [accept_ec] = co_await s->ws.async_accept(req, kTuple);
  if (accept_ec) co_return;
  s->ws.next_layer().gather();
  // The upgrade's headers are not kept for the life of the connection.
  req = {};

  Bytes nonce = crypto::random_bytes_or_throw(kNonceBytes, "the relay's random source failed");
  std::string challenge = json::write(json::Object{{"t", "challenge"}, {"nonce", hex_encode(nonce)}});
  s->ws.text(true);
  if (auto [ec, n] = co_await s->ws.async_write(net::buffer(challenge), kTuple); ec) co_return;

  // No hello in time closes with 4408; the timer's handler only runs on this
  // thread, before or instead of the hello.
  auto hello_seen = std::make_shared<bool>(false);
  net::steady_timer hello_timer(s->ws.get_executor(), milliseconds(settings.hello_timeout_ms));
  hello_timer.async_wait([s, hello_seen](boost::system::error_code ec) {
    if (ec || *hello_seen) return;
    spdlog::info("closing a connection with 4408: no hello in time");
    s->ws.async_close(close_with(4408, "no hello in time"), [s](boost::system::error_code) {});
  });

  beast::flat_buffer buffer;
  std::optional<Proof> proof;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await s->ws.async_read(buffer, kTuple);
    if (ec) co_return;
    std::string text = beast::buffers_to_string(buffer.data());
    if (s->ws.got_text() && text == "ping") {
      s->ws.text(true);
      if (auto [wec, wn] = co_await s->ws.async_write(net::buffer(std::string("pong")), kTuple); wec)
        co_return;
      continue;
    }
    *hello_seen = true;
    hello_timer.cancel();
    if (s->ws.got_text()) proof = read_hello(text);
    break;
  }
  if (!proof) {
    spdlog::info("closing {} with 4400: a malformed hello", identity);
    co_await s->ws.async_close(close_with(4400, "a malformed hello"), kTuple);
    co_return;
  }
  Sender sender;
  sender.identity = identity;
  sender.person = form->person;
  sender.agent = form->is_agent();
  sender.agent_id = form->agent;
  sender.device = form->device;
  sender.connection = s.get();
  std::optional<std::string> why;
  bool storage_failed = false;
  CatchUpMarks marks{};
  try {
    why = check_proof(relay, identity, *proof, nonce);
    if (!why) marks = catch_up_marks(relay, sender);
  } catch (const StorageFailure& e) {
    spdlog::error("closing {} with {}: checking its hello: {}", identity, kStorageFailedCode, e.what());
    storage_failed = true;
  }
  if (storage_failed) {
    co_await s->ws.async_close(close_with(kStorageFailedCode, kStorageFailed), kTuple);
    co_return;
  }
  if (why) {
    spdlog::info("closing {} with 4401: {}", identity, *why);
    co_await s->ws.async_close(close_with(4401, *why), kTuple);
    co_return;
  }
  attempt.passed = true;
  hub.impl().connects.add("connect:" + identity, relay.now(), settings.rate_window_ms);

  s->identity = identity;
  s->gate = &hub.impl();
  s->push(R"({"t":"ready"})");
  hub.impl().add(s);
  s->last_received = std::chrono::steady_clock::now();
  net::co_spawn(s->ws.get_executor(), writer(s), net::detached);
  net::co_spawn(s->ws.get_executor(), idle_watch(s, milliseconds(settings.idle_timeout_ms)), net::detached);
  net::co_spawn(s->ws.get_executor(), catch_up(relay, s, sender, marks), net::detached);

  // The requests are served by a task of their own, so that what the
  // upgrade and the hello needed is not kept for the life of the connection.
  auto executor = s->ws.get_executor();
  net::co_spawn(executor, serve_live(relay, hub, std::move(s), std::move(sender)), log_failure);
}

awaitable<void> write_answer(AnyStream& stream, unsigned version, bool keep_alive, HttpAnswer answer,
                             bool& written) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  res.set(http::field::content_type, answer.content_type);
  if (!answer.content_range.empty()) res.set(http::field::content_range, answer.content_range);
  res.keep_alive(keep_alive);
  res.body() = std::move(answer.body);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  written = !ec;
}

// A file or blob transfer: the body goes to disk or comes from it in pieces,
// each piece with its own time limit, so a large transfer is never held in
// memory and is not cut by the limit of ordinary calls. Gives whether the
// connection may serve another request.
awaitable<bool> serve_transfer(Relay& relay, ConnectionHub& hub, AnyStream& stream,
                               beast::flat_buffer& buffer, http::request_parser<http::empty_body>& head) {
  const auto& req = head.get();
  const auto timeout = milliseconds(relay.settings().http_timeout_ms);
  TransferHead call;
  call.method = std::string(req.method_string());
  call.target = std::string(req.target());
  if (auto it = req.find("nolvane-protocol"); it != req.end()) call.protocol = std::string(it->value());
  if (auto it = req.find(http::field::authorization); it != req.end())
    call.authorization = std::string(it->value());
  if (auto it = req.find(http::field::range); it != req.end()) call.range = std::string(it->value());
  if (auto length = head.content_length()) call.content_length = *length;
  auto expect = req.find(http::field::expect);
  const bool wants_continue = expect != req.end() && beast::iequals(expect->value(), "100-continue");
  const bool has_body = !head.is_done();
  const bool keep_alive = req.keep_alive();
  const unsigned version = req.version();
  bool written = false;
  std::array<std::uint8_t, 64 * 1024> piece;
  try {
    relay.commit_batch();
    if (call.method == "PUT") {
      auto started = start_upload(relay, call);
      if (auto* refused = std::get_if<HttpAnswer>(&started)) {
        // A small body is read and dropped, so that the client reads the
        // answer rather than a reset; after a large one the connection ends.
        bool go_on = !has_body;
        if (has_body && !wants_continue && call.content_length &&
            *call.content_length <= relay.settings().max_http_body) {
          http::request_parser<http::string_body> rest(std::move(head));
          rest.body_limit(relay.settings().max_http_body);
          beast::get_lowest_layer(stream).expires_after(timeout);
          auto [ec, n] = co_await http::async_read(stream, buffer, rest, kTuple);
          go_on = !ec;
        }
        go_on = go_on && keep_alive;
        co_await write_answer(stream, version, go_on, std::move(*refused), written);
        co_return written&& go_on;
      }
      Upload& upload = std::get<Upload>(started);
      if (wants_continue) {
        http::response<http::empty_body> proceed{http::status::continue_, version};
        beast::get_lowest_layer(stream).expires_after(timeout);
        if (auto [ec, n] = co_await http::async_write(stream, proceed, kTuple); ec) co_return false;
      }
      http::request_parser<http::buffer_body> body(std::move(head));
      body.body_limit(boost::none);
      while (!body.is_done()) {
        body.get().body().data = piece.data();
        body.get().body().size = piece.size();
        beast::get_lowest_layer(stream).expires_after(timeout);
        auto [ec, n] = co_await http::async_read_some(stream, buffer, body, kTuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return false;  // cut: dropping the upload removes its file
        std::size_t got = piece.size() - body.get().body().size;
        if (auto refused = upload.write(BytesView(piece.data(), got))) {
          co_await write_answer(stream, version, false, std::move(*refused), written);
          co_return false;
        }
      }
      // The completion takes the road of WebSocket answers: committed in the
      // batch, answered once the batch is on disk.
      HttpAnswer answer;
      bool unsynced = true;
      try {
        relay.open_batch();
        answer = upload.finish();
        unsynced = relay.unsynced();
        if (!unsynced) relay.commit_batch();
      } catch (const std::exception& e) {
        spdlog::error("PUT {} failed: {}", path_of(call.target), e.what());
        answer = error_answer(500, kCouldNotComplete);
      }
      if (unsynced && !co_await hub.impl().synced()) answer = error_answer(500, kCouldNotComplete);
      co_await write_answer(stream, version, keep_alive, std::move(answer), written);
      co_return written&& keep_alive;
    }
    auto started = start_download(relay, call);
    const bool go_on = keep_alive && !has_body;
    if (auto* refused = std::get_if<HttpAnswer>(&started)) {
      co_await write_answer(stream, version, go_on, std::move(*refused), written);
      co_return written&& go_on;
    }
    Download& download = std::get<Download>(started);
    http::response<http::empty_body> res{static_cast<http::status>(download.status()), version};
    res.set(http::field::content_type, "application/octet-stream");
    if (download.status() == 206) res.set(http::field::content_range, download.content_range());
    res.content_length(download.length());
    res.keep_alive(go_on);
    http::response_serializer<http::empty_body> serializer(res);
    beast::get_lowest_layer(stream).expires_after(timeout);
    if (auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple); ec) co_return false;
    for (;;) {
      auto got = download.read(piece);
      if (!got) co_return false;  // the answer cannot be finished; the client sees it cut
      if (*got == 0) break;
      beast::get_lowest_layer(stream).expires_after(timeout);
      auto [ec, n] = co_await net::async_write(stream, net::buffer(piece.data(), *got), kTuple);
      if (ec) co_return false;
    }
    co_return go_on;
  } catch (const std::exception& e) {
    spdlog::error("{} {} failed: {}", call.method, path_of(call.target), e.what());
  }
  co_await write_answer(stream, version, false, error_answer(500, kCouldNotComplete), written);
  co_return false;
}

awaitable<void> serve_http(Relay& relay, ConnectionHub& hub, AnyStream stream, std::string peer) {
  beast::flat_buffer buffer;
  for (;;) {
    // The head first: transfers stream their bodies, other calls are read whole.
    http::request_parser<http::empty_body> head;
    head.header_limit(16 * 1024);
    head.body_limit(boost::none);
    beast::get_lowest_layer(stream).expires_after(milliseconds(relay.settings().http_timeout_ms));
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, head, kTuple); ec) co_return;
    if (is_transfer(head.get().method_string(), head.get().target())) {
      if (!co_await serve_transfer(relay, hub, stream, buffer, head)) {
        close_stream(stream);
        co_return;
      }
      continue;
    }
    if (auto length = head.content_length(); length && *length > relay.settings().max_http_body) {
      co_await refuse_upgrade(stream, 11, 413, "the request body is too large");
      co_return;
    }
    http::request_parser<http::string_body> parser(std::move(head));
    parser.body_limit(relay.settings().max_http_body);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec == http::error::body_limit) {
      co_await refuse_upgrade(stream, 11, 413, "the request body is too large");
      co_return;
    }
    if (ec) co_return;
    auto req = parser.release();
    if (websocket::is_upgrade(req)) {
      // A WebSocket reads through buffers of its own: this one is not kept.
      buffer.consume(buffer.size());
      buffer.shrink_to_fit();
      co_await websocket_session(relay, hub, std::move(stream), std::move(req), peer);
      co_return;
    }
    HttpRequest call;
    call.method = std::string(req.method_string());
    call.target = std::string(req.target());
    if (auto it = req.find("nolvane-protocol"); it != req.end()) call.protocol = std::string(it->value());
    if (auto it = req.find(http::field::authorization); it != req.end())
      call.authorization = std::string(it->value());
    call.body = std::move(req.body());
    call.peer = peer;
    HttpAnswer answer;
    try {
      relay.commit_batch();
      answer = handle_http(relay, call);
      relay.sync_writes();
    } catch (const std::exception& e) {
      spdlog::error("{} {} failed: {}", call.method, path_of(call.target), e.what());
      answer = error_answer(500, kCouldNotComplete);
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    res.set(http::field::content_type, answer.content_type);
    if (!answer.location.empty()) res.set(http::field::location, answer.location);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(answer.body);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) {
      close_stream(stream);
      co_return;
    }
  }
}

awaitable<void> serve(Relay& relay, ConnectionHub& hub, tcp::socket socket) {
  std::string peer;
  {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (!ec) peer = endpoint.address().to_string();
  }
  if (!hub.impl().tls) {
    // Made apart, so that the moved-from streams go before the first wait.
    AnyStream plain{beast::tcp_stream(std::move(socket))};
    co_await serve_http(relay, hub, std::move(plain), std::move(peer));
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *hub.impl().tls);
  beast::get_lowest_layer(tls).expires_after(milliseconds(relay.settings().http_timeout_ms));
  auto [ec] = co_await tls.async_handshake(net::ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await serve_http(relay, hub, AnyStream(std::move(tls)), std::move(peer));
}

}  // namespace

void serve_connection(net::io_context& io, Relay& relay, ConnectionHub& hub, int socket_fd, bool ipv6) {
  hub.impl().attach(relay, io.get_executor());
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(ipv6 ? tcp::v6() : tcp::v4(), socket_fd, ec);
  if (ec) {
    ::close(socket_fd);
    return;
  }
  // Without it every answer of more than one segment waits for the peer's
  // delayed acknowledgement, some 40 ms.
  socket.set_option(tcp::no_delay(true), ec);
  net::co_spawn(io, serve(relay, hub, std::move(socket)), log_failure);
}

}  // namespace nolvane::relay
