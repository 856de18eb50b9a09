#include "core/ops/answers.h"

#include <fmt/format.h>

#include <utility>

#include "base/encoding.h"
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

expected<void, store::StoreError> check_plain_id(std::string_view field, std::string_view id) {
  if (proto::is_plain_id(id)) return {};
  return unexpected(store::StoreError::refused(fmt::format(
      "{} must be 1 to 64 letters, digits, '.', '-' or '_', the first a letter or a digit", field)));
}

expected<void, store::StoreError> check_request_answer(const RequestAnswer& answer) {
  if (const auto* draft = std::get_if<RequestAnswer::Draft>(&answer.value)) {
    return check_plain_id("the answer's draft", draft->id);
  }
  if (const auto* posted = std::get_if<RequestAnswer::Posted>(&answer.value)) {
    return check_plain_id("the answer's posted", posted->id);
  }
  if (const auto* none = std::get_if<RequestAnswer::NoReply>(&answer.value)) {
    if (!none->value) return unexpected(store::StoreError::refused("the answer's noReply must be true"));
    return {};
  }
  if (std::get<RequestAnswer::Failed>(answer.value).text.empty()) {
    return unexpected(store::StoreError::refused("the answer's failed must not be empty"));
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
