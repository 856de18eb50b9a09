#include "platform/linux/gtk/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace nolvane::platform::gtk {

namespace {

std::atomic<std::thread::id> main_thread_id;
std::atomic<bool> closed{false};

}  // namespace

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool is_main_thread() { return std::this_thread::get_id() == main_thread_id.load(); }

void on_main_thread(std::function<void()> fn) {
  if (is_main_thread()) return fn();
  if (closed.load()) return;
  // An idle source of the main context, never g_main_context_invoke: that
  // runs the work on the calling thread whenever nobody owns the context,
  // as after the loop has ended, and GTK must not be called from there.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void close_main_thread() {
  // Bounded: work that queues more work must not keep the process here.
  for (int i = 0; i < 10'000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  closed.store(true);
  for (int i = 0; i < 10'000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace nolvane::platform::gtk
