// Approving a new computer once its hello has passed: approving, publishing
// it with a vouch of the account key, the account key itself, the wait for
// its ready, adding it to every room, its history of those rooms as a
// sealed blob, done, and the end of the pairing. Nothing done is undone
// when a later step fails: the published device and the rooms it was added
// to stay.
//
// In three calls, so that the caller may let go of the state lock between
// the turns of the ready wait; run back to back they are the whole approval
// (approve_new_device). Each call holds the client and its store throughout.
#pragma once

#include <chrono>
#include <optional>

#include "base/expected.h"
#include "core/link/conversation.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/net/http.h"
#include "core/net/transfers.h"
#include "core/ops/pairing.h"
#include "core/snapshot/sealed_history.h"

namespace nolvane::core::net {

// How long the new computer has to say ready once the account went out.
inline constexpr std::chrono::seconds kReadyWait{300};

// Up to the account message; the ready wait's deadline starts then.
// Message "call link_wait before link_approve" without a candidate and a
// channel (nothing sent); Refused "the new device is gone; nothing was
// published ({})" when approving cannot be sent; the vouch's and the
// store's errors; publish_device's; the account message's send error.
[[nodiscard]] expected<void, NetError> begin_approval(RelayClient& client, OpenPairing& pairing);

// One turn of the ready wait, at most `budget`: true once ready came. Timeout
// "the other device did not finish linking within 5 minutes" from the
// deadline on; Unexpected "the new device joined the pairing twice";
// Refused "the pairing ended: {}"; Link for bytes that do not open;
// Unexpected "the new device sent {} instead of ready"; next_pair_notice's
// own errors. No pairEnd is sent for any of them.
[[nodiscard]] expected<bool, NetError> await_ready(RelayClient& client, OpenPairing& pairing,
                                                   std::chrono::steady_clock::duration budget);

// The rest in steps, so that the caller may hold the client for each step
// alone: one room at a time, the history sealed and its blob started, the
// upload without the client, then done and the pairing's end. Run back to
// back they are finish_approval.

// Adds the device to the next room not yet tried (a failure is collected,
// not returned); false once every room was tried.
[[nodiscard]] expected<bool, NetError> add_to_next_room(RelayClient& client, OpenPairing& pairing);

// The sealed history of the rooms added, on disk until this is dropped, and
// its blob's upload address; none when no room was added or the store holds
// no message.
class HistoryUpload {
 public:
  explicit HistoryUpload(snapshot::SealedTemp sealed);
  // The moved-from one removes nothing.
  HistoryUpload(HistoryUpload&& other) noexcept;
  HistoryUpload& operator=(HistoryUpload&&) = delete;
  ~HistoryUpload();
  const snapshot::SealedTemp& sealed() const { return sealed_; }
  const BlobUpload& blob() const { return blob_; }
  void set_blob(BlobUpload blob) { blob_ = std::move(blob); }

 private:
  snapshot::SealedTemp sealed_;
  BlobUpload blob_;
};
[[nodiscard]] expected<std::optional<HistoryUpload>, NetError> start_history_upload(
    RelayClient& client, const OpenPairing& pairing);
// Sends the file with an HTTP client of the caller's; the client of the
// pairing is not touched. Gives the done message's history.
[[nodiscard]] expected<link::LinkedHistory, NetError> upload_history(HttpClient& http,
                                                                     const TransferLimits& limits,
                                                                     const HistoryUpload& upload);
// Done (with the history when given), the pairing's end, then Refused "the
// new device was not added to every room: {}" when some rooms refused.
[[nodiscard]] expected<void, NetError> end_approval(RelayClient& client, OpenPairing& pairing,
                                                    const link::LinkedHistory* history);

// Adds the device room by room (collecting failures), uploads the history of
// the rooms added when the store holds messages, sends done and ends the
// pairing. A failed snapshot, blob start or upload ends it before done (the
// temporary file is removed on every path); rooms that refused end it with
// Refused "the new device was not added to every room: {}" after done and
// the pairing's end.
// `times`, when given, receives how long the adds, the sealed snapshot and
// the upload took on the client's clock.
struct ApprovalTimes {
  std::chrono::steady_clock::duration adds{};
  std::chrono::steady_clock::duration history{};
  std::chrono::steady_clock::duration upload{};
};
[[nodiscard]] expected<void, NetError> finish_approval(RelayClient& client, OpenPairing& pairing,
                                                       ApprovalTimes* times = nullptr);

// The three calls back to back; the pairing is used up either way.
[[nodiscard]] expected<void, NetError> approve_new_device(RelayClient& client, OpenPairing pairing);

}  // namespace nolvane::core::net
