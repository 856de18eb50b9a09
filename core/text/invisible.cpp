#include "core/text/invisible.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/unicode.h"

namespace nolvane::core::text {
namespace {

bool in_range(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// Shown wherever it stands.
bool is_always_invisible(char32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x200B || c == 0x3164 || c == 0xFEFF ||
         c == 0xFFA0 || in_range(c, 0x115F, 0x1160) || in_range(c, 0x17B4, 0x17B5) ||
         in_range(c, 0x180B, 0x180F) || in_range(c, 0x200E, 0x200F) || in_range(c, 0x202A, 0x202E) ||
         in_range(c, 0x2060, 0x206F) || in_range(c, 0xFE00, 0xFE0D) || in_range(c, 0xFFF0, 0xFFFB) ||
         in_range(c, 0x1BCA0, 0x1BCA3) || in_range(c, 0x1D173, 0x1D17A) || in_range(c, 0xE0000, 0xE0FFF);
}

bool is_joiner(char32_t c) { return c == 0x200C || c == 0x200D; }
bool is_variation_selector(char32_t c) { return c == 0xFE0E || c == 0xFE0F; }

bool is_visible_non_ascii(char32_t c) {
  return c >= 0x80 && !is_white_space(c) && !is_always_invisible(c) && !is_joiner(c);
}

struct Decoded {
  std::size_t offset;
  char32_t value;
};

std::vector<Decoded> decode(std::string_view text) {
  std::vector<Decoded> chars;
  chars.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    chars.push_back({at, next_utf8(text, pos).value_or(kReplacementChar)});
  }
  return chars;
}

// Joiners inside emoji sequences and scripts that need them, and selectors
// after a visible character, are ordinary text; elsewhere they only hide.
bool is_reported(const std::vector<Decoded>& chars, std::size_t i) {
  const char32_t c = chars[i].value;
  if (is_always_invisible(c)) return true;
  if (is_joiner(c)) {
    return !(i > 0 && i + 1 < chars.size() && is_visible_non_ascii(chars[i - 1].value) &&
             is_visible_non_ascii(chars[i + 1].value));
  }
  if (is_variation_selector(c)) {
    if (i == 0) return true;
    const char32_t before = chars[i - 1].value;
    return is_white_space(before) || is_variation_selector(before) || is_always_invisible(before);
  }
  return false;
}

}  // namespace

std::vector<InvisibleChar> find_invisible_characters(std::string_view text) {
  const std::vector<Decoded> chars = decode(text);
  std::vector<InvisibleChar> found;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (is_reported(chars, i)) found.push_back({chars[i].offset, chars[i].value});
  }
  return found;
}

MappedCopy without_invisible_characters(std::string_view text) {
  const std::vector<Decoded> chars = decode(text);
  MappedCopy copy;
  copy.text.reserve(text.size());
  copy.origin.reserve(text.size() + 1);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (is_reported(chars, i)) continue;
    const std::size_t end = i + 1 < chars.size() ? chars[i + 1].offset : text.size();
    copy.text.append(text.substr(chars[i].offset, end - chars[i].offset));
    copy.origin.insert(copy.origin.end(), end - chars[i].offset, chars[i].offset);
  }
  copy.origin.push_back(text.size());
  return copy;
}

std::string show_invisible_characters(std::string_view text) {
  const std::vector<InvisibleChar> found = find_invisible_characters(text);
  if (found.empty()) return std::string(text);
  std::unordered_set<std::size_t> offsets;
  offsets.reserve(found.size());
  for (const InvisibleChar& c : found) offsets.insert(c.offset);
  std::string out;
  out.reserve(text.size() + found.size() * 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = next_utf8(text, pos);
    if (c && offsets.contains(at)) {
      fmt::format_to(std::back_inserter(out), "[U+{:04X}]", static_cast<std::uint32_t>(*c));
    } else {
      out.append(text.substr(at, pos - at));
    }
  }
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = next_utf8(text, pos);
    if (c && is_white_space(*c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(at, pos - at));
  }
  return out;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t limit) {
  if (char_count(text) <= limit) return std::string(text);
  if (limit == 0) return {};
  std::size_t pos = 0;
  for (std::size_t kept = 0; kept + 1 < limit; ++kept) next_utf8(text, pos);
  return std::string(text.substr(0, pos)) + "\u2026";
}

}  // namespace nolvane::core::text
