// File and folder dialogs. A dialog is opened on the main thread and waits
// for the person there without blocking it; the caller waits on its own
// thread for the one answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nolvane::platform {

// What the person chose: local paths or other URIs as the dialog gives them
// (the app checks that each is a local file), or nothing when cancelled.
struct DialogChoice {
  bool cancelled = false;
  std::vector<std::string> entries;
};

// Called once from any thread. None means the dialog went away without an
// answer (its window was destroyed, the portal failed).
using DialogDone = std::function<void(std::optional<DialogChoice>)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Open-file dialog, several files at once; no title, filter, starting
  // folder or suggested name. Callable from any thread.
  virtual void open_files(DialogDone done) = 0;
  // One folder.
  virtual void pick_folder(DialogDone done) = 0;
  // Save dialog with `suggested_name`; no title, folder or filter. A desktop
  // without one answers none.
  virtual void save_file(std::string suggested_name, DialogDone done) {
    (void)suggested_name;
    done(std::nullopt);
  }
  // When the app quits: every open dialog is closed and answered none, and
  // every dialog asked for later is answered none at once. Called on the
  // main thread.
  virtual void close_all() {}
};

}  // namespace nolvane::platform
