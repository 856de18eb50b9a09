/*
 * Links a new device to the account in steps that share one OpenPairing. begin_approval publishes
 * the device and hands over the account key, await_ready waits for its reply, add_to_next_room
 * adds it room by room, the history is sealed and uploaded, and end_approval says goodbye. The
 * approval step stored in the pairing guards the order from AwaitingReady to Ready to Finished.
 * The steps can be driven one at a time, or in one go by approve_new_device.
 */
#include "core/ops/approve_device.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files/paths.h"
#include "core/link/conversation.h"
#include "core/net/store_adapter.h"
#include "core/net/transfers.h"
#include "core/ops/add_members.h"
#include "core/ops/devices.h"
#include "core/snapshot/sealed_history.h"
#include "core/store/identity.h"
#include "core/store/queries.h"
#include "core/store/rooms.h"

namespace nolvane::core::net {
expected<void, NetError> begin_approval(RelayClient& client, OpenPairing& pairing) {
  if (!pairing.candidate || !pairing.channel) {
    return unexpected(NetError::message("call link_wait before link_approve"));
  }
  const NewDeviceCandidate& device = *pairing.candidate;
  // Sent first as a test that the device is still there: if this fails, no vouch has been made and
  // nothing has been published.
  if (auto sent = send_sealed_to_pairing(client, pairing.pairing, pairing.attempt, *pairing.channel,
                                         link::approving_message());
      !sent) {
    return unexpected(NetError::refused(
        fmt::format("the new device is gone; nothing was published ({})", sent.error().to_string())));
  }
  NV_TRY(store::Store * store, store_of(client, "approving a new device"));
  NV_TRY(const Bytes vouch, from_store(store::vouch_for_device(*store, device.signature_key)));
  NV_TRY_VOID(publish_device(client, device.identity, device.signature_key, vouch));
  // Noted only once publish_device has succeeded, so a failed publication leaves no entry from
  // this call.
  client.vouched_keys[device.identity] = {device.signature_key, true};
  NV_TRY(const crypto::SecretBytes key_pair, from_store(store::account_key_pair(*store)));
  NV_TRY(std::vector<std::string> rooms, from_store(store::room_ids(*store)));
  json::Value account = link::account_message(key_pair, rooms.size());
  auto sent = send_sealed_to_pairing(client, pairing.pairing, pairing.attempt, *pairing.channel, account);
  // The message holds the account key in plain form. It is wiped before the result of the send is
  // looked at, so a failed send clears it too.
  link::wipe_member(account, "key");
  NV_TRY_VOID(std::move(sent));
  // Reached only when the key was sent. The rooms are those read above, the same list whose size
  // the device was told; a room joined later is not added. The deadline starts here and not at the
  // beginning of the approval.
  pairing.approval = ApprovalStep::AwaitingReady;
  pairing.approval_rooms = std::move(rooms);
  pairing.ready_deadline = client.clock().steady_now() + kReadyWait;
  return {};
}

// Waits at most `budget` for one notice and returns false when none came but the deadline still
// lies ahead, so the caller may call again. Once the device is ready, further calls return true at
// once.
expected<bool, NetError> await_ready(RelayClient& client, OpenPairing& pairing,
                                     std::chrono::steady_clock::duration budget) {
  if (pairing.approval == ApprovalStep::Ready) return true;
  if (pairing.approval != ApprovalStep::AwaitingReady || !pairing.channel) {
    return unexpected(NetError::message("call link_approve before waiting for the new device"));
  }
  const auto timed_out = [] {
    return unexpected(NetError::timeout("the other device did not finish linking within 5 minutes"));
  };
  // A notice already queued is taken even once the deadline has passed.
  const auto left = std::max(pairing.ready_deadline - client.clock().steady_now(),
                             std::chrono::steady_clock::duration::zero());
  // The shorter time wins: with a budget of 10 seconds and 3 seconds left it waits 3. Past the
  // deadline the wait is zero.
  NV_TRY(const auto notice,
         next_pair_notice(client, pairing.pairing, pairing.attempt, std::min(budget, left)));
  if (!notice) {
    if (client.clock().steady_now() >= pairing.ready_deadline) return timed_out();
    return false;
  }
  if (std::holds_alternative<PairJoined>(*notice)) {
    return unexpected(NetError::unexpected("the new device joined the pairing twice"));
  }
  if (const auto* ended = std::get_if<PairEnded>(&*notice)) {
    return unexpected(NetError::refused("the pairing ended: " + ended->why));
  }
  // The two other kinds of notice have returned above, so what is left is taken as bytes from the
  // device.
  auto message = link::open_link_message(*pairing.channel, std::get<PairBytes>(*notice).bytes);
  if (!message) return unexpected(NetError::link(std::move(message.error())));
  NV_TRY_VOID(link::read_ready(*message));
  pairing.approval = ApprovalStep::Ready;
  return true;
}

HistoryUpload::HistoryUpload(snapshot::SealedTemp sealed) : sealed_(std::move(sealed)) {}

HistoryUpload::HistoryUpload(HistoryUpload&& other) noexcept
    : sealed_(std::move(other.sealed_)), blob_(std::move(other.blob_)) {
  // A moved-from path may still hold its text. Clearing it leaves one owner, so the temporary file
  // is not removed while the new object still needs it.
  other.sealed_.path.clear();
}

HistoryUpload::~HistoryUpload() {
  if (!sealed_.path.empty()) files::remove_file_if_present(sealed_.path);
}

// Returns true after each attempt, failed or not, and false when no room is left. A failed room is
// written down and does not stop the others.
expected<bool, NetError> add_to_next_room(RelayClient& client, OpenPairing& pairing) {
  if (pairing.approval != ApprovalStep::Ready || !pairing.candidate) {
    return unexpected(NetError::message("the new device is not ready to be added to the rooms"));
  }
  if (pairing.approval_next_room >= pairing.approval_rooms.size()) return false;
  // The index moves on before the attempt, so a failed room is not tried again by the next call.
  const std::string& room = pairing.approval_rooms[pairing.approval_next_room++];
  if (auto done = add_members(client, room, {pairing.candidate->identity}); done) {
    pairing.approval_added.push_back(room);
  } else {
    pairing.approval_failures.push_back(fmt::format("{}: {}", room, done.error().to_string()));
  }
  return true;
}

expected<std::optional<HistoryUpload>, NetError> start_history_upload(RelayClient& client,
                                                                      const OpenPairing& pairing) {
  // No upload is made when the device got into no room or the store has no messages; that is a
  // success without a history.
  if (pairing.approval_added.empty()) return std::optional<HistoryUpload>();
  NV_TRY(store::Store * store, store_of(client, "approving a new device"));
  NV_TRY(const bool any, from_store(store::has_messages(*store)));
  if (!any) return std::optional<HistoryUpload>();
  // Only the rooms that were really added are passed on, so a room in the failure list is not
  // among them.
  NV_TRY(snapshot::SealedTemp sealed, snapshot::seal_file_to_temp(*store, false, pairing.approval_added));
  // Made before the blob starts, so that a refused start removes the file too.
  std::optional<HistoryUpload> upload(std::in_place, std::move(sealed));
  NV_TRY(BlobUpload blob,
         start_blob_upload(client, "transfer", upload->sealed().sha256, upload->sealed().sealed_size));
  upload->set_blob(std::move(blob));
  return upload;
}

// Needs no relay client or pairing. The upload must stay alive throughout, because its destructor
// removes the file being sent. The transfer uses the sealed size, while the returned record
// carries the other size and a copy of the key, which the upload keeps.
expected<link::LinkedHistory, NetError> upload_history(HttpClient& http, const TransferLimits& limits,
                                                       const HistoryUpload& upload) {
  const snapshot::SealedTemp& sealed = upload.sealed();
  NV_TRY_VOID(
      http_upload(http, limits, upload.blob().address, upload.blob().token, sealed.path, sealed.sealed_size));
  return link::LinkedHistory{upload.blob().id, sealed.key.copy(), sealed.sha256, sealed.size};
}

expected<void, NetError> end_approval(RelayClient& client, OpenPairing& pairing,
                                      const link::LinkedHistory* history) {
  if (!pairing.channel) return unexpected(NetError::message("the pairing has no sealed channel"));
  // Set before sending, so even if the goodbye fails no more rooms can be added through this
  // pairing.
  pairing.approval = ApprovalStep::Finished;
  NV_TRY_VOID(send_sealed_to_pairing(client, pairing.pairing, pairing.attempt, *pairing.channel,
                                     link::done_message(pairing.approval_added.size(), history)));
  NV_TRY_VOID(pair_end(client, pairing.pairing, pairing.attempt));
  // Reported last, after the device has its message and the pairing has ended. With 3 rooms and 1
  // failure the device is told 2, and the caller then gets Refused naming the third.
  if (!pairing.approval_failures.empty()) {
    return unexpected(NetError::refused(fmt::format("the new device was not added to every room: {}",
                                                    fmt::join(pairing.approval_failures, "; "))));
  }
  return {};
}

// `times` may be null, and a local record is then filled instead. Without an upload its history
// and upload times are left untouched.
expected<void, NetError> finish_approval(RelayClient& client, OpenPairing& pairing, ApprovalTimes* times) {
  if (pairing.approval != ApprovalStep::Ready || !pairing.channel || !pairing.candidate) {
    return unexpected(NetError::message("the new device is not ready to be added to the rooms"));
  }
  ApprovalTimes own_times;
  ApprovalTimes& took = times != nullptr ? *times : own_times;
  const auto adds_start = client.clock().steady_now();
  while (true) {
    NV_TRY(const bool more, add_to_next_room(client, pairing));
    if (!more) break;
  }
  const auto history_start = client.clock().steady_now();
  took.adds = history_start - adds_start;
  // Held until this function returns, so the sealed file outlasts the upload and is removed on
  // success and on failure alike.
  NV_TRY(const std::optional<HistoryUpload> upload, start_history_upload(client, pairing));
  std::optional<link::LinkedHistory> history;
  if (upload) {
    const auto sealed_at = client.clock().steady_now();
    took.history = sealed_at - history_start;
    NV_TRY(link::LinkedHistory sent, upload_history(client.http(), client.transfer_limits(), *upload));
    took.upload = client.clock().steady_now() - sealed_at;
    history = std::move(sent);
  }
  return end_approval(client, pairing, history ? &*history : nullptr);
}

// Takes the pairing by value, so its progress ends with this call. The loop cannot run for ever:
// once the deadline has passed without a notice, await_ready fails instead of returning false.
expected<void, NetError> approve_new_device(RelayClient& client, OpenPairing pairing) {
  NV_TRY_VOID(begin_approval(client, pairing));
  while (true) {
    NV_TRY(const bool ready, await_ready(client, pairing, kReadyWait));
    if (ready) break;
  }
  return finish_approval(client, pairing);
}

}  // namespace nolvane::core::net
