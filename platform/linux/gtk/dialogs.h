// File dialogs through GtkFileChooserNative (the desktop portal when there is
// one). Each dialog runs on the main thread without blocking it and answers
// its callback once, from there. Quitting closes them all (close_all).
#pragma once

#include <memory>

#include "platform/dialogs.h"

typedef struct _GtkWindow GtkWindow;

namespace nolvane::platform::gtk {

class NativeDialogs final : public Dialogs {
 public:
  explicit NativeDialogs(GtkWindow* parent);
  ~NativeDialogs() override;
  void open_files(DialogDone done) override;
  void pick_folder(DialogDone done) override;
  void save_file(std::string suggested_name, DialogDone done) override;
  void close_all() override;

  struct Open;

 private:
  GtkWindow* parent_;
  std::shared_ptr<Open> open_;
};

}  // namespace nolvane::platform::gtk
