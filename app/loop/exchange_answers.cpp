// Step 3 of the exchange: answering the asks of the person's other devices.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "app/loop/exchange.h"
#include "app/loop/exchange_common.h"
#include "app/support/lending.h"
#include "base/encoding.h"
#include "base/json.h"
#include "core/net/transfers.h"
#include "core/ops/ask_answers.h"

namespace nolvane::app {

namespace net = core::net;

// Answers the asks of the person's other devices in batches. With the client lent out under the
// state lock, send_transfer runs, and the uploads and temporary files then listed on the client
// are moved out; the blobs go up without the lock; the lock is taken back for the requests that
// name them. The order matters, since a request names its blob and must not go out before the
// upload is done. A failed upload travels in its UploadOutcome and becomes a text only in
// send_answers.
std::optional<std::string> upload_answer_blob(ExchangeRun& run, const net::TransferLimits& limits,
                                              const net::AnswerUpload& upload) {
  auto http = run.http();
  if (!http) return std::move(http.error());
  if (auto sent = net::http_upload(**http, limits, upload.address, upload.token, upload.path, upload.size);
      !sent) {
    return sent.error().to_string();
  }
  return std::nullopt;
}

std::vector<std::string> send_answers(net::RelayClient& client, const std::vector<UploadOutcome>& outcomes) {
  std::vector<std::string> errors;
  std::map<std::string, std::string> room_of_ask;
  std::vector<std::tuple<std::string, std::string, std::optional<Bytes>>> histories;
  // One group per ask id, in the order the ids first came among the outcomes.
  std::vector<std::pair<std::string, json::Array>> file_groups;
  // The linear search keeps the groups in first-come order, which a map keyed by ask would lose.
  // The reference points into the vector, and a later emplace may move the groups, so it must be
  // used before the next call.
  auto group_of = [&](const std::string& ask) -> json::Array& {
    auto group =
        std::find_if(file_groups.begin(), file_groups.end(), [&](const auto& g) { return g.first == ask; });
    if (group == file_groups.end()) group = file_groups.emplace(file_groups.end(), ask, json::Array{});
    return group->second;
  };
  for (const UploadOutcome& outcome : outcomes) {
    const net::AnswerUpload& up = outcome.upload;
    room_of_ask.insert_or_assign(up.ask, up.room);
    // Done before the failure check, so that a failed upload still fixes its ask's place: outcomes
    // for the asks A (failed), B and A (uploaded) give the groups A, B with one file each. An ask
    // whose uploads all failed keeps an empty group, which the sending loop skips.
    if (up.files) group_of(up.ask);
    if (outcome.failure) {
      const std::string what = up.file_ref ? fmt::format("the file {} in room {}", *up.file_ref, up.room)
                                           : fmt::format("the history of room {}", up.room);
      errors.push_back(fmt::format("the answer {} could not be uploaded: {}", what, *outcome.failure));
      continue;
    }
    if (!up.files) {
      histories.emplace_back(up.ask, up.blob, up.key);
      continue;
    }
    group_of(up.ask).push_back(json::Object{{"ref", up.file_ref.value_or("")}, {"blob", up.blob}});
  }

  auto send = [&](const std::string& ask, json::Value body) {
    // Two failures are folded into one here: the request itself failing, and an answer whose
    // ok_payload is an error. Either adds one text, and the remaining requests are still sent.
    auto answered = client.request("answer", std::move(body));
    expected<json::Value, net::NetError> payload =
        answered ? std::move(*answered).ok_payload() : unexpected(std::move(answered.error()));
    if (payload) return;
    const auto room = room_of_ask.find(ask);
    errors.push_back(fmt::format("the answer to the ask about room {} could not be sent: {}",
                                 room == room_of_ask.end() ? "" : room->second, payload.error().to_string()));
  };
  // Histories first: the asking device reads the history before it looks for the files it names.
  for (auto& [ask, blob, key] : histories) {
    json::Value body;
    body.set("ask", ask);
    body.set("blob", blob);
    if (key) body.set("key", base64_encode(*key));
    send(ask, std::move(body));
  }
  for (auto& [ask, files] : file_groups) {
    // An ask none of whose files uploaded gets no answer.
    if (files.empty()) continue;
    json::Value body;
    body.set("ask", ask);
    body.set("files", std::move(files));
    send(ask, std::move(body));
  }
  return errors;
}

std::vector<std::string> answer_own_asks(ExchangeRun& run) {
  constexpr int kBatches = 50;
  std::vector<std::string> errors;
  for (int batch = 0; batch < kBatches; ++batch) {
    CoreLock lock = lock_app_state(run.core());
    if (!lock->device) break;
    const detail::ClientMark before = detail::mark_of(*lock->device);
    auto sent =
        over_background_lending(lock, [](net::RelayClient& client) { return net::send_transfer(client); });
    // After the lending the state may hold no client or another one, and the uploads must not be
    // taken from that. The step then ends with the errors of earlier batches only.
    if (!sent || !lock->device || detail::mark_of(*lock->device) != before) break;
    for (std::string& error : *sent) errors.push_back(std::move(error));
    net::RelayClient& client = *lock->device;
    // Moving the list out leaves the client's own empty, so the next batch cannot take an upload
    // twice. When there is none, the step ends before the temporary files are taken, and they stay
    // listed on the client.
    std::vector<net::AnswerUpload> uploads = std::exchange(client.answer_uploads, {});
    if (uploads.empty()) break;
    // The snapshots of exactly these uploads; a pass running meanwhile lists its own.
    std::vector<std::filesystem::path> temps = std::exchange(client.answer_temp_files, {});
    // Mark and limits are taken while the lock is held; once it is released, the client may be
    // moved or replaced, and the reference to it must not be used again.
    const detail::ClientMark mark = detail::mark_of(client);
    const net::TransferLimits limits = client.transfer_limits();
    lock.unlock();

    std::vector<UploadOutcome> outcomes;
    outcomes.reserve(uploads.size());
    for (net::AnswerUpload& up : uploads) {
      // The upload reads `up` before the next line moves it into its outcome, so these two steps
      // cannot be merged or swapped.
      std::optional<std::string> failure = upload_answer_blob(run, limits, up);
      outcomes.push_back({std::move(up), std::move(failure)});
      if (run.options().after_transfer) run.options().after_transfer();
    }

    std::optional<CoreLock> again = detail::relock_same_client(run.core(), mark);
    if (!again) {
      // Nobody else would remove them; the relay hands the open asks over again.
      detail::remove_files(temps);
      break;
    }
    // Runs even when every upload failed, because send_answers also turns those failures into
    // texts.
    auto answered = over_background_lending(
        *again, [&](net::RelayClient& client) { return send_answers(client, outcomes); });
    // Comes before the check of the result, so that the batch's files are removed even when the
    // lending failed.
    detail::remove_files(temps);
    if (!answered) break;
    for (std::string& error : *answered) errors.push_back(std::move(error));
  }
  return errors;
}

}  // namespace nolvane::app
