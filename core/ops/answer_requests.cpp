/*
 * Seals an answer request for the account's own computers and later reads back how it ended.
 * Sending makes its checks from cheap to costly and puts the ids in the clear beside the sealed
 * body. Reading goes the other way: the state decides which further members must be present, and
 * an answer is opened, parsed and checked before the caller sees it. Both calls need the store's
 * account key before they ask the relay for anything.
 */
#include "core/ops/answer_requests.h"

#include <fmt/format.h>

#include <utility>

#include "base/encoding.h"
#include "core/answering/fields.h"
#include "core/net/store_adapter.h"
#include "core/store/identity.h"

namespace nolvane::core::net {

expected<void, NetError> send_answer_request(RelayClient& client, std::string_view request,
                                             std::string_view agent, const answering::AnswerRequest& record) {
  NV_TRY(store::Store * store, store_of(client, "request"));
  if (auto key = store::require_account_key(*store); !key)
    return unexpected(NetError::store(std::move(key.error())));
  if (auto checked = answering::check_answer_request(record); !checked) {
    return unexpected(NetError::store(std::move(checked.error())));
  }
  // The ids are checked as plain ids here because they travel outside the seal as well as inside
  // the record.
  for (const auto& [label, id] : {std::pair{"the request id", request}, std::pair{"the agent", agent}}) {
    if (auto checked = answering::check_plain_id(label, id); !checked) {
      return unexpected(NetError::store(std::move(checked.error())));
    }
  }
  // The claiming side compares the clear ids with those in the opened body, so a request whose two
  // halves differ would only come back as unusable. It is stopped here instead.
  if (record.request != request || record.agent != agent) {
    return unexpected(
        NetError::message(fmt::format("the request body names {} for agent {}, not {} for agent {}",
                                      record.request, record.agent, request, agent)));
  }
  auto sealed = store::seal_person_data(*store, answering::answer_request_value(record));
  if (!sealed) return unexpected(NetError::store(std::move(sealed.error())));
  // The limit counts sealed bytes before base64, which adds about a third: a request of exactly
  // 1,048,576 bytes passes and travels as about 1.4 million characters.
  if (sealed->size() > kMaxSealedRequestBytes) {
    return unexpected(NetError::message(fmt::format("the sealed request is {} bytes; at most {} may travel",
                                                    sealed->size(), kMaxSealedRequestBytes)));
  }
  json::Value body;
  body.set("request", request);
  body.set("agent", agent);
  body.set("body", base64_encode(*sealed));
  NV_TRY(Answer answered, client.request("request", std::move(body)));
  // Called for its failure alone; what a success carries is dropped.
  NV_TRY(json::Value ignored, std::move(answered).ok_payload());
  (void)ignored;
  return {};
}

expected<RelayRequestStatus, NetError> read_request_status(RelayClient& client, std::string_view request) {
  NV_TRY(store::Store * store, store_of(client, "status"));
  if (auto key = store::require_account_key(*store); !key)
    return unexpected(NetError::store(std::move(key.error())));
  if (auto checked = answering::check_plain_id("the request id", request); !checked) {
    return unexpected(NetError::store(std::move(checked.error())));
  }
  json::Value body;
  body.set("request", request);
  NV_TRY(Answer answered, client.request("status", std::move(body)));
  NV_TRY(json::Value payload, std::move(answered).ok_payload());
  NV_TRY(std::string state, answer_text(payload, "state"));
  RelayRequestStatus status;
  // These two states name no computer, so the function returns before asking for one.
  if (state == "pending" || state == "expired") {
    status.state =
        state == "pending" ? RelayRequestStatus::State::pending : RelayRequestStatus::State::expired;
    return status;
  }
  // A failed request ends here with the computer's name and no answer.
  if (state == "claimed" || state == "failed") {
    status.state =
        state == "claimed" ? RelayRequestStatus::State::claimed : RelayRequestStatus::State::failed;
    NV_TRY(status.computer, answer_text(payload, "computer"));
    return status;
  }
  // Must come before the reads below, or a new state word would be reported as a missing member.
  if (state != "answered") {
    return unexpected(
        NetError::message(fmt::format("the relay answered an unknown request state \"{}\"", state)));
  }
  status.state = RelayRequestStatus::State::answered;
  NV_TRY(status.computer, answer_text(payload, "computer"));
  NV_TRY(Bytes sealed, answer_base64(payload, "answer"));
  auto opened = store::open_person_data(*store, sealed);
  if (!opened) return unexpected(NetError::store(std::move(opened.error())));
  auto read = answering::read_request_answer(opened->data());
  if (!read)
    return unexpected(NetError::message("the request answer does not fit the format: " + read.error()));
  if (auto checked = check_request_answer(*read); !checked) {
    return unexpected(NetError::store(std::move(checked.error())));
  }
  // Set last, so an answer that does not open, parse or pass its check is never handed out.
  status.answer = std::move(*read);
  return status;
}

}  // namespace nolvane::core::net
