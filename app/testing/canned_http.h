// A loopback HTTP server for tests that stands in for a provider's API
// (the Claude API, an Ollama server): it answers each request with one
// canned answer, or never answers, and keeps the request heads it read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace nolvane::app::testing {

class CannedHttp {
 public:
  explicit CannedHttp(std::string answer, bool silent = false) : answer_(std::move(answer)), silent_(silent) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (!silent_) thread_ = std::thread([this] { serve(); });
  }
  ~CannedHttp() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string heads() {
    std::lock_guard guard(mutex_);
    return heads_;
  }

 private:
  void serve() {
    for (;;) {
      const int peer = ::accept(listener_, nullptr, nullptr);
      if (peer < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(peer, buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard guard(mutex_);
        heads_ += head;
      }
      (void)!::write(peer, answer_.data(), answer_.size());
      ::close(peer);
    }
  }

  std::string answer_;
  bool silent_;
  int listener_ = -1;
  unsigned port_ = 0;
  std::mutex mutex_;
  std::string heads_;
  std::thread thread_;
};

// A whole answer with its length, closing the connection.
inline std::string http_answer(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace nolvane::app::testing
