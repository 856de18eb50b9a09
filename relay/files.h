// Room files and blobs: the WebSocket requests that hand out transfer tokens
// (fileStart, fileGet, blobStart, blobGet) and the HTTP transfers that move
// the bytes, kept free of the HTTP library. The connection code reads and
// writes the sockets and feeds the body through Upload and Download, so no
// body is ever held whole in memory.
//
// Both kinds are kept under their URL path ("/files/{room}/{ref}",
// "/blobs/{person}/{blob}"), which is also what a token is bound to together
// with one method. Bytes live in the data folder: uploads in progress under
// uploads/ (one temporary file per PUT, removed when the PUT is cut or
// refused), complete ones under held/, named by the relay, never by a peer.
//
// Everything runs on the relay's I/O thread. Upload and Download never touch
// the Relay after they were started, except Upload::finish.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "relay/http_routes.h"
#include "relay/relay.h"
#include "relay/requests.h"

namespace nolvane::relay {

bool is_file_request(std::string_view t);
Outcome handle_file_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request);

// What the connection read of a transfer's head.
struct TransferHead {
  std::string method;
  std::string target;
  std::string protocol;
  std::string authorization;
  std::optional<std::uint64_t> content_length;  // none for a chunked body
  std::string range;                            // the raw range header, empty when absent
};

// GET or PUT under /files/ or /blobs/: served through Upload and Download.
bool is_transfer(std::string_view method, std::string_view target);

// One PUT in progress, writing to its own temporary file. Dropping it before
// finish() removes that file, which is how a cut upload leaves nothing.
class Upload {
 public:
  Upload(Upload&&) noexcept;
  Upload& operator=(Upload&&) noexcept;
  ~Upload();

  // Takes the next piece of the body. An answer ends the upload: 409 when
  // the body outgrows its announced size, 507 when the disk refuses.
  [[nodiscard]] std::optional<HttpAnswer> write(BytesView piece);
  // The body ended: its size and hash must be the announced ones; then the
  // bytes are kept (durably) and the path is marked complete, a write the
  // caller syncs before it answers.
  [[nodiscard]] HttpAnswer finish();

  struct State;
  explicit Upload(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// A PUT whose head passed every check, or the answer that refuses it.
std::variant<HttpAnswer, Upload> start_upload(Relay& relay, const TransferHead& head);

// One GET being served from an open held file.
class Download {
 public:
  Download(Download&&) noexcept;
  Download& operator=(Download&&) noexcept;
  ~Download();

  int status() const;                 // 200 or 206
  std::uint64_t length() const;       // bytes of the answer's body
  std::string content_range() const;  // for 206, else empty
  // The next piece into `into`; 0 at the end, nothing when the disk fails.
  [[nodiscard]] std::optional<std::size_t> read(std::span<std::uint8_t> into);

  struct State;
  explicit Download(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

std::variant<HttpAnswer, Download> start_download(Relay& relay, const TransferHead& head);

// Drops files, blobs, unfinished uploads and tokens past their keep times,
// the files of deleted rooms, temporary uploads that nobody writes any more
// (a relay stopped in the middle of one), and held files that no complete
// upload names (a crash between an upload's rename and its commit).
void sweep_files(Relay& relay);

// Ends the upload and download tokens `identity` holds: those of the room's
// files, or all of them when no room is named. Inside the caller's
// transaction.
void end_transfer_tokens(Relay& relay, std::string_view identity, std::optional<std::string_view> room);

// A reset or deleted account loses its blobs.
void drop_blobs_of(Relay& relay, std::string_view person);

}  // namespace nolvane::relay
