#include "platform/linux/gtk/dialogs.h"

#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/linux/gtk/main_thread.h"

namespace nolvane::platform::gtk {

namespace {

// One dialog from the request on: its callback is taken out exactly once,
// by its answer or by close_all, whichever comes first.
struct Pending {
  DialogDone done;
  GtkFileChooserNative* dialog = nullptr;  // main thread only; none until shown
};

}  // namespace

// The dialogs asked for and not yet answered, from any thread.
struct NativeDialogs::Open {
  std::mutex mutex;
  bool closed = false;
  std::set<std::shared_ptr<Pending>> pending;

  // The callback, once: empty when the dialog was already answered or closed.
  DialogDone take(const std::shared_ptr<Pending>& p) {
    std::lock_guard lock(mutex);
    if (pending.erase(p) == 0) return {};
    return std::move(p->done);
  }
};

namespace {

// Opens one dialog on the main thread; the answer comes through its
// "response" signal, so the loop keeps running while the person chooses.
void run_dialog(const std::shared_ptr<NativeDialogs::Open>& open, GtkWindow* parent,
                GtkFileChooserAction action, const char* accept, bool multiple, DialogDone done,
                std::string suggested_name = {}) {
  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);
  bool closed = false;
  {
    std::lock_guard lock(open->mutex);
    closed = open->closed;
    if (!closed) open->pending.insert(pending);
  }
  // Quitting: no dialog opens any more.
  if (closed) return pending->done(std::nullopt);
  on_main_thread([open, pending, parent, action, accept, multiple,
                  suggested_name = std::move(suggested_name)]() mutable {
    {
      std::lock_guard lock(open->mutex);
      if (!open->pending.contains(pending)) return;  // closed before it was shown
    }
    pending->dialog = gtk_file_chooser_native_new(nullptr, parent, action, accept, "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(pending->dialog), multiple);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(pending->dialog), suggested_name.c_str());
    struct Answer {
      std::shared_ptr<NativeDialogs::Open> open;
      std::shared_ptr<Pending> pending;
    };
    g_signal_connect_data(
        pending->dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, Answer* answer) {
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
          std::shared_ptr<Pending> pending = answer->pending;
          if (DialogDone done = answer->open->take(pending)) done(std::move(choice));
          // Dropping the dialog drops this handler's data.
          GtkFileChooserNative* shown = std::exchange(pending->dialog, nullptr);
          if (shown) g_object_unref(shown);
        }),
        new Answer{open, pending}, +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
        GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
  });
}

}  // namespace

NativeDialogs::NativeDialogs(GtkWindow* parent) : parent_(parent), open_(std::make_shared<Open>()) {}

NativeDialogs::~NativeDialogs() = default;

void NativeDialogs::open_files(DialogDone done) {
  run_dialog(open_, parent_, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", true, std::move(done));
}

void NativeDialogs::pick_folder(DialogDone done) {
  run_dialog(open_, parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", false, std::move(done));
}

void NativeDialogs::save_file(std::string suggested_name, DialogDone done) {
  run_dialog(open_, parent_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", false, std::move(done),
             std::move(suggested_name));
}

void NativeDialogs::close_all() {
  std::set<std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(open_->mutex);
    open_->closed = true;
    pending.swap(open_->pending);
  }
  for (const auto& p : pending) {
    if (GtkFileChooserNative* shown = std::exchange(p->dialog, nullptr)) {
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(shown));
      g_object_unref(shown);
    }
    if (p->done) std::move(p->done)(std::nullopt);
  }
}

}  // namespace nolvane::platform::gtk
