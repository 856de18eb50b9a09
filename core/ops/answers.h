// Writing an agent's answer to an answer request: how the request ended,
// sealed and signed as person data with the account key, sent as "answer".
// Only the person's own devices can open it.
//
// One task at a time per client, which it holds for the whole call.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/expected.h"
#include "base/json.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/store/store_error.h"

namespace nolvane::core::net {

// How an answer request ended: a draft held for review, a posted message,
// no reply, or a failure with its text.
struct RequestAnswer {
  struct Draft {
    std::string id;
    bool operator==(const Draft&) const = default;
  };
  struct Posted {
    std::string id;
    bool operator==(const Posted&) const = default;
  };
  struct NoReply {
    bool value = true;  // only true is sound; kept so that false can be refused
    bool operator==(const NoReply&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Draft, Posted, NoReply, Failed> value;

  // One object with exactly one of draft, posted, noReply, failed.
  json::Value serialize() const;
  bool operator==(const RequestAnswer&) const = default;
};

// Refused "{field} must be 1 to 64 letters, digits, '.', '-' or '_', the
// first a letter or a digit".
[[nodiscard]] expected<void, store::StoreError> check_plain_id(std::string_view field, std::string_view id);

// Refused for a draft or posted id that breaks the id rule, a noReply that
// is not true ("the answer's noReply must be true") and an empty failure
// ("the answer's failed must not be empty").
[[nodiscard]] expected<void, store::StoreError> check_request_answer(const RequestAnswer& answer);

// Checks, in this order, the store's account key, the outcome and the
// request id ("the request id"), then seals the outcome as person data and
// sends {request, answer}. Writes nothing here, so it may be repeated.
[[nodiscard]] expected<void, NetError> write_request_answer(RelayClient& client, std::string_view request,
                                                            const RequestAnswer& answer);

}  // namespace nolvane::core::net
