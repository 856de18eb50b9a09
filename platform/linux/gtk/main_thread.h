// Moving work onto the GTK main thread, for the GTK classes only.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace nolvane::platform::gtk {

// The calling thread becomes the main thread: the one that runs the GTK
// loop. Shell::run calls it first.
void mark_main_thread();

bool is_main_thread();

// Runs `fn` on the main thread: at once when called there, otherwise from
// the loop soon. Never on the calling thread otherwise, also when nobody
// runs the loop. After close_main_thread `fn` is dropped unrun.
void on_main_thread(std::function<void()> fn);

// Called on the main thread once the loop has ended and the tasks that
// might still ask for it are done: runs what is queued for the main thread,
// then drops whatever comes later.
void close_main_thread();

// Runs `fn` on the main thread and waits for its result; throws
// std::future_error when the main thread is closed and `fn` never runs.
template <typename T>
T on_main_thread_and_wait(std::function<T()> fn) {
  if (is_main_thread()) return fn();
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  on_main_thread([done, fn = std::move(fn)] { done->set_value(fn()); });
  done.reset();
  return result.get();
}

}  // namespace nolvane::platform::gtk
