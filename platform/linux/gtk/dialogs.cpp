#include "platform/linux/gtk/dialogs.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/linux/gtk/main_thread.h"

namespace nolvane::platform::gtk {
namespace {

struct Pending {
  DialogDone done;
  GtkFileChooserNative* dialog = nullptr;
};

// Opens one dialog on the main thread; the answer comes through its
// "response" signal, so the loop keeps running while the person chooses.
void run_dialog(GtkWindow* parent, GtkFileChooserAction action, const char* accept, bool multiple,
                DialogDone done, std::string suggested_name = {}) {
  on_main_thread([parent, action, accept, multiple, done = std::move(done),
                  suggested_name = std::move(suggested_name)]() mutable {
    auto* pending = new Pending{std::move(done)};
    pending->dialog = gtk_file_chooser_native_new(nullptr, parent, action, accept, "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(pending->dialog), multiple);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(pending->dialog), suggested_name.c_str());
    g_signal_connect(pending->dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, Pending* pending) {
                       DialogChoice choice;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // URIs, so that the app can refuse what is not a local file.
                         GSList* uris = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(dialog));
                         for (GSList* u = uris; u; u = u->next) {
                           choice.entries.emplace_back(static_cast<const char*>(u->data));
                           g_free(u->data);
                         }
                         g_slist_free(uris);
                       } else {
                         choice.cancelled = true;
                       }
                       std::unique_ptr<Pending> owned(pending);
                       owned->done(std::move(choice));
                       g_object_unref(owned->dialog);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
  });
}

}  // namespace

void NativeDialogs::open_files(DialogDone done) {
  run_dialog(parent_, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", true, std::move(done));
}

void NativeDialogs::pick_folder(DialogDone done) {
  run_dialog(parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", false, std::move(done));
}

void NativeDialogs::save_file(std::string suggested_name, DialogDone done) {
  run_dialog(parent_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", false, std::move(done),
             std::move(suggested_name));
}

}  // namespace nolvane::platform::gtk
