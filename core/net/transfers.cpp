#include "core/net/transfers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"
#include "core/net/answer.h"
#include "core/net/client.h"
#include "core/net/own_identity.h"
#include "crypto/hash.h"

namespace nolvane::core::net {

namespace {

std::string name_of(const std::filesystem::path& path) { return path_to_message_text(path); }

std::string system_text(int error) { return std::strerror(error); }

NetError refused_by_status(long status, std::string_view body) {
  return NetError::refused(
      fmt::format("the server answered {}: {}", status_with_phrase(status), error_reason_from_body(body)));
}

NetError answer_unreadable(std::string_view text) {
  return NetError::connection_failed(fmt::format("reading the server's answer failed: {}", text));
}

HttpClient::Headers transfer_headers(std::string_view token) {
  // Empty values drop what libcurl would add of its own: the transfer sends
  // only the protocol, the token and (for a PUT) the length.
  return {{"nolvane-protocol", "1"},
          {"authorization", "Bearer " + std::string(token)},
          {"accept", ""},
          {"expect", ""}};
}

// Writes the body into the part file, opened only once the status is known
// so that a refusal leaves the file untouched; with a hasher, also hashes
// each byte it writes.
class PartSink final : public DownloadSink {
 public:
  PartSink(const std::filesystem::path& path, std::uint64_t on_disk, std::uint64_t size,
           crypto::Sha256Hasher* hasher)
      : path_(path), on_disk_(on_disk), size_(size), hasher_(hasher) {}
  ~PartSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PartSink(const PartSink&) = delete;
  PartSink& operator=(const PartSink&) = delete;

  bool wants(long status) override { return status == 200 || status == 206; }

  bool begin(long status) override {
    fd_began_ = true;
    if (status == 206 && on_disk_ > 0) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
      written_ = on_disk_;
      appended_ = true;
    } else {
      // Cut only a file that holds bytes: ext4 writes a file truncated
      // while empty out to disk as it is closed, which costs every download
      // into a part file made beforehand a disk write.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
      written_ = 0;
      if (fd_ >= 0) {
        struct stat info{};
        if (::fstat(fd_, &info) != 0 || (info.st_size > 0 && ::ftruncate(fd_, 0) != 0)) {
          const int error = errno;
          ::close(std::exchange(fd_, -1));
          errno = error;
        }
      }
    }
    if (fd_ < 0) {
      error_ = NetError::connection_failed(
          fmt::format("opening {} failed: {}", name_of(path_), system_text(errno)));
      return false;
    }
    // A part made by an older run may carry a looser mode.
    (void)::fchmod(fd_, S_IRUSR | S_IWUSR);
    return true;
  }

  bool write(BytesView piece) override {
    const std::uint64_t room = size_ - written_;
    const bool too_much = piece.size() > room;
    if (too_much) piece = piece.first(static_cast<std::size_t>(room));
    if (hasher_ != nullptr) hasher_->update(piece);
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string why = n < 0 ? system_text(errno) : "no bytes were taken";
        error_ = NetError::connection_failed(fmt::format("writing {} failed: {}", name_of(path_), why));
        return false;
      }
      piece = piece.subspan(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
    if (too_much) {
      error_ = NetError::connection_failed(
          fmt::format("the download failed: the server sent more than {} bytes", size_));
      return false;
    }
    return true;
  }

  expected<void, NetError> finish() {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      return unexpected(NetError::connection_failed(
          fmt::format("flushing {} failed: {}", name_of(path_), system_text(errno))));
    }
    return {};
  }

  const NetError& error() const { return error_; }
  // Whether the file holds only what this sink wrote (it did not append).
  bool wrote_from_start() const { return fd_began_ && !appended_; }

 private:
  std::filesystem::path path_;
  std::uint64_t on_disk_;
  std::uint64_t size_;
  crypto::Sha256Hasher* hasher_;
  std::uint64_t written_ = 0;
  int fd_ = -1;
  bool fd_began_ = false;
  bool appended_ = false;
  NetError error_ = NetError::connection_failed("the download failed: stopped");
};

}  // namespace

bool is_transfer_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  return is_room_id_text(id);
}

bool is_room_id_text(std::string_view room) {
  if (room.empty()) return false;
  for (const char c : room) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string_view> standard_reason_phrase(long status) {
  // clang-format off
  static constexpr std::array<std::pair<long, std::string_view>, 49> kPhrases = {{
    {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
    {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
    {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
    {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
    {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
    {422, "Unprocessable Entity"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"}, {511, "Network Authentication Required"},
  }};
  // clang-format on
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return std::nullopt;
}

std::string status_with_phrase(long status) {
  return fmt::format("{} {}", status, standard_reason_phrase(status).value_or("<unknown status code>"));
}

expected<void, NetError> check_http_answer(const HttpAnswer& answer) {
  // Exactly 200: a relay answering 201 did something this side never asked for.
  if (answer.status == 200) return {};
  return unexpected(
      NetError::refused(fmt::format("the server answered {}: {}", status_with_phrase(answer.status),
                                    error_reason_from_body(utf8_lossy(answer.body)))));
}

namespace {

// http_download; with a hasher, also the digest of the file when this call
// wrote all of it.
expected<std::optional<Bytes>, NetError> download_into(HttpClient& http, const TransferLimits& limits,
                                                       const std::string& address, std::string_view token,
                                                       const std::filesystem::path& path, std::uint64_t size,
                                                       crypto::Sha256Hasher* hasher) {
  std::uint64_t on_disk = 0;
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0) {
    on_disk = static_cast<std::uint64_t>(info.st_size);
  } else if (errno != ENOENT) {
    return unexpected(NetError::connection_failed(
        fmt::format("looking at {} failed: {}", name_of(path), system_text(errno))));
  }
  if (on_disk == size) return std::nullopt;
  if (on_disk > size) on_disk = 0;

  HttpClient::Headers headers = transfer_headers(token);
  if (on_disk > 0) headers.emplace_back("range", fmt::format("bytes={}-", on_disk));
  PartSink sink(path, on_disk, size, hasher);
  auto answer = http.get_streamed(address, headers, limits, sink);
  if (!answer) {
    using Stage = TransferFailure::Stage;
    (void)sink.finish();
    switch (answer.error().stage) {
      case Stage::Head:
        return unexpected(http_failed(answer.error().text));
      case Stage::Body:
        return unexpected(
            NetError::connection_failed(fmt::format("the download failed: {}", answer.error().text)));
      case Stage::Stopped:
        return unexpected(sink.error());
      case Stage::AnswerText:
        return unexpected(answer_unreadable(answer.error().text));
    }
  }
  if (!answer->streamed) return unexpected(refused_by_status(answer->status, answer->body));
  NV_TRY_VOID(sink.finish());
  if (hasher == nullptr || !sink.wrote_from_start()) return std::nullopt;
  return hasher->finish();
}

}  // namespace

expected<void, NetError> http_download(HttpClient& http, const TransferLimits& limits,
                                       const std::string& address, std::string_view token,
                                       const std::filesystem::path& path, std::uint64_t size) {
  NV_TRY_VOID(download_into(http, limits, address, token, path, size, nullptr));
  return {};
}

expected<std::optional<Bytes>, NetError> http_download_hashed(HttpClient& http, const TransferLimits& limits,
                                                              const std::string& address,
                                                              std::string_view token,
                                                              const std::filesystem::path& path,
                                                              std::uint64_t size) {
  crypto::Sha256Hasher hasher;
  return download_into(http, limits, address, token, path, size, &hasher);
}

expected<void, NetError> http_upload(HttpClient& http, const TransferLimits& limits,
                                     const std::string& address, std::string_view token,
                                     const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return unexpected(
        NetError::connection_failed(fmt::format("opening {} failed: {}", name_of(path), system_text(errno))));
  }
  auto answer = http.put_streamed(address, transfer_headers(token), limits, fd, size);
  ::close(fd);
  if (!answer) {
    using Stage = TransferFailure::Stage;
    switch (answer.error().stage) {
      case Stage::Head:
      case Stage::Body:
        return unexpected(http_failed(answer.error().text));
      case Stage::Stopped:
        return unexpected(NetError::connection_failed(
            fmt::format("reading {} failed: {}", name_of(path), answer.error().text)));
      case Stage::AnswerText:
        return unexpected(answer_unreadable(answer.error().text));
    }
  }
  if (!answer->streamed) return unexpected(refused_by_status(answer->status, answer->body));
  return {};
}

expected<void, NetError> http_download(RelayClient& client, const std::string& address,
                                       std::string_view token, const std::filesystem::path& path,
                                       std::uint64_t size) {
  return http_download(client.http(), client.transfer_limits(), address, token, path, size);
}

expected<void, NetError> http_upload(RelayClient& client, const std::string& address, std::string_view token,
                                     const std::filesystem::path& path, std::uint64_t size) {
  return http_upload(client.http(), client.transfer_limits(), address, token, path, size);
}

namespace {

NetError not_a_blob_id(std::string_view id) {
  return NetError::unexpected(fmt::format("the blob id {} is not an id", id));
}

}  // namespace

expected<BlobUpload, NetError> start_blob_upload(RelayClient& client, std::string_view kind, BytesView sha256,
                                                 std::uint64_t size) {
  NV_TRY(const std::string person, own_person(client));
  json::Value body;
  body.set("kind", kind);
  body.set("size", size);
  body.set("sha256", hex_encode(sha256));
  NV_TRY(Answer answer, client.request("blobStart", std::move(body)));
  NV_TRY(const json::Value payload, std::move(answer).ok_payload());
  NV_TRY(std::string id, answer_text(payload, "id"));
  NV_TRY(std::string token, answer_text(payload, "token"));
  if (!is_transfer_id(id)) return unexpected(not_a_blob_id(id));
  std::string address = fmt::format("{}/blobs/{}/{}", client.server(), person, id);
  return BlobUpload{std::move(id), std::move(address), std::move(token)};
}

expected<BlobDownload, NetError> get_blob(RelayClient& client, std::string_view blob) {
  NV_TRY(const std::string person, own_person(client));
  if (!is_transfer_id(blob)) return unexpected(not_a_blob_id(blob));
  json::Value body;
  body.set("blob", blob);
  NV_TRY(Answer answer, client.request("blobGet", std::move(body)));
  NV_TRY(const json::Value payload, std::move(answer).ok_payload());
  NV_TRY(std::string token, answer_text(payload, "token"));
  return BlobDownload{fmt::format("{}/blobs/{}/{}", client.server(), person, blob), std::move(token)};
}

}  // namespace nolvane::core::net
