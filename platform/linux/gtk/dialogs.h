// File dialogs through GtkFileChooserNative (the desktop portal when there is
// one). Each call runs its dialog on the main thread and blocks the caller
// until it is answered.
#pragma once

#include "platform/linux/gtk/interfaces_pending.h"

typedef struct _GtkWindow GtkWindow;

namespace nolvane::platform::gtk {

class NativeDialogs final : public Dialogs {
 public:
  explicit NativeDialogs(GtkWindow* parent) : parent_(parent) {}
  std::vector<std::filesystem::path> open_files(std::string_view title) override;
  std::optional<std::filesystem::path> pick_folder(std::string_view title) override;
  std::optional<std::filesystem::path> save_file(std::string_view title,
                                                 std::string_view suggested_name) override;

 private:
  GtkWindow* parent_;
};

}  // namespace nolvane::platform::gtk
