// The HTTP client of the providers' model lists.
#pragma once

#include <chrono>
#include <string>

#include "base/expected.h"
#include "core/net/http.h"

namespace nolvane::app {

struct ModelListLimits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds whole{15'000};
};

// "the model list's HTTP client could not be made: {}" when it cannot be.
[[nodiscard]] expected<core::net::HttpClient, std::string> model_list_client(
    const ModelListLimits& limits = {});

}  // namespace nolvane::app
