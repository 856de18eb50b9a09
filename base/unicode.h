// The Unicode rules texts are checked by: characters are scalar values of
// UTF-8 text, "whitespace" is the White_Space property, control characters are
// U+0000-U+001F and U+007F-U+009F, letters and digits follow the Alphabetic
// property and the numeric general categories. Backed by ICU.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace nolvane {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Scalar-value classes.
bool is_control_char(char32_t c);  // U+0000-U+001F, U+007F-U+009F
bool is_white_space(char32_t c);   // White_Space property
bool is_alphabetic(char32_t c);    // Alphabetic property
bool is_numeric(char32_t c);       // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);  // either of the two above

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Reads the character at `pos` and moves `pos` past it. An ill-formed
// sequence gives nothing and `pos` moves past its maximal subpart (at least
// one byte). `pos` must be below text.size().
std::optional<char32_t> next_utf8(std::string_view text, std::size_t& pos);

// Bytes read as UTF-8, each ill-formed sequence (maximal subpart) replaced by
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(BytesView bytes);

// The scalar values of `text`, ill-formed sequences read as U+FFFD.
std::u32string decode_utf8(std::string_view text);
// Appends `c` as UTF-8; a surrogate or value above U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// Number of Unicode scalar values (each ill-formed sequence counts as one).
std::size_t char_count(std::string_view text);
// The first `max_chars` characters of `text` (all of it when shorter), cut
// at a character boundary; counted as char_count counts.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// True when any character of `text` is a control character.
bool has_control_char(std::string_view text);
// True when any character of `text` is White_Space.
bool has_white_space(std::string_view text);

// `text` without White_Space characters at the start, the end, or both. The
// result views `text`; ill-formed bytes are never trimmed.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace nolvane
