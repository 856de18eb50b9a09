/*
 * Turns failures into the text a person is shown. A relay out of reach becomes one fixed line with
 * its details only logged; other failures keep their own text, with people's names put in while
 * the store can be had.
 */
#include "app/support/readable_texts.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "app/errors/readable.h"
#include "app/report_hook.h"
#include "core/net/store_adapter.h"

namespace nolvane::app {

std::string file_not_sent_text(std::string_view name, std::string_view error) {
  return fmt::format("{} could not be sent: {}", name, error);
}

std::string readable_if_open(CoreState& state, std::string text, Wording wording) {
  if (!state.device) return text;
  // A missing store is no error here: the text goes back as it came rather than being lost to a
  // second failure.
  auto store = core::net::store_of(*state.device, "naming people in an error");
  if (!store) return text;
  if (wording == Wording::kNames) return error_text_with_names(**store, text);
  return hook::readable_error_text(**store, std::move(text));
}

bool relay_out_of_reach(const core::net::NetError& error) {
  using Kind = core::net::NetError::Kind;
  switch (error.kind()) {
    case Kind::ConnectionFailed:
    case Kind::Timeout:
    case Kind::Unexpected:
      return true;
    case Kind::Closed:
      // A close is judged by its code: the unknown-device code is a refusal, the others count as
      // out of reach.
      return error.close_code() != core::net::kCloseUnknownDevice;
    default:
      return false;
  }
}

std::string connect_failure_text(CoreState& state, const core::net::NetError& error) {
  if (relay_out_of_reach(error)) {
    spdlog::info("this device could not reach the relay: {}", error.to_string());
    return std::string(kConnectionLost);
  }
  if (error.close_code() == core::net::kCloseUnknownDevice)
    return readable_if_open(state, "this device could not sign in: " + error.to_string());
  return readable_if_open(state, error.to_string());
}

}  // namespace nolvane::app
