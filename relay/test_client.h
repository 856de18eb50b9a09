// Test helpers: the relay as a child process on 127.0.0.1 port 0, plain HTTP
// calls, a WebSocket client that runs the handshake, and builders of the MLS
// and role-record bytes the relay reads. Used by relay_tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "crypto/ed25519.h"
#include "proto/testing/wire_messages.h"

namespace nolvane::relay::testing {

// A running nolvane-relay; killed when dropped.
class RelayProcess {
 public:
  // With `test_sign_in` the relay serves its built-in sign-in provider.
  explicit RelayProcess(std::string data_dir, std::vector<std::string> extra_args = {},
                        bool test_sign_in = true);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  unsigned short port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool running() const;
  void stop();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  unsigned short port_ = 0;
};

// A fresh temporary folder, removed when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct HttpResult {
  int status = 0;
  std::string body;
  std::string location;
  std::string content_type;
  std::string content_security_policy;
  std::string content_length;
  std::string content_type_options;
};

HttpResult http_call(unsigned short port, const std::string& method, const std::string& target,
                     const std::string& body = "", const std::string& authorization = "",
                     bool protocol = true);

// A WebSocket connection after its upgrade. Reads wait at most 5 s.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;

  // Upgrades; on a refused upgrade returns false and keeps the status and body.
  bool upgrade(unsigned short port, const std::string& target, bool protocol_header = true,
               const std::string& authorization = "");
  int refused_status() const;
  const std::string& refused_body() const;

  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // The next text frame, or nothing when the connection closed (see close_code).
  std::optional<std::string> read_text();
  int close_code() const;
  const std::string& close_reason() const;

  // Challenge, hello signed with `seed`, ready. False when the relay closed.
  bool handshake(const std::string& identity, const crypto::SecretBytes& seed);

  // Sends a request (a JSON object text without "id") and returns the answer
  // frame; notices that arrive meanwhile are kept for next_notice().
  std::string request(const std::string& json_without_id);
  std::optional<std::string> next_notice();
  // Notices that arrived during request() and were not taken yet.
  std::size_t kept_notices() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An account made through the test provider and sign-up.
struct TestPerson {
  std::string person;
  std::string nickname;
  std::string session;
  crypto::Ed25519KeyPair account;
};

struct TestDevice {
  std::string identity;
  crypto::Ed25519KeyPair key;
};

TestPerson sign_up(unsigned short port, const std::string& email, const std::string& nickname);
// The sign-in through the test provider alone: the sign-up token of a new person.
std::string signup_token(unsigned short port, const std::string& email);
Bytes device_vouch(const TestPerson& person, BytesView signature_key);
Bytes agent_vouch(const TestPerson& person, const std::string& identity, BytesView signature_key);
TestDevice publish_device(unsigned short port, const TestPerson& person, const std::string& device_part);
// A connected client of the device, past ready.
WsClient connect_device(unsigned short port, const TestDevice& device);

// MLS bytes with just the fields the relay reads.
using proto::testing::application_message;
using proto::testing::commit_message;
using proto::testing::group_info;
// A KeyPackage signed with `key` as the MLS library makes them, with the
// relay's clock inside its lifetime. The same arguments give the same bytes
// within one test binary, so tests can compare what they took.
Bytes key_package(const std::string& identity, const crypto::Ed25519KeyPair& key, bool last_resort,
                  const std::string& salt);

// Role record texts in their written form, and the signature as hex.
std::string ordinary_record(const std::string& room, std::uint64_t n, const std::string& prev,
                            const std::string& owner, const std::vector<std::string>& admins,
                            const std::string& by, std::int64_t at, const std::string& ceiling = "null");
std::string private_record(const std::string& room, const std::string& a, const std::string& b,
                           const std::string& by, std::int64_t at);
std::string sign_record(const TestPerson& signer, const std::string& text);
std::string record_hash(const std::string& text);

// Small JSON helpers over base/json for the tests.
std::string json_member_text(const std::string& json, const std::string& key);  // "" when absent
bool json_has(const std::string& json, const std::string& key);

// An answer read for checks: text that does not read (a key twice
// included), a member or element that is not there, or a value of another
// kind throws, which fails the test that met it. Copies share the text read.
class Json {
 public:
  static Json parse(std::string_view text);

  Json at(std::string_view key) const;
  Json operator[](std::size_t index) const;
  bool contains(std::string_view key) const;
  // Of an array.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const std::string& text() const;
  std::int64_t whole() const;
  bool flag() const;
  bool is_null() const;
  // The value written back as the relay writes it: compact, in its order.
  std::string write() const;

 private:
  Json(std::shared_ptr<const json::Value> root, const json::Value* value)
      : root_(std::move(root)), value_(value) {}
  std::shared_ptr<const json::Value> root_;
  const json::Value* value_;
};
std::string quote(const std::string& text);  // a JSON string literal
std::string b64(BytesView bytes);
std::int64_t now_ms();

}  // namespace nolvane::relay::testing
