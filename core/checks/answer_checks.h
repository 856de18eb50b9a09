// Checks of an agent's answer for what should not leave this computer:
// secrets (keys, tokens, passwords, long secret values in settings),
// personal data (e-mail addresses, bank account numbers, phone numbers, dates
// of birth, home addresses, paths that name a user) and the owner's
// never-mention words. Each finding is a warning over a byte range.
//
// Pure: never fails on any input, writes nothing, any thread. A fixed
// pattern that gives up at the engine's match limit counts as a find over
// the rest of the text, so an answer never passes because the engine did.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/checks/pattern.h"

namespace nolvane::core::checks {

enum class WarningKind : std::uint8_t {
  secret = 0,
  email_address = 1,
  phone_number = 2,
  bank_account = 3,
  birth_date = 4,
  home_address = 5,
  user_path = 6,
  never_mention_word = 7,
};

struct AnswerWarning {
  WarningKind kind = WarningKind::secret;
  std::string label;  // secret only: the sort of secret
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const AnswerWarning&, const AnswerWarning&) = default;
};

// The warnings of `text`, sorted by start, then end (found order among equal
// ranges). A range goes to the first detector that claims it; never-mention
// words are added whatever they overlap and claim nothing.
std::vector<AnswerWarning> check_answer_text(std::string_view text, const Pattern* never_mention);

// "looks like a secret ({label})", "an email address", …
std::string warning_text(const AnswerWarning& warning);

// None for an empty list; the trimmed words escaped and joined under (?i),
// word boundaries only at ends that are word characters. A word of fewer
// than two characters, or a pattern the engine refuses, gives its text.
[[nodiscard]] expected<std::optional<Pattern>, std::string> build_never_mention_pattern(
    std::span<const std::string> words);

// ISO 13616 check digits (MOD 97-10) of a text of 15 to 34 characters once
// its white space is removed; upper-case letters and digits only.
bool iban_check_digits_ok(std::string_view text);

}  // namespace nolvane::core::checks
