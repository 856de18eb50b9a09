#include "app/support/readable_texts.h"

#include <utility>

#include "app/errors/readable.h"
#include "app/report_hook.h"
#include "core/net/store_adapter.h"

namespace nolvane::app {

std::string readable_if_open(CoreState& state, std::string text, Wording wording) {
  if (!state.device) return text;
  auto store = core::net::store_of(*state.device, "naming people in an error");
  if (!store) return text;
  if (wording == Wording::kNames) return error_text_with_names(**store, text);
  return hook::readable_error_text(**store, std::move(text));
}

}  // namespace nolvane::app
