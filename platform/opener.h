// Opens links and folders in the desktop's own programs (and the browser for
// the sign-in). Callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace nolvane::platform {

class Opener {
 public:
  virtual ~Opener() = default;

  // The desktop's text on failure.
  [[nodiscard]] virtual expected<void, std::string> open_uri(std::string_view uri) = 0;
};

}  // namespace nolvane::platform
