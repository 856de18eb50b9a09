// Small text forms shared by error messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nolvane {

// `text` as a quoted string for messages: in double quotes, with a backslash
// before every double quote and backslash, "\t", "\r", "\n" and "\0" for those
// characters, "\u{hex}" (lower case, no leading zeros) for the other control
// characters (U+0001-U+001F, U+007F-U+009F), and "\x{hex}" for each byte of an
// ill-formed UTF-8 sequence. Everything else is copied as it is. The empty
// text gives two double quotes.
std::string quoted_text(std::string_view text);

// ASCII letters only change case; every other byte stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal when ASCII letters are compared without case.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

// The last component of a path as text (invalid UTF-8 replaced), or "the file".
std::string path_to_message_text(const std::filesystem::path& path);

}  // namespace nolvane
