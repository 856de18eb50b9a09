#include "core/net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/json.h"

namespace nolvane::core::net {

std::string error_reason_from_body(std::string_view body) {
  if (auto value = json::parse(body); value && value->if_object()) {
    for (const char* key : {"refused", "error"}) {
      const json::Value* v = value->find(key);
      if (v != nullptr && v->if_string() != nullptr) return *v->if_string();
    }
  }
  const auto first = body.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return "the server gave no reason";
  const auto last = body.find_last_not_of(" \t\r\n\f\v");
  return std::string(body.substr(first, last - first + 1));
}

namespace {

// curl_global_init is not thread-safe on every build; do it once.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct Collect {
  std::string* body;
  bool too_long = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto* into = static_cast<Collect*>(out);
  const std::size_t n = size * count;
  if (into->body->size() + n > kMaxHttpAnswerBytes) {
    into->too_long = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  into->body->append(data, n);
  return n;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
  long limit_ms = 30'000;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  expected<HttpAnswer, NetError> perform(const std::string& url, const Headers& headers,
                                         const std::string_view* post_body) {
    curl_easy_reset(curl);
    HttpAnswer answer;
    Collect into{&answer.body};
    char error_text[CURL_ERROR_SIZE] = {};
    HeaderList list;
    for (const auto& [name, value] : headers) {
      // "name:" alone is how libcurl is told to drop a header of its own.
      const std::string line = value.empty() ? name + ":" : name + ": " + value;
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) {
        return unexpected(NetError::connection_failed("the HTTP client could not be made: out of memory"));
      }
      (void)list.release();
      list.reset(next);
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is the caller's to read (the sign-in's hand-over is one).
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy from the environment is fine for the relay, but never for this
    // computer's own addresses.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &into);
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    if (post_body) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    if (into.too_long) {
      return unexpected(NetError::connection_failed(fmt::format(
          "reading the server's answer failed: the answer is longer than {} bytes", kMaxHttpAnswerBytes)));
    }
    if (rc != CURLE_OK) {
      return unexpected(http_failed(error_text[0] != '\0' ? std::string_view(error_text)
                                                          : std::string_view(curl_easy_strerror(rc))));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      answer.location = location;
    }
    return answer;
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

expected<HttpClient, NetError> HttpClient::make(std::chrono::milliseconds limit) {
  if (!curl_ready()) {
    return unexpected(
        NetError::connection_failed("the HTTP client could not be made: libcurl did not start"));
  }
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) {
    return unexpected(
        NetError::connection_failed("the HTTP client could not be made: curl_easy_init failed"));
  }
  impl->limit_ms = static_cast<long>(limit.count());
  return HttpClient(std::move(impl));
}

expected<HttpAnswer, NetError> HttpClient::get(const std::string& url, const Headers& headers) {
  return impl_->perform(url, headers, nullptr);
}

expected<HttpAnswer, NetError> HttpClient::post(const std::string& url, std::string_view body,
                                                const Headers& headers) {
  return impl_->perform(url, headers, &body);
}

}  // namespace nolvane::core::net
