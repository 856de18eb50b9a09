// Opens addresses and folders with the desktop's default programs (GIO).
#pragma once

#include "platform/linux/gtk/interfaces_pending.h"

namespace nolvane::platform::gtk {

class GioOpener final : public Opener {
 public:
  std::optional<std::string> open_address(std::string_view address) override;
  std::optional<std::string> open_path(const std::filesystem::path& path) override;
};

}  // namespace nolvane::platform::gtk
