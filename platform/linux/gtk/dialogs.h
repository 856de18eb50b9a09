// File dialogs through GtkFileChooserNative (the desktop portal when there is
// one). Each dialog runs on the main thread without blocking it and answers
// its callback once, from there.
#pragma once

#include "platform/dialogs.h"

typedef struct _GtkWindow GtkWindow;

namespace nolvane::platform::gtk {

class NativeDialogs final : public Dialogs {
 public:
  explicit NativeDialogs(GtkWindow* parent) : parent_(parent) {}
  void open_files(DialogDone done) override;
  void pick_folder(DialogDone done) override;
  void save_file(std::string suggested_name, DialogDone done) override;

 private:
  GtkWindow* parent_;
};

}  // namespace nolvane::platform::gtk
