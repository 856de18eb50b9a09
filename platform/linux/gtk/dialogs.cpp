#include "platform/linux/gtk/dialogs.h"

#include <gtk/gtk.h>

#include "platform/linux/gtk/main_thread.h"

namespace nolvane::platform::gtk {
namespace {

using Paths = std::vector<std::filesystem::path>;

// Runs one dialog on the main thread; the chosen paths, none when cancelled.
Paths run_dialog(GtkWindow* parent, GtkFileChooserAction action, std::string title, const char* accept,
                 bool multiple, std::string suggested_name) {
  return on_main_thread_and_wait<Paths>([=]() -> Paths {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent, action, accept, "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
    }
    Paths paths;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) {
        paths.emplace_back(static_cast<const char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
    }
    g_object_unref(dialog);
    return paths;
  });
}

}  // namespace

std::vector<std::filesystem::path> NativeDialogs::open_files(std::string_view title) {
  return run_dialog(parent_, GTK_FILE_CHOOSER_ACTION_OPEN, std::string(title), "_Open", true, "");
}

std::optional<std::filesystem::path> NativeDialogs::pick_folder(std::string_view title) {
  Paths p =
      run_dialog(parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::string(title), "_Select", false, "");
  if (p.empty()) return std::nullopt;
  return p.front();
}

std::optional<std::filesystem::path> NativeDialogs::save_file(std::string_view title,
                                                              std::string_view suggested_name) {
  Paths p = run_dialog(parent_, GTK_FILE_CHOOSER_ACTION_SAVE, std::string(title), "_Save", false,
                       std::string(suggested_name));
  if (p.empty()) return std::nullopt;
  return p.front();
}

}  // namespace nolvane::platform::gtk
