// The bytes of one accepted connection, plain or over TLS, as one stream
// type for Beast's HTTP and WebSocket sessions. Unlike the relay's other
// headers it carries Asio and Beast: it is a template over their streams,
// included only by the connection code that already uses them.
#pragma once

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nolvane::relay {

// Gathered frames a connection keeps room for between writes.
inline constexpr std::size_t kKeptWriteBytes = 4 * 1024;
// Beast sends a longer message in frames of this size (its write buffer).
inline constexpr std::size_t kWholeFrameBytes = 4096;

// The HTTP and WebSocket sessions above it are compiled once rather than once
// per kind of stream. A value, as the WebSocket stream holds its next layer; at
// most one read and one write are outstanding at a time, as for any stream.
class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;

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
  bool gathering() const { return impl_->gather; }
  // While gathering: `text` as one whole text frame of a server, unmasked
  // and unfragmented, as Beast frames a message of at most
  // kWholeFrameBytes. Taken at once, without an operation of its own. False
  // once a write failed.
  bool put_text_frame(std::string_view text) { return impl_->put_text_frame(text); }
  void uncork() {
    impl_->corked = false;
    impl_->flush();
  }
  // Whether everything gathered was written, or a write failed.
  bool written() const { return impl_->failed || (!impl_->flushing && impl_->out.empty()); }
  bool write_failed() const { return static_cast<bool>(impl_->failed); }
  // Completes once everything gathered was written, with the first error.
  template <typename Token>
  auto async_flushed(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
        [impl = impl_](auto handler) { impl->when_flushed(EndHandler(std::move(handler))); }, token);
  }

  executor_type get_executor() { return impl_->executor(); }
  void expires_after(std::chrono::steady_clock::duration after) { impl_->expires_after(after); }
  void expires_never() { impl_->expires_never(); }
  // Ends both directions of the socket without closing it.
  void shutdown() { impl_->shutdown(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, const Buffers& buffers) {
          impl->reading.assign(buffers);
          impl->read_some(IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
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
  friend void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
    boost::asio::async_initiate<Handler, void(boost::beast::error_code)>(
        [impl = stream.impl_, role](auto handler) {
          // The close frame may still be gathered: it leaves first.
          impl->when_flushed(
              EndHandler([impl, role, handler = std::move(handler)](boost::beast::error_code) mutable {
                impl->teardown(role, EndHandler(std::move(handler)));
              }));
        },
        handler);
  }

 private:
  using IoHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
  using EndHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;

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
      for (auto it = boost::asio::buffer_sequence_begin(sequence);
           it != boost::asio::buffer_sequence_end(sequence) && count < list.size(); ++it) {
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
    virtual void teardown(boost::beast::role_type role, EndHandler handler) = 0;
    // Writes all of `buffer`, handler on the stream's executor.
    virtual void write_all(boost::asio::const_buffer buffer, IoHandler handler) = 0;
    // Writes what the socket takes of `buffer` without waiting; nothing
    // where a layer above the socket (TLS) must frame it.
    virtual std::size_t write_now(boost::asio::const_buffer buffer, boost::beast::error_code& ec) = 0;

    void gathered(IoHandler handler) {
      std::size_t n = 0;
      if (!failed) {
        for (const auto& b : writing.view()) {
          out.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
      }
      boost::asio::post(executor(), [handler = std::move(handler), n, ec = failed]() mutable {
        std::move(handler)(ec, ec ? 0 : n);
      });
      if (!corked) flush();
    }

    bool put_text_frame(std::string_view text) {
      if (failed) return false;
      // FIN and the text opcode, then the length in the fewest bytes.
      std::array<char, 4> head{'\x81', 0, 0, 0};
      std::size_t head_bytes = 2;
      if (text.size() < 126) {
        head[1] = static_cast<char>(text.size());
      } else {
        head[1] = 126;
        head[2] = static_cast<char>(text.size() >> 8);
        head[3] = static_cast<char>(text.size() & 0xff);
        head_bytes = 4;
      }
      out.append(head.data(), head_bytes);
      out.append(text);
      if (!corked) flush();
      return true;
    }

    void flush() {
      if (flushing) return;
      if (out.empty() || failed) {
        auto waiters = std::move(flush_waiters);
        flush_waiters.clear();
        for (auto& w : waiters) {
          boost::asio::post(executor(), [w = std::move(w), ec = failed]() mutable { std::move(w)(ec); });
        }
        return;
      }
      flushing = true;
      sending.clear();
      sending.swap(out);
      // What the socket's buffer takes at once leaves without an operation
      // and a turn of the loop; only the rest waits for the socket.
      boost::beast::error_code ec;
      const std::size_t taken = write_now(boost::asio::buffer(sending), ec);
      if (ec && ec != boost::asio::error::would_block) {
        flushing = false;
        failed = ec;
        sending.clear();
        flush();
        return;
      }
      if (taken == sending.size()) {
        flushing = false;
        sending.clear();
        if (sending.capacity() > kKeptWriteBytes) std::string().swap(sending);
        flush();
        return;
      }
      sending.erase(0, taken);
      write_all(boost::asio::buffer(sending),
                IoHandler([self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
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

    Buffers<boost::asio::mutable_buffer> reading;
    Buffers<boost::asio::const_buffer> writing;
    bool gather = false;
    bool corked = false;
    bool flushing = false;
    boost::beast::error_code failed;
    std::string out;
    std::string sending;
    std::vector<EndHandler> flush_waiters;
  };

  template <typename Stream>
  struct Of final : Base {
    explicit Of(Stream s) : stream(std::move(s)) {}
    executor_type executor() override { return stream.get_executor(); }
    void expires_after(std::chrono::steady_clock::duration after) override {
      boost::beast::get_lowest_layer(stream).expires_after(after);
    }
    void expires_never() override { boost::beast::get_lowest_layer(stream).expires_never(); }
    void shutdown() override {
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(stream).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both,
                                                               ignored);
    }
    void close() override { boost::beast::close_socket(boost::beast::get_lowest_layer(stream)); }
    // Handlers run on the stream's own executor (the relay's one I/O
    // thread, as before): Beast posts through a handler's executor with
    // blocking.never, which the erased handler's executor lacks.
    void read_some(IoHandler handler) override {
      stream.async_read_some(reading.view(),
                             boost::asio::bind_executor(stream.get_executor(), std::move(handler)));
    }
    void write_some(IoHandler handler) override {
      stream.async_write_some(writing.view(),
                              boost::asio::bind_executor(stream.get_executor(), std::move(handler)));
    }
    void teardown(boost::beast::role_type role, EndHandler handler) override {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream, boost::asio::bind_executor(stream.get_executor(), std::move(handler)));
    }
    std::size_t write_now(boost::asio::const_buffer buffer, boost::beast::error_code& ec) override {
      if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
        auto& socket = stream.socket();
        if (!socket.non_blocking()) socket.non_blocking(true, ec);
        if (ec) return 0;
        return socket.write_some(buffer, ec);
      } else {
        (void)buffer;
        (void)ec;
        return 0;
      }
    }
    void write_all(boost::asio::const_buffer buffer, IoHandler handler) override {
      boost::asio::async_write(stream, buffer,
                               boost::asio::bind_executor(stream.get_executor(), std::move(handler)));
    }

    Stream stream;
  };

  std::shared_ptr<Base> impl_;
};

}  // namespace nolvane::relay
