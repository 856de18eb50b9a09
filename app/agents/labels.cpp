/*
 * Passes the two limits to the HTTP client's factory, whole before connect, and puts a failure
 * into one sentence.
 */
#include "app/agents/labels.h"

namespace nolvane::app {

expected<core::net::HttpClient, std::string> model_list_client(const ModelListLimits& limits) {
  auto client = core::net::HttpClient::make(limits.whole, limits.connect);
  if (!client) return unexpected("the model list's HTTP client could not be made: " + client.error().text());
  return std::move(*client);
}

}  // namespace nolvane::app
