/*
 * Checks the relay's settings, binds its listening socket and runs the whole service from one
 * event loop on the thread that calls run(). The constructor does everything that can be refused,
 * so a bad address, TLS file or port ends in an exception before any connection is accepted. run()
 * then starts three coroutines, for accepting, sweeping and ending pairings, which share one relay
 * and take turns on that loop, so a long step in one holds up the others. Accepted sockets are
 * handed on to serve_connection. stop() closes the listener and the connections, and shortly after
 * stops the loop, which lets run() return.
 */
#include "relay/server.h"

#include <malloc.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "relay/connection.h"
#include "relay/pairing.h"
#include "relay/relay.h"

namespace nolvane::relay {
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Splits at the last colon, so an IPv6 address keeps its own: "[::1]:8443" gives host "::1" and
// port 8443. On false, `host` may already have been overwritten; `port` is set only on success.
// Port 0 passes and leaves the choice to the system.
bool split_host_port(const std::string& text, std::string& host, unsigned short& port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  std::string digits = text.substr(colon + 1);
  unsigned value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first non-digit without an error, so "80x" is caught only by the end
  // check; "70000" parses and falls to the range check.
  if (ec != std::errc() || p != digits.data() + digits.size() || value > 65535 || digits.empty())
    return false;
  port = static_cast<unsigned short>(value);
  return true;
}

struct Server::Impl {
  explicit Impl(RelaySettings settings)
      : io(1), relay(std::move(settings), hub), acceptor(io), signals(io, SIGINT, SIGTERM) {}

  // The order of members matters: the acceptor and signals are built on `io`, and the relay's
  // constructor is handed the hub.
  net::io_context io;
  ConnectionHub hub;
  Relay relay;
  tcp::acceptor acceptor;
  net::signal_set signals;

  net::awaitable<void> sweep_loop() {
    net::steady_timer timer(io);
    for (;;) {
      try {
        // The exception must not leave the coroutine: it is spawned detached, so the loop would
        // end without a word and nothing would be swept again.
        relay.sweep();
      } catch (const std::exception& e) {
        // A failing store is swept on the next round.
        spdlog::error("the sweep failed: {}", e.what());
      }
      // glibc keeps freed memory of closed connections for reuse; hand what
      // is free at the top of its heaps back to the system.
      malloc_trim(0);
      timer.expires_after(std::chrono::minutes(1));
      auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
    }
  }

  // Pairing attempts end on time even when nobody acts on them.
  net::awaitable<void> pairing_loop() {
    const auto& s = relay.settings();
    // A quarter of the shorter limit, kept within 20 to 1000 ms: a limit of 200 ms is checked
    // every 50 ms, one of 60000 ms every second.
    auto tick = std::chrono::milliseconds(
        std::clamp<std::int64_t>(std::min(s.pair_unjoined_ms, s.pair_total_ms) / 4, 20, 1000));
    net::steady_timer timer(io);
    for (;;) {
      relay.pairings().expire(relay.now(), s.pair_unjoined_ms, s.pair_total_ms);
      timer.expires_after(tick);
      auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
    }
  }

  net::awaitable<void> accept_loop() {
    bool v6 = acceptor.local_endpoint().address().is_v6();
    net::steady_timer pause(io);
    bool short_of_resources = false;
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      // Accept errors are the system's own numbers; compared by value, as the
      // error categories do not survive the sanitizers' type checks.
      const int code = ec.value();
      // Closing the acceptor in stop() ends the wait this way.
      if (ec && code == ECANCELED) co_return;
      if (ec && (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM)) {
        // The waiting connection stays in the backlog and the listener stays
        // readable: trying again at once would spin a core and serve nobody.
        if (!short_of_resources)
          spdlog::warn("accepting a connection failed: {}; trying again every 100 ms", std::strerror(code));
        short_of_resources = true;
        pause.expires_after(std::chrono::milliseconds(100));
        auto [pec] = co_await pause.async_wait(net::as_tuple(net::use_awaitable));
        if (pec) co_return;
        continue;
      }
      // Other errors, such as a peer that left while queued, concern one connection only.
      if (ec) continue;
      if (short_of_resources) spdlog::info("accepting connections again");
      short_of_resources = false;
      // release() gives up the descriptor, so `socket` no longer closes it when it goes out of
      // scope.
      serve_connection(io, relay, hub, socket.release(), v6);
    }
  }
};

namespace {

// Each connection holds a descriptor; the soft limit (often 1024) would cap
// the relay far below what it can serve.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t before = limit.rlim_cur;
  // A process may raise its soft limit up to the hard one without privileges.
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    spdlog::warn("the descriptor limit stays at {}", before);
    return;
  }
  spdlog::info("descriptor limit raised from {} to {}", before, limit.rlim_cur);
}

}  // namespace

Server::Server(RelaySettings settings) {
  std::string host;
  unsigned short port = 0;
  if (!split_host_port(settings.listen, host, port)) {
    throw std::runtime_error("--listen needs host:port, not " + settings.listen);
  }
  boost::system::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) throw std::runtime_error("--listen needs an IP address, not " + host);
  if (settings.test_sign_in && !address.is_loopback()) {
    throw std::runtime_error(
        "--test-sign-in signs anyone in by e-mail alone; it is for loopback addresses only");
  }
  bool tls = !settings.tls_cert.empty() || !settings.tls_key.empty();
  if (tls && (settings.tls_cert.empty() || settings.tls_key.empty())) {
    throw std::runtime_error("TLS needs both --tls-cert and --tls-key");
  }
  if (!tls && !address.is_loopback()) {
    throw std::runtime_error("refusing to listen on " + host +
                             " without TLS; plain connections are for loopback only");
  }
  if (settings.data_dir.empty()) throw std::runtime_error("--data needs a folder");
  raise_descriptor_limit();
  if (const char* fault = std::getenv("NOLVANE_RELAY_TEST_STORAGE_FAULT"))
    settings.storage_fault_identity = fault;
  if (const char* spare = std::getenv("NOLVANE_RELAY_TEST_SPARE_PAGES"))
    settings.test_spare_pages = std::atoll(spare);
  // `settings` is moved from here on; later reads go through the relay's copy.
  impl_ = std::make_unique<Impl>(std::move(settings));
  if (tls) {
    try {
      impl_->hub.use_tls(impl_->relay.settings().tls_cert, impl_->relay.settings().tls_key);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("the TLS certificate or key could not be loaded: ") + e.what());
    }
  }
  tcp::endpoint endpoint(address, port);
  impl_->acceptor.open(endpoint.protocol());
  // Lets a restarted relay bind while connections of the previous run linger in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint, ec);
  if (ec)
    throw std::runtime_error("cannot listen on " + impl_->relay.settings().listen + ": " + ec.message());
  impl_->acceptor.listen();
  // Must follow the bind: with port 0 the real port is known only now.
  if (impl_->relay.settings().public_url.empty()) {
    impl_->relay.set_public_url((tls ? "https://" : "http://") + bound_address());
  }
  spdlog::info("listening on {} ({}), data in {}", bound_address(), tls ? "TLS" : "plain, loopback only",
               impl_->relay.settings().data_dir);
  if (impl_->relay.settings().test_sign_in) {
    spdlog::info("sign-in: the built-in test provider, which signs anyone in by e-mail alone");
  } else {
    spdlog::warn("no sign-in provider is configured; sign-in is refused");
  }
}

Server::~Server() = default;

// Asks the socket rather than the settings, so it needs an open acceptor: local_endpoint() throws
// once stop() has closed it.
std::string Server::bound_address() const {
  auto endpoint = impl_->acceptor.local_endpoint();
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

void Server::run() {
  impl_->signals.async_wait([this](boost::system::error_code, int) { stop(); });
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
  net::co_spawn(impl_->io, impl_->sweep_loop(), net::detached);
  net::co_spawn(impl_->io, impl_->pairing_loop(), net::detached);
  impl_->io.run();
}

void Server::stop() {
  // Posted, so that a caller on another thread never touches the acceptor or hub while the loop is
  // using them.
  net::post(impl_->io, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->hub.close_all();
    impl_->signals.cancel(ignored);
    // Give open connections a moment to send their close frames.
    auto timer = std::make_shared<net::steady_timer>(impl_->io, std::chrono::milliseconds(200));
    // The handler holds `timer` to keep it alive: its destruction would cancel the wait and stop
    // the loop at once. The explicit stop is needed because the sweep and pairing timers would
    // keep run() going.
    timer->async_wait([this, timer](boost::system::error_code) { impl_->io.stop(); });
  });
}

}  // namespace nolvane::relay
