#include "platform/linux/gtk/main_thread.h"

#include <glib.h>

namespace nolvane::platform::gtk {

void on_main_thread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool is_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace nolvane::platform::gtk
