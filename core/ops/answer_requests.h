// The asking side of answer requests: sending a request sealed as person
// data for one of the account's computers to claim ("request"), and reading
// what became of it ("status").
//
// One task at a time per client, which it holds for the whole call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "core/answering/records.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::core::net {

inline constexpr std::size_t kMaxSealedRequestBytes = 1'048'576;

// Checks the account key, the record, both ids and that the record names
// them, seals it and refuses more than 1,048,576 sealed bytes before
// anything is sent; then "request" {request, agent, body}.
[[nodiscard]] expected<void, NetError> send_answer_request(RelayClient& client, std::string_view request,
                                                           std::string_view agent,
                                                           const answering::AnswerRequest& record);

struct RelayRequestStatus {
  enum class State { pending, expired, claimed, failed, answered };
  State state = State::pending;
  std::string computer;                            // claimed, failed, answered
  std::optional<answering::RequestAnswer> answer;  // answered, opened and checked
};

// "status" {request}. An unknown state fails with "the relay answered an
// unknown request state \"{}\"".
[[nodiscard]] expected<RelayRequestStatus, NetError> read_request_status(RelayClient& client,
                                                                         std::string_view request);

}  // namespace nolvane::core::net
