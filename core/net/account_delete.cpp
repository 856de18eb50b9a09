#include "core/net/account_delete.h"

#include <string>

#include "base/json.h"
#include "core/net/client.h"
#include "core/net/http.h"
#include "core/net/transfers.h"

namespace nolvane::core::net {

namespace {

bool says_already_deleted(const HttpAnswer& answer) {
  if (answer.status != 410) return false;
  auto body = json::parse(answer.body);
  if (!body) return false;
  const json::Value* error = body->find("error");
  const std::string* text = error ? error->if_string() : nullptr;
  return text && *text == kAccountWasDeleted;
}

}  // namespace

expected<void, NetError> delete_account_on_relay(RelayClient& client, std::string_view session) {
  const std::string address = client.server() + "/account/delete";
  const HttpClient::Headers headers = {
      {"nolvane-protocol", "1"}, {"authorization", "Bearer " + std::string(session)}, {"expect", ""}};
  auto answer = client.http().post(address, "", headers);
  // The relay may have deleted the account before the answer was lost; a
  // repeat on the same session then hears so.
  if (!answer) answer = client.http().post(address, "", headers);
  if (!answer) return unexpected(std::move(answer.error()));
  if (says_already_deleted(*answer)) return {};
  return check_http_answer(*answer);
}

}  // namespace nolvane::core::net
