/*
 * Makes HTTP requests over one libcurl handle that is reused from call to call. Plain requests
 * collect a body of limited size in memory under a total time limit. Streamed ones pass the body
 * to a sink or read it from a file descriptor, and are ended by a stall limit instead. libcurl's
 * callbacks run inside curl_easy_perform and record why they stopped in a state object on the
 * caller's stack, which is read before libcurl's own result code. The shared handle means one
 * client must not run two requests at the same time.
 */
#include "core/net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/json.h"

namespace nolvane::core::net {

// Tries the text under "refused", then the one under "error", then the body itself. A value that
// is not a text is passed over, so {"refused":1,"error":"x"} gives "x". A JSON object with neither
// text comes back as its raw, trimmed text.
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
  // Both ends are inclusive, hence the + 1: for "  oops\n" first is 2 and last is 5, which gives 4
  // characters.
  return std::string(body.substr(first, last - first + 1));
}

namespace {

// curl_global_init is not thread-safe on every build; do it once.
bool curl_ready() {
  // The static is set up once even when threads arrive together, and its outcome is kept: after a
  // failed start, every later HttpClient::make fails as well.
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
  // The check comes before the append, so the body never grows past the limit; an answer of
  // exactly kMaxHttpAnswerBytes still fits.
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

// One streamed transfer's state, shared with libcurl's callbacks.
struct Stream {
  CURL* curl = nullptr;
  DownloadSink* sink = nullptr;  // null for a PUT, whose 2xx body is dropped
  // Set once the status has been looked at, so that the sink is asked and begun at most once per
  // transfer.
  bool decided = false;
  bool to_sink = false;  // the body goes to the sink (or, for a PUT, nowhere)
  // One of our callbacks ended the transfer: the sink declined or the source file failed. For the
  // file, read_error says why; for the sink it stays empty.
  bool stopped = false;
  // The final answer's head is complete. A later failure is then reported for the body or the
  // answer's text, not for the head.
  bool head_done = false;
  // Points at the answer's body and takes what does not go to the sink, such as the text of a
  // refusal.
  std::string* text = nullptr;
  bool too_long = false;
  // the PUT's source
  int fd = -1;
  std::uint64_t left = 0;
  std::string read_error;
  // progress, for the stall limit
  using Instant = std::chrono::steady_clock::time_point;
  bool connected = false;
  Instant last{};
  // Real counts start at 0, so -1 makes the first progress call count as movement.
  curl_off_t last_down = -1, last_up = -1;
  int last_queued = -1;  // bytes of ours still in the socket's send queue
  // The client's one connection: libcurl keeps it between requests.
  curl_socket_t* socket = nullptr;
  std::chrono::milliseconds stall{30'000};
  bool stalled = false;
  const std::function<bool()>* quitting = nullptr;
  bool quit = false;
};

// For a PUT, "wanted" means any 2xx status; for a download the sink decides by itself.
bool wanted(Stream& s, long status) {
  if (s.sink == nullptr) return status >= 200 && status <= 299;
  return s.sink->wants(status);
}

std::size_t stream_write(char* data, std::size_t size, std::size_t count, void* out) {
  auto* s = static_cast<Stream*>(out);
  const std::size_t n = size * count;
  // The status is known by the time body bytes arrive, so the first piece settles where all of
  // them go. begin() has to succeed before the first write().
  if (!s->decided) {
    long status = 0;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
    s->decided = true;
    s->head_done = true;
    s->to_sink = wanted(*s, status);
    if (s->to_sink && s->sink != nullptr && !s->sink->begin(status)) {
      s->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (s->to_sink) {
    // Returning n tells libcurl the piece was taken, which is how a successful PUT's body is
    // dropped. Empty pieces do not reach the sink.
    if (s->sink == nullptr || n == 0) return n;
    if (!s->sink->write(BytesView(reinterpret_cast<const std::uint8_t*>(data), n))) {
      s->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (s->text->size() + n > kMaxHttpAnswerBytes) {
    s->too_long = true;
    return CURL_WRITEFUNC_ERROR;
  }
  s->text->append(data, n);
  return n;
}

std::size_t stream_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto* s = static_cast<Stream*>(out);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim answers such as 100 Continue also end in an empty line; a status below 200 means the
    // real head is still to come.
    if (status >= 200) s->head_done = true;
  }
  return n;
}

std::size_t stream_read(char* buffer, std::size_t size, std::size_t count, void* in) {
  auto* s = static_cast<Stream*>(in);
  // Never reads past the size that was announced, even if the file has grown. With 5000 bytes
  // left, the calls ask for at most 4096, then 904, then return 0, which ends the upload.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({size * count, 4096, s->left}));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t got = ::read(s->fd, buffer, want);
    // A signal interrupted the read before any byte came, so it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      s->read_error = std::strerror(errno);
    } else if (got == 0) {
      // Bytes are still owed here, as `want` is not 0, so the end of the file means it shrank
      // after its size was taken.
      s->read_error = "the file is shorter than it was";
    } else {
      s->left -= static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
    s->stopped = true;
    return CURL_READFUNC_ABORT;
  }
}

int note_socket(void* p, curl_socket_t socket, curlsocktype) {
  *static_cast<curl_socket_t*>(p) = socket;
  return CURL_SOCKOPT_OK;
}

// Called once the connection is made (or reused), before the request goes out.
int stream_connected(void* p, char*, char*, int, int) {
  auto* s = static_cast<Stream*>(p);
  // The stall clock starts from this moment; until then the connect limit governs the wait.
  s->connected = true;
  s->last = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

// Bytes handed to the socket count only once they leave it: a large send
// buffer can hold many seconds of a slow upload, which still moves.
int send_queue(curl_socket_t socket) {
  // -1 means the queue length is not known. A repeated -1 is no change, so the stall check then
  // rests on libcurl's counts alone.
  if (socket == CURL_SOCKET_BAD) return -1;
  int queued = -1;
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

int stream_progress(void* p, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* s = static_cast<Stream*>(p);
  // Asked before anything else, so quitting also works while connecting. The inner check is needed
  // because the pointer may lead to an empty std::function, and calling that throws.
  if (s->quitting != nullptr && *s->quitting && (*s->quitting)()) {
    s->quit = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  // Only an upload has a file descriptor of 0 or more, so downloads skip the socket query.
  const int queued = s->fd >= 0 && s->socket != nullptr ? send_queue(*s->socket) : -1;
  // Any change counts as life, including a send queue that shrinks while libcurl's own counts
  // stand still. Before the connection is made, each call restarts the clock.
  if (!s->connected || down != s->last_down || up != s->last_up || queued != s->last_queued) {
    s->last_down = down;
    s->last_up = up;
    s->last_queued = queued;
    s->last = now;
    return 0;
  }
  // A non-zero return makes libcurl give up with CURLE_ABORTED_BY_CALLBACK; the flag is what later
  // tells a stall from quitting.
  if (now - s->last > s->stall) {
    s->stalled = true;
    return 1;
  }
  return 0;
}

// A plain request's progress: only whether the program quits.
int quit_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* quitting = static_cast<const std::function<bool()>*>(p);
  return (*quitting)() ? 1 : 0;
}

}  // namespace

// Owns the libcurl handle and the values that must last between requests. It lives on the heap, so
// the addresses given to libcurl stay valid when the HttpClient is moved.
struct HttpClient::Impl {
  CURL* curl = nullptr;
  std::function<bool()> quitting;
  long limit_ms = 30'000;
  long connect_ms = 0;  // libcurl's own when 0
  // note_socket runs only when a new socket is made, so the number is kept here and not in the
  // per-request Stream; a later request on the same connection brings no new note.
  curl_socket_t socket = CURL_SOCKET_BAD;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  // Sets what every request shares; the caller's header list must outlive the call.
  expected<HeaderList, NetError> headers_of(const Headers& headers) {
    HeaderList list;
    for (const auto& [name, value] : headers) {
      // "name:" alone is how libcurl is told to drop a header of its own.
      const std::string line = value.empty() ? name + ":" : name + ": " + value;
      // On failure the list built so far is untouched and still owned by `list`. On success the
      // returned head can be the pointer `list` already holds, so it must be released first;
      // reset() alone would free the list it is about to keep.
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) {
        return unexpected(NetError::connection_failed("the HTTP client could not be made: out of memory"));
      }
      (void)list.release();
      list.reset(next);
    }
    return list;
  }

  // Runs one streamed transfer. A download passes a sink, an fd of -1 and no size; an upload
  // passes a null sink, its fd and the size. The fd is read from its current position and is not
  // closed here.
  expected<StreamedAnswer, TransferFailure> stream(const std::string& url, const Headers& headers,
                                                   const TransferLimits& limits, DownloadSink* sink, int fd,
                                                   std::optional<std::uint64_t> put_size) {
    using Stage = TransferFailure::Stage;
    // Clears every option of the request before, such as its upload mode or its pointers to a
    // finished Stream, but keeps open connections for reuse.
    curl_easy_reset(curl);
    StreamedAnswer answer;
    Stream s;
    s.curl = curl;
    s.sink = sink;
    s.text = &answer.body;
    s.fd = fd;
    s.left = put_size.value_or(0);
    s.stall = limits.stall;
    // The quit check in the limits wins over the one given to set_quitting; either may be empty.
    s.quitting = limits.quitting ? &limits.quitting : &quitting;
    s.last = std::chrono::steady_clock::now();
    s.socket = &socket;
    char error_text[CURL_ERROR_SIZE] = {};
    auto list = headers_of(headers);
    if (!list) return unexpected(TransferFailure{Stage::Head, list.error().text()});
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // No total time is set for streamed transfers: a large file may take as long as it needs while
    // bytes keep moving, and stream_progress ends it when they stop.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stream_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, stream_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, note_socket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &socket);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, stream_connected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &s);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stream_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &s);
    if (*list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list->get());
    if (put_size) {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, stream_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &s);
      // Announces exactly the number of bytes that stream_read will hand out, so both must come
      // from the same put_size.
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*put_size));
    }
    const CURLcode rc = curl_easy_perform(curl);
    // Our own flags come before libcurl's code, which for these cases only says that a callback
    // failed.
    if (s.stopped) return unexpected(TransferFailure{Stage::Stopped, s.read_error});
    if (s.too_long) {
      return unexpected(TransferFailure{
          Stage::AnswerText, fmt::format("the answer is longer than {} bytes", kMaxHttpAnswerBytes)});
    }
    if (rc != CURLE_OK) {
      // The most exact reason wins: quitting, then a stall, then libcurl's detailed message, then
      // its general text for the code.
      std::string text = s.quit      ? std::string("the program quits")
                         : s.stalled ? fmt::format("nothing moved for {} ms", limits.stall.count())
                         : error_text[0] != '\0' ? std::string(error_text)
                                                 : std::string(curl_easy_strerror(rc));
      if (!s.head_done) return unexpected(TransferFailure{Stage::Head, std::move(text)});
      return unexpected(TransferFailure{s.to_sink ? Stage::Body : Stage::AnswerText, std::move(text)});
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    if (!s.decided) {
      // An empty body: the sink still learns the status.
      s.decided = true;
      s.to_sink = wanted(s, answer.status);
      // With no body, stream_write may never have run, so begin() is called here and its refusal
      // has no callback to go through.
      if (s.to_sink && sink != nullptr && !sink->begin(answer.status)) {
        return unexpected(TransferFailure{Stage::Stopped, {}});
      }
    }
    // For a PUT this is true on any 2xx, with an empty body; when false, the body holds the
    // server's text, for instance a reason for error_reason_from_body.
    answer.streamed = s.to_sink;
    return answer;
  }

  // Runs one plain request, a GET when post_body is null and a POST otherwise. The bool in a
  // failure says whether the answer's head had come in, which get_or_failure passes on to its
  // caller.
  expected<HttpAnswer, HttpFailure> perform(const std::string& url, const Headers& headers,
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
        return unexpected(
            HttpFailure{NetError::connection_failed("the HTTP client could not be made: out of memory")});
      }
      (void)list.release();
      list.reset(next);
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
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
    if (quitting) {
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, quit_progress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &quitting);
    }
    if (post_body) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // libcurl does not copy the body, which must therefore stay alive until the perform call
      // returns. The explicit size on the next line lets it hold zero bytes and spares it a
      // terminator.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    // Checked before the result code, which would only report a write error. Some of the body had
    // arrived, so the head is known to be in.
    if (into.too_long) {
      return unexpected(HttpFailure{
          NetError::connection_failed(fmt::format(
              "reading the server's answer failed: the answer is longer than {} bytes", kMaxHttpAnswerBytes)),
          true});
    }
    // Read before the failures are sorted, because a status of 0 is how they tell that no answer
    // had begun.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    if (rc == CURLE_ABORTED_BY_CALLBACK)
      return unexpected(HttpFailure{http_failed("the program quits"), answer.status != 0});
    if (rc != CURLE_OK) {
      // A status known means the head came in and the body did not.
      return unexpected(
          HttpFailure{http_failed(error_text[0] != '\0' ? std::string_view(error_text)
                                                        : std::string_view(curl_easy_strerror(rc))),
                      answer.status != 0});
    }
    char* location = nullptr;
    // With redirects not followed, libcurl gives the address it would have gone to, already made
    // absolute, or null when the answer is no redirect.
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      answer.location = location;
    }
    return answer;
  }
};

namespace {

// For callers that do not need to know how far the request got: the error is kept and the bool
// dropped.
expected<HttpAnswer, NetError> without_stage(expected<HttpAnswer, HttpFailure> answer) {
  if (!answer) return unexpected(std::move(answer.error().error));
  return std::move(*answer);
}

}  // namespace

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
// The moves and the destructor are defined here because deleting an Impl needs its full type. A
// client that was moved from has no Impl left and must not make requests.
HttpClient::~HttpClient() = default;

expected<HttpClient, NetError> HttpClient::make(std::chrono::milliseconds limit,
                                                std::chrono::milliseconds connect) {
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
  // For libcurl, a total limit of 0 means no limit, while a connect limit of 0 means its built-in
  // one.
  impl->limit_ms = static_cast<long>(limit.count());
  impl->connect_ms = static_cast<long>(connect.count());
  return HttpClient(std::move(impl));
}

expected<HttpAnswer, NetError> HttpClient::get(const std::string& url, const Headers& headers) {
  return without_stage(get_or_failure(url, headers));
}

expected<HttpAnswer, HttpFailure> HttpClient::get_or_failure(const std::string& url, const Headers& headers) {
  return impl_->perform(url, headers, nullptr);
}

expected<StreamedAnswer, TransferFailure> HttpClient::get_streamed(const std::string& url,
                                                                   const Headers& headers,
                                                                   const TransferLimits& limits,
                                                                   DownloadSink& sink) {
  // The sink is used only during this call, on the calling thread.
  return impl_->stream(url, headers, limits, &sink, -1, std::nullopt);
}

expected<StreamedAnswer, TransferFailure> HttpClient::put_streamed(const std::string& url,
                                                                   const Headers& headers,
                                                                   const TransferLimits& limits, int fd,
                                                                   std::uint64_t size) {
  return impl_->stream(url, headers, limits, nullptr, fd, size);
}

// Applies from the next request on. An empty function turns the check off for plain requests, and
// for streamed ones whose limits bring none.
void HttpClient::set_quitting(std::function<bool()> quitting) { impl_->quitting = std::move(quitting); }

expected<HttpAnswer, NetError> HttpClient::post(const std::string& url, std::string_view body,
                                                const Headers& headers) {
  return without_stage(impl_->perform(url, headers, &body));
}

}  // namespace nolvane::core::net
