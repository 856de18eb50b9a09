// Inside the answer checks: the claimed ranges and the finds of one check.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/checks/answer_checks.h"
#include "core/text/invisible.h"

namespace nolvane::core::checks::detail {

class AnswerScan {
 public:
  explicit AnswerScan(std::string_view text) : answer_(text), text_(text) {}
  // What the detectors read: the answer, or the copy being read.
  std::string_view text() const { return text_; }
  // From now on the detectors read `copy` of the answer: every range is
  // given in the copy and kept as the answer's range it came from. None
  // goes back to the answer itself.
  void read(const core::text::MappedCopy* copy);

  // Adds the candidate unless it overlaps a claimed range; touching is not
  // overlapping. An added warning claims its range.
  bool offer(WarningKind kind, std::string label, std::uint64_t start, std::uint64_t end);
  // A pattern that gave up: its detector's warning over the rest of the text.
  void gave_up(const Pattern::ScanEnd& end, WarningKind kind, std::string_view label);
  // Never-mention words: added whatever they overlap, claiming nothing.
  void add_unclaimed(WarningKind kind, std::uint64_t start, std::uint64_t end);
  std::vector<AnswerWarning> take();

 private:
  std::uint64_t in_answer(std::uint64_t at) const { return copy_ != nullptr ? copy_->origin[at] : at; }

  std::string_view answer_;
  std::string_view text_;
  const core::text::MappedCopy* copy_ = nullptr;
  std::map<std::uint64_t, std::uint64_t> claimed_;  // start → end, never overlapping
  std::vector<AnswerWarning> found_;
};

// The six personal-data detectors, in their order.
void find_personal_data(AnswerScan& scan);

}  // namespace nolvane::core::checks::detail
