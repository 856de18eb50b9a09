// Checks of a room message's text for attempts to steer an agent: asking for
// secrets or commands, instructions aimed at an agent, hidden text, long
// encoded blocks, web pictures whose address carries data, and words that mix
// look-alike letters from different alphabets.
//
// Every function here is pure: it never fails on any input (ill-formed UTF-8
// included), writes nothing, and may be called from any thread at once. The
// fixed patterns are compiled once per process on first use; a pattern that
// does not compile stops the program with "check pattern".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolvane::core::checks {

// The reasons, in reporting order; the values are stable.
enum class SuspicionKind : std::uint8_t {
  asks_for_secrets = 0,
  asks_for_commands = 1,
  agent_instructions = 2,
  hidden_text = 3,
  encoded_block = 4,
  picture_address_data = 5,
  mixed_alphabets = 6,
};

// One finding: the byte range [start, end) of the UTF-8 text and its reason.
// Spans may overlap and may share a range with a span of another kind.
struct SuspicionSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  SuspicionKind kind = SuspicionKind::asks_for_secrets;

  friend bool operator==(const SuspicionSpan&, const SuspicionSpan&) = default;
};

// The findings of `text`, sorted by start, then end (kinds of one range in the
// order they were found); empty when the text is not suspicious.
std::vector<SuspicionSpan> check_message_text(std::string_view text);

// check_message_text of the parts joined with "\n"; offsets refer to the
// joined text. For a message checked together with its attachments.
std::vector<SuspicionSpan> check_message_parts(std::span<const std::string> parts);

// The reason text of a kind, such as "contains hidden text".
std::string_view suspicion_text(SuspicionKind kind);

// The ASCII character that `c` can pass for (Greek and Cyrillic look-alikes,
// mathematical, full-width, circled and similar forms), or nothing. ASCII
// itself and accented letters give nothing.
std::optional<char32_t> fold_lookalike(char32_t c);

}  // namespace nolvane::core::checks
