#include "core/ops/answers.h"

#include <fmt/format.h>

#include <utility>

#include "base/encoding.h"
#include "base/unicode.h"
#include "core/net/store_adapter.h"
#include "core/store/account_key.h"
#include "core/store/identity.h"
#include "proto/identity.h"

namespace nolvane::core::net {
namespace {

NetError store_net_error(store::StoreError error) { return NetError::store(std::move(error)); }

}  // namespace

json::Value RequestAnswer::serialize() const {
  json::Value out = json::Object{};
  if (const auto* draft = std::get_if<Draft>(&value)) {
    out.set("draft", draft->id);
  } else if (const auto* posted = std::get_if<Posted>(&value)) {
    out.set("posted", posted->id);
  } else if (const auto* none = std::get_if<NoReply>(&value)) {
    out.set("noReply", none->value);
  } else {
    out.set("failed", std::get<Failed>(value).text);
  }
  return out;
}

RequestAnswer RequestAnswer::failed(std::string_view text) {
  if (trim_white_space(text).empty()) return RequestAnswer{Failed{"the run answered nothing"}};
  return RequestAnswer{Failed{std::string(first_chars(text, kMaxFailedChars))}};
}

expected<void, store::StoreError> check_request_answer(const RequestAnswer& answer) {
  if (const auto* draft = std::get_if<RequestAnswer::Draft>(&answer.value)) {
    return answering::check_plain_id("the answer's draft", draft->id);
  }
  if (const auto* posted = std::get_if<RequestAnswer::Posted>(&answer.value)) {
    return answering::check_id_field("the answer's posted", posted->id);
  }
  if (const auto* none = std::get_if<RequestAnswer::NoReply>(&answer.value)) {
    if (!none->value) return unexpected(answering::refuse_field("the answer's noReply", "must be true"));
    return {};
  }
  const std::string& text = std::get<RequestAnswer::Failed>(answer.value).text;
  if (trim_white_space(text).empty())
    return unexpected(answering::refuse_field("the answer's failed", "must not be empty"));
  if (char_count(text) > kMaxFailedChars) {
    return unexpected(answering::refuse_field("the answer's failed",
                                              fmt::format("must be at most {} characters", kMaxFailedChars)));
  }
  return {};
}

expected<void, NetError> write_request_answer(RelayClient& client, std::string_view request,
                                              const RequestAnswer& answer) {
  NV_TRY(store::Store * store, store_of(client, "answer"));
  if (auto key = store::account_key_pair(*store); !key)
    return unexpected(store_net_error(std::move(key.error())));
  if (auto checked = check_request_answer(answer); !checked) {
    return unexpected(store_net_error(std::move(checked.error())));
  }
  if (auto checked = check_plain_id("the request id", request); !checked) {
    return unexpected(store_net_error(std::move(checked.error())));
  }
  auto sealed = store::seal_person_data(*store, answer.serialize());
  if (!sealed) return unexpected(store_net_error(std::move(sealed.error())));
  json::Value body;
  body.set("request", request);
  body.set("answer", base64_encode(*sealed));
  NV_TRY(Answer answered, client.request("answer", std::move(body)));
  NV_TRY(json::Value ignored, std::move(answered).ok_payload());
  (void)ignored;
  return {};
}

}  // namespace nolvane::core::net
