// Moving work onto the GTK main thread, for the GTK classes only.
#pragma once

#include <functional>
#include <future>
#include <utility>

namespace nolvane::platform::gtk {

// Runs `fn` on the main thread: at once when called there, otherwise soon.
void on_main_thread(std::function<void()> fn);

bool is_main_thread();

// Runs `fn` on the main thread and waits for its result.
template <typename T>
T on_main_thread_and_wait(std::function<T()> fn) {
  if (is_main_thread()) return fn();
  std::promise<T> done;
  auto result = done.get_future();
  on_main_thread([&] { done.set_value(fn()); });
  return result.get();
}

}  // namespace nolvane::platform::gtk
