// Authorised HTTP transfers of files and blobs: the relay hands out a token
// over the connection ("fileStart", "fileGet", "blobStart", "blobGet"), and
// the bytes then travel as one HTTP PUT or GET to the same server. Neither
// transfer knows what the bytes are; callers check length and hash.
//
// Everything here runs on the calling thread and blocks it; the connection's
// own I/O thread keeps the ping going meanwhile. Tokens travel only in the
// authorization header, never in a text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/error.h"
#include "core/net/http.h"

namespace nolvane::core::net {

class RelayClient;

// A file ref or blob id fit for an address: 1 to 256 of A-Z a-z 0-9 - _.
bool is_transfer_id(std::string_view id);
// A room id fit for an address and a folder name: non-empty, A-Z a-z 0-9 - _.
bool is_room_id_text(std::string_view room);

// The standard reason phrase of an HTTP status ("Unauthorized" for 401);
// none for a status without one. The one table of them.
std::optional<std::string_view> standard_reason_phrase(long status);
// "{status} {standard phrase}", or "{status} <unknown status code>".
std::string status_with_phrase(long status);

// A relay's HTTP answer where exactly 200 is success (its body unread): any
// other status, a 2xx one included, is Refused "the server answered {status
// phrase}: {reason from the body}".
[[nodiscard]] expected<void, NetError> check_http_answer(const HttpAnswer& answer);

// Makes the file at `path` hold the whole body at `address`, continuing what
// an earlier call left there: "range: bytes=N-" when N > 0 bytes are on disk;
// N = size costs no request (size 0 and no file: nothing is made); N > size
// starts over. A 206 to a range appends; a 200, or a 206 without range,
// rewrites the file from its start (mode 0600 when made). Any other status is
// Refused "the server answered {status phrase}: {reason}" and the file is not
// touched. More than `size` bytes stop the download with exactly `size` on
// disk ("the download failed: the server sent more than {} bytes"). Other
// failures are ConnectionFailed, as the texts below say, and keep what was
// written for the next call:
//   "looking at {}", "opening {}", "writing {}", "flushing {} failed: {}",
//   "the HTTP call failed: {}", "the download failed: {}",
//   "reading the server's answer failed: {}".
[[nodiscard]] expected<void, NetError> http_download(HttpClient& http, const TransferLimits& limits,
                                                     const std::string& address, std::string_view token,
                                                     const std::filesystem::path& path, std::uint64_t size);

// http_download, also giving the SHA-256 of the file's bytes, hashed as they
// arrive, when this call wrote the whole file from its start; none when it
// continued an earlier part or found the file complete (then read it).
[[nodiscard]] expected<std::optional<Bytes>, NetError> http_download_hashed(
    HttpClient& http, const TransferLimits& limits, const std::string& address, std::string_view token,
    const std::filesystem::path& path, std::uint64_t size);

// Sends the `size` bytes of the file at `path` as a PUT body; any 2xx is
// success (its body unread), any other status Refused as above.
// ConnectionFailed "opening {} failed: {}", "reading {} failed: {}", "the
// HTTP call failed: {}", "reading the server's answer failed: {}".
[[nodiscard]] expected<void, NetError> http_upload(HttpClient& http, const TransferLimits& limits,
                                                   const std::string& address, std::string_view token,
                                                   const std::filesystem::path& path, std::uint64_t size);

// The same over a relay client's HTTP client and limits.
[[nodiscard]] expected<void, NetError> http_download(RelayClient& client, const std::string& address,
                                                     std::string_view token,
                                                     const std::filesystem::path& path, std::uint64_t size);
[[nodiscard]] expected<void, NetError> http_upload(RelayClient& client, const std::string& address,
                                                   std::string_view token, const std::filesystem::path& path,
                                                   std::uint64_t size);

// ---- blobs: files the relay keeps for one person ----

struct BlobUpload {
  std::string id;
  std::string address;  // "{server}/blobs/{own person}/{id}"
  std::string token;
};
struct BlobDownload {
  std::string address;
  std::string token;
};

// "blobStart" {kind, size, sha256 in lower hex}. A refusal is Refused with
// the relay's text; a missing id or token "an answer has no text {}"; an id
// unfit for an address Unexpected "the blob id {} is not an id".
[[nodiscard]] expected<BlobUpload, NetError> start_blob_upload(RelayClient& client, std::string_view kind,
                                                               BytesView sha256, std::uint64_t size);
// "blobGet" {blob}; the address always names this identity's own person. An
// id unfit for an address fails before anything is sent (Unexpected "the
// blob id {} is not an id").
[[nodiscard]] expected<BlobDownload, NetError> get_blob(RelayClient& client, std::string_view blob);

}  // namespace nolvane::core::net
