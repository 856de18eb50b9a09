// Opens addresses and folders with the desktop's default programs (GIO).
#pragma once

#include "platform/opener.h"

namespace nolvane::platform::gtk {

class GioOpener final : public Opener {
 public:
  expected<void, std::string> open_uri(std::string_view uri) override;
};

}  // namespace nolvane::platform::gtk
