// How an answer request ended, as the agent's computer writes it to the
// asking one and the asking one reads it back: a draft held for review, a
// posted message, no reply, or a failure with its text; and the check both
// sides run on it. Pure, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.h"
#include "base/json.h"
#include "core/store/store_error.h"

namespace nolvane::core::answering {

struct RequestAnswer {
  struct Draft {
    std::string id;
    bool operator==(const Draft&) const = default;
  };
  struct Posted {
    std::string id;
    bool operator==(const Posted&) const = default;
  };
  struct NoReply {
    bool value = true;  // only true is sound; kept so that false can be refused
    bool operator==(const NoReply&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Draft, Posted, NoReply, Failed> value;

  // The one way a failure answer is made: cut to 500 characters at a
  // character boundary, a blank text replaced by "the run answered
  // nothing", so this computer's own answer always passes its check.
  static RequestAnswer failed(std::string_view text);

  // One object with exactly one of draft, posted, noReply, failed.
  json::Value serialize() const;
  bool operator==(const RequestAnswer&) const = default;
};

inline constexpr std::size_t kMaxFailedChars = 500;

// Refused, "{label} is not valid: {reason}": a draft id that is no plain id,
// a posted id that is no message id, a noReply that is not true, a failure
// that is blank or longer than 500 characters.
[[nodiscard]] expected<void, store::StoreError> check_request_answer(const RequestAnswer& answer);

}  // namespace nolvane::core::answering
