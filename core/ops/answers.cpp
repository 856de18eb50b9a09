/*
 * Checks how a request ended, seals it and sends it to the relay under the request's id. The
 * checks and the sealing come before the request, so a failure in them sends nothing.
 */
#include "core/ops/answers.h"

#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "core/net/store_adapter.h"
#include "core/store/account_key.h"
#include "core/store/identity.h"
#include "proto/identity.h"

namespace nolvane::core::net {
namespace {

// Takes the error by value so that each early return below can move its store error in.
NetError store_net_error(store::StoreError error) { return NetError::store(std::move(error)); }

}  // namespace

expected<void, NetError> write_request_answer(RelayClient& client, std::string_view request,
                                              const answering::RequestAnswer& answer) {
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
  // The id travels in the clear beside the sealed answer, which is why it had to pass the plain id
  // check.
  body.set("request", request);
  body.set("answer", base64_encode(*sealed));
  NV_TRY(Answer answered, client.request("answer", std::move(body)));
  // The payload is dropped; the call is there to turn a refusal into an error.
  NV_TRY(json::Value ignored, std::move(answered).ok_payload());
  (void)ignored;
  return {};
}

}  // namespace nolvane::core::net
