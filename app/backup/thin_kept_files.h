// Thinning kept files: removes the kept copies whose keep time has run out,
// clears their kept marks, then sweeps the kept-files folder. Run by
// apply_keep and by the background loop's daily upkeep.
//
// The state lock is taken for each store step alone (the plan; the recheck
// of one copy; clearing one mark; the sweep) and is free while a file is
// removed, so commands and the loop run between the steps. Each step passes
// store_or_busy_error, so a store lent out meanwhile ends the thinning with
// the guard's text. What was removed before an error stays removed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/state.h"
#include "base/expected.h"

namespace nolvane::app::commands {

struct ThinResult {
  std::uint64_t count = 0;  // copies removed (a copy already missing counts)
  std::uint64_t bytes = 0;  // their sealed lengths, saturating
  bool operator==(const ThinResult&) const = default;
};

// Seams for tests and benchmarks; each runs with the lock free.
struct ThinHooks {
  std::function<void()> after_plan;
  std::function<void(std::uint64_t removed)> after_removal;  // after each counted removal
};

// The time is the device client's clock. Errors, not yet through ui_error:
// store_or_busy_error's text; "the clock is before 1970: …"; "the thinning
// plan could not be made: {store error}"; "a kept file's keep time could not
// be read again: {store error}"; kept_file_path's text; "the kept mark could
// not be cleared: {store error}"; "the kept files folder could not be swept:
// {store error}". A copy that cannot be removed for another reason than
// being gone keeps its mark, is not counted, and the thinning goes on.
[[nodiscard]] expected<ThinResult, std::string> thin_kept_files(SharedCore& core,
                                                                const ThinHooks& hooks = {});

}  // namespace nolvane::app::commands
