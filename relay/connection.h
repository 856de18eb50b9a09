// Serving accepted TCP connections: HTTP calls and the WebSocket of one
// identity (challenge, hello, ready, requests, notices, keep-alive). All on
// the relay's one I/O thread.
#pragma once

#include <memory>
#include <string>

#include "relay/relay.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace nolvane::relay {

// The live WebSocket connections, by identity.
class ConnectionHub : public Hub {
 public:
  ConnectionHub();
  ~ConnectionHub() override;
  void send(const std::string& identity, const std::string& text, const void* except = nullptr) override;
  void send_replacing(const std::string& identity, const std::string& key, const std::string& text,
                      const void* except = nullptr) override;
  void close_identity(const std::string& identity, const std::string& reason) override;
  bool is_live(const std::string& identity) const override;
  void send_to(const void* connection, const std::string& text) override;
  // Serves every later connection with TLS; throws when the files do not load.
  void use_tls(const std::string& cert_pem_path, const std::string& key_pem_path);
  // Closes every connection with 1001 (shutting down).
  void close_all();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Serves one accepted socket (given as its descriptor, owned from here on).
void serve_connection(boost::asio::io_context& io, Relay& relay, ConnectionHub& hub, int socket_fd,
                      bool ipv6);

}  // namespace nolvane::relay
