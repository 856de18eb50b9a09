// Implementation of the relay test helpers (see test_client.h).
#include "relay/test_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "base/encoding.h"
#include "base/json.h"
#include "base/testing/child_process.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "mls/key_packages.h"

namespace nolvane::relay::testing {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {
constexpr auto kWait = std::chrono::seconds(5);
}

// --- process -----------------------------------------------------------------

RelayProcess::RelayProcess(std::string data_dir, std::vector<std::string> extra_args, bool test_sign_in) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {NOLVANE_RELAY_BINARY, "--listen", "127.0.0.1:0", "--data", data_dir};
  if (test_sign_in) args.push_back("--test-sign-in");
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = nolvane::testing::spawn_child(std::move(args), fds[1], fds[0]);
  close(fds[1]);
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  auto colon = line.rfind(':');
  if (line.find('\n') == std::string::npos || colon == std::string::npos) {
    stop();
    throw std::runtime_error("the relay printed no address: " + line);
  }
  port_ = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
}

RelayProcess::~RelayProcess() { stop(); }

bool RelayProcess::running() const {
  if (pid_ <= 0) return false;
  return waitpid(pid_, nullptr, WNOHANG) == 0;
}

void RelayProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(50'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nolvane-relay-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// --- HTTP ----------------------------------------------------------------------

HttpResult http_call(unsigned short port, const std::string& method, const std::string& target,
                     const std::string& body, const std::string& authorization, bool protocol) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(kWait);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (protocol) req.set("nolvane-protocol", "1");
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The answer to a HEAD has a length but no body.
  parser.skip(req.method() == http::verb::head);
  http::read(stream, buffer, parser);
  http::response<http::string_body> res = parser.release();
  HttpResult out{static_cast<int>(res.result_int()), res.body(), ""};
  if (auto it = res.find(http::field::content_length); it != res.end())
    out.content_length = std::string(it->value());
  if (auto it = res.find("X-Content-Type-Options"); it != res.end())
    out.content_type_options = std::string(it->value());
  if (auto it = res.find(http::field::location); it != res.end()) out.location = std::string(it->value());
  if (auto it = res.find(http::field::content_type); it != res.end())
    out.content_type = std::string(it->value());
  if (auto it = res.find("Content-Security-Policy"); it != res.end())
    out.content_security_policy = std::string(it->value());
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return out;
}

// --- WebSocket -------------------------------------------------------------------

struct WsClient::Impl {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  int refused_status = 0;
  std::string refused_body;
  int close_code = 0;
  std::string close_reason;
  bool closed = false;
  std::uint64_t next_id = 1;
  std::deque<std::string> notices;

  // Runs one async operation to its end or the wait limit.
  template <typename Start>
  beast::error_code run(Start start) {
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec, std::size_t = 0) {
      done = true;
      result = ec;
    });
    io.restart();
    io.run_for(kWait);
    if (!done) {
      beast::error_code ignored;
      ws.next_layer().cancel(ignored);
      io.restart();
      io.run();
      return net::error::timed_out;
    }
    return result;
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;

bool WsClient::upgrade(unsigned short port, const std::string& target, bool protocol_header,
                       const std::string& authorization) {
  impl_->ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  impl_->ws.set_option(
      websocket::stream_base::decorator([protocol_header, authorization](websocket::request_type& req) {
        if (protocol_header) req.set("nolvane-protocol", "1");
        if (!authorization.empty()) req.set(http::field::authorization, authorization);
      }));
  websocket::response_type res;
  beast::error_code ec = impl_->run([&](auto handler) {
    impl_->ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), target,
                              [handler](beast::error_code e) mutable { handler(e); });
  });
  if (ec) {
    impl_->refused_status = static_cast<int>(res.result_int());
    impl_->refused_body = res.body();
    return false;
  }
  return true;
}

int WsClient::refused_status() const { return impl_->refused_status; }
const std::string& WsClient::refused_body() const { return impl_->refused_body; }
int WsClient::close_code() const { return impl_->close_code; }
const std::string& WsClient::close_reason() const { return impl_->close_reason; }

void WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  beast::error_code ec;
  impl_->ws.write(net::buffer(text), ec);
}

void WsClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  beast::error_code ec;
  impl_->ws.write(net::buffer(bytes), ec);
}

std::optional<std::string> WsClient::read_text() {
  if (impl_->closed) return std::nullopt;
  beast::flat_buffer buffer;
  beast::error_code ec = impl_->run([&](auto handler) { impl_->ws.async_read(buffer, handler); });
  if (ec) {
    impl_->closed = true;
    impl_->close_code = impl_->ws.reason().code;
    impl_->close_reason = std::string(impl_->ws.reason().reason.c_str());
    return std::nullopt;
  }
  return beast::buffers_to_string(buffer.data());
}

bool WsClient::handshake(const std::string& identity, const crypto::SecretBytes& seed) {
  auto challenge = read_text();
  if (!challenge) return false;
  auto nonce = hex_decode(json_member_text(*challenge, "nonce"));
  if (!nonce) return false;
  Bytes message = concat(to_bytes("nolvane connect v1:"), to_bytes(identity), to_bytes(":"), *nonce);
  auto sig = crypto::ed25519_sign(seed, message);
  if (!sig) {
    ADD_FAILURE() << crypto::error_text(sig.error());
    return false;
  }
  send_text(R"({"proofs":[{"identity":)" + quote(identity) + R"(,"sig":")" + hex_encode(*sig) +
            R"("}],"t":"hello"})");
  for (;;) {
    auto frame = read_text();
    if (!frame) return false;
    if (json_member_text(*frame, "t") == "ready") return true;
  }
}

std::string WsClient::request(const std::string& json_without_id) {
  auto parsed = json::parse(json_without_id);
  if (!parsed || !parsed->if_object()) throw std::runtime_error("not a JSON object: " + json_without_id);
  json::Value o = std::move(*parsed);
  std::uint64_t id = impl_->next_id++;
  o.set("id", id);
  send_text(json::write(o));
  for (;;) {
    auto frame = read_text();
    if (!frame) return "<closed " + std::to_string(impl_->close_code) + ">";
    auto v = json::parse(*frame);
    if (!v) throw std::runtime_error("the relay sent a frame that is not JSON: " + *frame);
    const json::Value* t = v->find("t");
    const json::Value* got = v->find("id");
    if (t && t->if_string() && *t->if_string() == "re" && got && got->if_unsigned() == id) return *frame;
    impl_->notices.push_back(*frame);
  }
}

std::size_t WsClient::kept_notices() const { return impl_->notices.size(); }

std::optional<std::string> WsClient::next_notice() {
  if (!impl_->notices.empty()) {
    std::string n = std::move(impl_->notices.front());
    impl_->notices.pop_front();
    return n;
  }
  return read_text();
}

// --- people and devices -------------------------------------------------------------

std::string quote(const std::string& text) { return json::quote(text); }
std::string b64(BytesView bytes) { return base64_encode(bytes); }
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string json_member_text(const std::string& text, const std::string& key) {
  auto v = json::parse(text);
  const json::Value* m = v && v->if_object() ? v->find(key) : nullptr;
  if (!m) return {};
  if (const std::string* s = m->if_string()) return *s;
  return json::write(*m);
}

bool json_has(const std::string& text, const std::string& key) {
  auto v = json::parse(text);
  return v && v->if_object() && v->find(key);
}

Json Json::parse(std::string_view text) {
  auto v = json::parse(text, json::DuplicateKeys::refuse);
  if (!v) throw std::runtime_error("not JSON (" + v.error() + "): " + std::string(text));
  auto root = std::make_shared<const json::Value>(std::move(*v));
  const json::Value* top = root.get();
  return Json(std::move(root), top);
}

Json Json::at(std::string_view key) const {
  const json::Value* m = value_->if_object() ? value_->find(key) : nullptr;
  if (!m) throw std::runtime_error("no member " + std::string(key) + " in " + json::write(*value_));
  return Json(root_, m);
}

Json Json::operator[](std::size_t index) const {
  const json::Array* a = value_->if_array();
  if (!a || index >= a->size())
    throw std::runtime_error("no element " + std::to_string(index) + " in " + json::write(*value_));
  return Json(root_, &(*a)[index]);
}

bool Json::contains(std::string_view key) const { return value_->if_object() && value_->find(key); }

std::size_t Json::size() const {
  const json::Array* a = value_->if_array();
  if (!a) throw std::runtime_error("not a list: " + json::write(*value_));
  return a->size();
}

const std::string& Json::text() const {
  const std::string* s = value_->if_string();
  if (!s) throw std::runtime_error("not text: " + json::write(*value_));
  return *s;
}

std::int64_t Json::whole() const {
  auto n = value_->if_int64();
  if (!n) throw std::runtime_error("not a whole number: " + json::write(*value_));
  return *n;
}

bool Json::flag() const {
  auto b = value_->if_bool();
  if (!b) throw std::runtime_error("not true or false: " + json::write(*value_));
  return *b;
}

bool Json::is_null() const { return value_->is_null(); }

std::string Json::write() const { return json::write(*value_); }

namespace {
std::string base64url(BytesView bytes) {
  std::string t = base64_encode(bytes);
  while (!t.empty() && t.back() == '=') t.pop_back();
  for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return t;
}
}  // namespace

std::string signup_token(unsigned short port, const std::string& email) {
  std::string verifier = base64url(crypto::random_bytes_or_throw(32, "random"));
  std::string challenge = base64url(crypto::sha256(to_bytes(verifier)));
  auto start = http_call(port, "POST", "/auth/start",
                         R"({"provider":"google","challenge":")" + challenge + R"(","port":45678})");
  if (start.status != 200) throw std::runtime_error("auth/start: " + start.body);
  std::string login = json_member_text(start.body, "login");
  std::string url = json_member_text(start.body, "url");
  std::string path = url.substr(url.find('/', std::string("http://").size()));
  // The browser stand-in: open the provider page, then send the form.
  auto page = http_call(port, "GET", path, "", "", false);
  if (page.status != 200) throw std::runtime_error("provider page: " + page.body);
  std::string done_path = path.substr(0, path.find('?')) + "/done?state=" + login + "&email=" + email;
  auto done = http_call(port, "GET", done_path, "", "", false);
  if (done.status != 302) throw std::runtime_error("provider done: " + done.body);
  std::string code = done.location.substr(done.location.find("code=") + 5);
  auto result =
      http_call(port, "POST", "/auth/result",
                R"({"login":")" + login + R"(","verifier":")" + verifier + R"(","code":")" + code + R"("})");
  std::string token = json_member_text(result.body, "signup");
  if (token.empty()) throw std::runtime_error("auth/result: " + result.body);
  return token;
}

TestPerson sign_up(unsigned short port, const std::string& email, const std::string& nickname) {
  std::string token = signup_token(port, email);
  TestPerson person;
  person.account = crypto::ed25519_from_seed(crypto::random_bytes_or_throw(32, "random"));
  auto made = http_call(port, "POST", "/signup",
                        R"({"signup":")" + token + R"(","nickname":")" + nickname + R"(","accountKey":")" +
                            hex_encode(person.account.public_key) + R"("})");
  if (made.status != 200) throw std::runtime_error("signup: " + made.body);
  person.person = json_member_text(made.body, "person");
  person.nickname = json_member_text(made.body, "nickname");
  person.session = json_member_text(made.body, "session");
  return person;
}

Bytes device_vouch(const TestPerson& person, BytesView signature_key) {
  return crypto::ed25519_sign(person.account.seed,
                              concat(to_bytes("nolvane device vouch v1:"), signature_key))
      .value();
}

Bytes agent_vouch(const TestPerson& person, const std::string& identity, BytesView signature_key) {
  const std::uint8_t zero[1] = {0};
  return crypto::ed25519_sign(person.account.seed, concat(to_bytes("nolvane agent vouch v1:"),
                                                          to_bytes(identity), BytesView(zero), signature_key))
      .value();
}

TestDevice publish_device(unsigned short port, const TestPerson& person, const std::string& device_part) {
  TestDevice device;
  device.identity = person.person + "/" + device_part;
  device.key = crypto::ed25519_from_seed(crypto::random_bytes_or_throw(32, "random"));
  auto res = http_call(port, "POST", "/devices",
                       R"({"identity":")" + device.identity + R"(","signatureKey":")" +
                           hex_encode(device.key.public_key) + R"(","vouch":")" +
                           hex_encode(device_vouch(person, device.key.public_key)) + R"("})",
                       "Bearer " + person.session);
  if (res.status != 200)
    throw std::runtime_error("POST /devices: " + std::to_string(res.status) + " " + res.body);
  return device;
}

WsClient connect_device(unsigned short port, const TestDevice& device) {
  WsClient client;
  if (!client.upgrade(port, "/connect?identity=" + device.identity))
    throw std::runtime_error("upgrade refused");
  if (!client.handshake(device.identity, device.key.seed)) {
    throw std::runtime_error("handshake failed: " + std::to_string(client.close_code()) + " " +
                             client.close_reason());
  }
  return client;
}

// --- role records ----------------------------------------------------------------------

namespace {
std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i] + "\"";
  return out + "]";
}
}  // namespace

std::string ordinary_record(const std::string& room, std::uint64_t n, const std::string& prev,
                            const std::string& owner, const std::vector<std::string>& admins,
                            const std::string& by, std::int64_t at, const std::string& ceiling) {
  return R"({"room":")" + room + R"(","n":)" + std::to_string(n) + R"(,"prev":")" + prev + R"(","owner":")" +
         owner + R"(","admins":)" + id_list(admins) +
         R"(,"settings":{"defaultAgents":"allowed","noAgents":[],"agentCeiling":)" + ceiling +
         R"(,"suspiciousOff":false,"agentFiles":"review"},"by":")" + by + R"(","at":)" + std::to_string(at) +
         "}";
}

std::string private_record(const std::string& room, const std::string& a, const std::string& b,
                           const std::string& by, std::int64_t at) {
  return R"({"room":")" + room + R"(","n":0,"prev":"","private":)" +
         id_list({std::min(a, b), std::max(a, b)}) + R"(,"by":")" + by + R"(","at":)" + std::to_string(at) +
         "}";
}

std::string sign_record(const TestPerson& signer, const std::string& text) {
  return hex_encode(
      crypto::ed25519_sign(signer.account.seed, concat(to_bytes("nolvane roles v1:"), to_bytes(text)))
          .value());
}

std::string record_hash(const std::string& text) { return hex_encode(crypto::sha256(to_bytes(text))); }

Bytes key_package(const std::string& identity, const crypto::Ed25519KeyPair& key, bool last_resort,
                  const std::string& salt) {
  static std::map<std::string, Bytes> made;
  std::string name =
      identity + "|" + hex_encode(key.public_key) + "|" + (last_resort ? "r" : "s") + "|" + salt;
  if (auto it = made.find(name); it != made.end()) return it->second;
  mls::Signer signer{key.seed.copy(), key.public_key};
  auto bundle = mls::build_key_package(signer, mls::basic_credential(identity), last_resort, now_ms());
  if (!bundle) throw std::runtime_error("building a key package: " + bundle.error().text);
  return made[name] = mls::key_package_message(bundle->key_package);
}

}  // namespace nolvane::relay::testing
