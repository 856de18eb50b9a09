// Characters that render as nothing, or that only hide something where
// they stand, found in a text and written out visibly; and the white-space
// and length forms of short texts shown to a person (notification titles
// and bodies).
//
// Every function is pure, never fails on any input (ill-formed UTF-8 reads
// as U+FFFD, one per maximal subpart, and is copied through unchanged) and
// may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nolvane::core::text {

struct InvisibleChar {
  std::size_t offset = 0;  // of the character's first byte
  char32_t value = 0;
  bool operator==(const InvisibleChar&) const = default;
};

// The characters of `text` that a reader is shown as marks, in text order:
// the always-invisible set; the joiners U+200C and U+200D unless both
// neighbours are visible non-ASCII characters; the variation selectors
// U+FE0E and U+FE0F at the start or after white space, a selector or an
// invisible character.
std::vector<InvisibleChar> find_invisible_characters(std::string_view text);

// A copy made from a text with, for every byte of the copy, the offset of
// the text's character that produced it, and one last entry for the text's
// end: a range [s, e) found in the copy covers [origin[s], origin[e]) of the
// text.
struct MappedCopy {
  std::string text;
  std::vector<std::uint64_t> origin;
};

// `text` without the characters find_invisible_characters reports, so that
// one hidden inside a word cannot split it.
MappedCopy without_invisible_characters(std::string_view text);

// `text` with each character find_invisible_characters reports written as
// "[U+XXXX]": upper-case hex, at least four digits.
std::string show_invisible_characters(std::string_view text);

// Every run of White_Space as one space, none at either end.
std::string collapse_whitespace(std::string_view text);

// `text` when it has at most `limit` characters; else its first limit - 1
// characters and "…". A limit of 0 gives the empty text.
std::string cut_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace nolvane::core::text
