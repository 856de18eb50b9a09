// Independent pieces of work spread over the cores this process may use.
// Internal to the MLS library.
#pragma once

#include <cstddef>
#include <functional>

namespace nolvane::mls::detail {

// The cores this process may run on (its CPU affinity), at least 1.
std::size_t usable_cores();

// Calls work(i) for every i below `count`, in small contiguous batches that
// the threads take in turn: one thread per usable core but never fewer than
// `min_per_thread` items a thread (the cost of starting one); small counts
// stay on the calling thread. `work` must
// be safe to call from several threads at once. An exception from any call
// is rethrown here once every thread has finished.
void parallel_for(std::size_t count, std::size_t min_per_thread,
                  const std::function<void(std::size_t)>& work);

}  // namespace nolvane::mls::detail
