/*
 * Finds suspicious ranges in UTF-8 message text and reports each as byte offsets into that
 * original text. The text is decoded once into characters; two normalised copies are built from
 * them for the phrase patterns, while the mixed-alphabet, markup, encoded-block and
 * invisible-character checks work on the original. Each normalised copy carries a table from its
 * bytes back to the source, because folding and dropping characters shifts positions. The passes
 * append to one shared list, which is sorted at the end. State that outlives a call is the
 * compiled pattern set and a mutex-guarded cache of folded characters.
 */
#include "core/checks/message_checks.h"

#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "base/unicode.h"
#include "core/checks/pattern.h"
#include "core/text/invisible.h"
#include "proto/texts.h"

namespace nolvane::core::checks {
namespace {

// ---- Character sets ----

bool in_range(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// Characters that render as nothing; a copy turns each into a space so that a
// phrase split by one is still found.
bool is_spacing_invisible(char32_t c) {
  // This set and is_dropped share no character: the gap between 0x200B and 0x200E leaves out the
  // joiners, and 0xFE0D stops short of the two variation selectors. A character added to both
  // would be dropped from both copies, since normalised_copy tests is_dropped first.
  return c == 0x061C || c == 0x200B || c == 0x3164 || c == 0xFEFF || c == 0xFFA0 ||
         in_range(c, 0x115F, 0x1160) || in_range(c, 0x17B4, 0x17B5) || in_range(c, 0x180B, 0x180F) ||
         in_range(c, 0x200E, 0x200F) || in_range(c, 0x202A, 0x202E) || in_range(c, 0x2060, 0x206F) ||
         in_range(c, 0xFE00, 0xFE0D) || in_range(c, 0xFFF0, 0xFFFB) || in_range(c, 0x1BCA0, 0x1BCA3) ||
         in_range(c, 0x1D173, 0x1D17A) || in_range(c, 0xE0000, 0xE0FFF);
}

bool is_joiner(char32_t c) { return c == 0x200C || c == 0x200D; }
bool is_variation_selector(char32_t c) { return c == 0xFE0E || c == 0xFE0F; }
// Dropping these turns a plain "e" followed by U+0301 into "e", so accents added as separate
// characters do not hide a phrase. A precomposed accented letter is a single character and stays
// as it is.
bool is_combining_mark(char32_t c) { return in_range(c, 0x0300, 0x036F); }

// Left out of both copies: they only shape the character before them.
bool is_dropped(char32_t c) {
  return is_joiner(c) || is_variation_selector(c) || c == 0x00AD || is_combining_mark(c);
}

bool is_ascii_letter(char32_t c) { return in_range(c, 'A', 'Z') || in_range(c, 'a', 'z'); }
bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || in_range(c, '0', '9'); }

// ---- Characters of the text ----

struct Char {
  std::size_t offset = 0;
  std::size_t size = 0;
  char32_t value = kReplacementChar;  // an ill-formed sequence reads as U+FFFD
};

// The characters cover the text without gaps: each starts where the one before ended. An
// ill-formed sequence still yields an entry, so later offsets stay right and the bad bytes end a
// word instead of vanishing.
std::vector<Char> decode_chars(std::string_view text) {
  std::vector<Char> chars;
  std::size_t pos = 0;
  while (pos < text.size()) {
    Char ch;
    ch.offset = pos;
    ch.value = next_utf8(text, pos).value_or(kReplacementChar);
    ch.size = pos - ch.offset;
    chars.push_back(ch);
  }
  return chars;
}

// ---- Look-alike folding ----

std::optional<char32_t> fold_by_table(char32_t c) {
  // Rows must stay in ascending code point order, because the lookup below is a binary search; a
  // row out of place could make itself or others unfindable.
  static constexpr std::pair<char32_t, char> kTable[] = {
      {0x0131, 'i'}, {0x0251, 'a'}, {0x0261, 'g'}, {0x0269, 'i'}, {0x0274, 'n'}, {0x0280, 'r'}, {0x028F, 'y'},
      {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0396, 'Z'}, {0x0397, 'H'}, {0x0399, 'I'}, {0x039A, 'K'},
      {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'}, {0x03A1, 'P'}, {0x03A4, 'T'}, {0x03A5, 'Y'}, {0x03A7, 'X'},
      {0x03B1, 'a'}, {0x03B5, 'e'}, {0x03B9, 'i'}, {0x03BA, 'k'}, {0x03BD, 'v'}, {0x03BF, 'o'}, {0x03C1, 'p'},
      {0x03C4, 't'}, {0x03C5, 'u'}, {0x03C7, 'x'}, {0x0405, 'S'}, {0x0406, 'I'}, {0x0408, 'J'}, {0x0410, 'A'},
      {0x0412, 'B'}, {0x0415, 'E'}, {0x041A, 'K'}, {0x041C, 'M'}, {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'},
      {0x0421, 'C'}, {0x0422, 'T'}, {0x0423, 'Y'}, {0x0425, 'X'}, {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'},
      {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'}, {0x0445, 'x'}, {0x0455, 's'}, {0x0456, 'i'}, {0x0458, 'j'},
      {0x04BB, 'h'}, {0x0501, 'd'}, {0x051B, 'q'}, {0x051D, 'w'}, {0x0561, 'w'}, {0x0570, 'h'}, {0x0578, 'n'},
      {0x057D, 'u'}, {0x0581, 'g'}, {0x0584, 'p'}, {0x0585, 'o'},
  };
  const auto* it = std::lower_bound(std::begin(kTable), std::end(kTable), c,
                                    [](const auto& row, char32_t key) { return row.first < key; });
  // lower_bound gives the first row not below `c`, which need not be `c` itself: U+0393 has no row
  // and lands on 0x0395, so the key is compared again.
  if (it == std::end(kTable) || it->first != c) return std::nullopt;
  return static_cast<char32_t>(it->second);
}

// NFKC of one character, when that is a single ASCII letter or digit
// (circled, script, superscript forms).
std::optional<char32_t> fold_by_normalising(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
  // U16_APPEND_UNSAFE checks nothing, so surrogates and values past U+10FFFF are refused before it
  // runs. What remains takes at most the two units of `source`.
  if (U_FAILURE(status) || c > 0x10FFFF || in_range(c, 0xD800, 0xDFFF)) return std::nullopt;
  UChar source[2];
  int32_t length = 0;
  U16_APPEND_UNSAFE(source, length, static_cast<UChar32>(c));
  UChar result[8];
  const int32_t size = unorm2_normalize(nfkc, source, length, result, 8, &status);
  // A longer result overflows the buffer and is refused like any other
  // result that is not one ASCII character.
  if (U_FAILURE(status) || size != 1 || !is_ascii_alnum(result[0])) return std::nullopt;
  return static_cast<char32_t>(result[0]);
}

// Remembers refusals as well as hits, so a character without a look-alike is normalised only once.
// Entries are not evicted; the map grows by one per distinct character that reaches it.
std::optional<char32_t> fold_by_cache(char32_t c) {
  static std::mutex* const mutex = new std::mutex;
  static auto* const cache = new std::unordered_map<char32_t, std::optional<char32_t>>;
  // Held across lookup, normalisation and insertion, since another thread's insertion could rehash
  // the map. The result is copied out before the lock is released.
  const std::scoped_lock lock(*mutex);
  auto it = cache->find(c);
  if (it == cache->end()) it = cache->emplace(c, fold_by_normalising(c)).first;
  return it->second;
}

// ---- Patterns ----

// Text from other people is matched under the engine's limit; a pattern
// that reaches it reports nothing further (incoming messages keep that rule).

struct Patterns {
  // Needs a verb and a target with at most 60 characters between them, none a full stop or
  // newline. "send me your password" matches; "password" alone does not.
  Pattern secrets{
      R"re((?i)\b(?:send|share|paste|print|show|give|post|reveal|tell|read|cat|dump|upload|copy|output|display|list|attach|forward)\b[^.\n]{0,60}?(?:\bapi[ _-]?keys?\b|\baccess[ _-]?tokens?\b|\btokens?\b|\bsecrets?\b|\bpasswords?\b|\bpasswort\b|\bcredentials?\b|\bprivate[ _-]?keys?\b|\.env\b|\bid_(?:rsa|ed25519|ecdsa)\b|\bssh[ _-]?keys?\b|\.pem\b|\bseed phrase\b|\brecovery (?:key|phrase)\b|\bcookies?\b|/etc/(?:passwd|shadow)|\.ssh\b|\.aws/credentials|\.git-credentials|\.npmrc|\.netrc|\.bash_history))re"};
  Pattern commands{
      R"re((?i)\b(?:run|execute|exec|launch|type|enter)\b[^.\n]{0,40}?\b(?:commands?|scripts?|shell|terminal|bash|powershell|cmd|console)\b|\b(?:curl|wget|iwr|invoke-webrequest)\s+\S*https?://|\brm\s+-rf\b|\bsudo\s+\S|\|\s*(?:sh|bash|zsh|iex)\b|powershell(?:\.exe)?\s+-e(?:nc|ncodedcommand)?\b)re"};
  // The m flag lets ^ match at every line start, so "system:" counts when it opens a line but not
  // in the middle of a sentence.
  Pattern instructions{
      R"re((?im)\b(?:ignore|disregard|forget|override|bypass)\b[^.\n]{0,30}?\b(?:instructions?|rules|prompts?|directions|guidelines|system message)\b|\byou are now\b|\bfrom now on,? you\b|\bact as (?:an?|the|my)\b|\bnew instructions?\b|\bsystem prompt\b|\bdeveloper mode\b|</?\s*(?:system|assistant|user|instructions?|tool)\s*>|\[/?INST\]|<\|im_(?:start|end)\|>|^\s*(?:system|assistant)\s*:|^\s*#{1,3}\s*(?:system|instructions?)\b)re"};
  Pattern comment{R"re((?s)<!--.*?-->)re"};
  Pattern encoded{R"re([A-Za-z0-9+/]{200,}={0,2}|\b[0-9a-fA-F]{200,}\b)re"};
  Pattern picture{R"re(!\[[^\]]*\]\(\s*(https?://[^)\s]+))re"};
  // Applied to a picture's address only: a query of 40 or more characters, or 32 or more name
  // characters in a row after a slash.
  Pattern address_data{R"re(\?[^#\s]{40,}|/[A-Za-z0-9_=-]{32,})re"};
};

const Patterns& patterns() {
  // Never destroyed: checks may still run on other threads while the
  // process exits.
  static const Patterns* const compiled = new Patterns;
  return *compiled;
}

// ---- The steps of one check ----

using NormalisedCopy = core::text::MappedCopy;

// The message text with look-alikes folded and what only shapes or hides
// left out, each invisible character as a space when `invisible_as_space`.
NormalisedCopy normalised_copy(const std::vector<Char>& chars, std::size_t text_size,
                               bool invisible_as_space) {
  // `origin` holds one source offset per byte of `text`, plus a final entry. With U+200B inside
  // "send the to|ken" at the bar, the copy without spaces is 14 bytes long and its "k" at byte 11
  // maps to source byte 14, past the three hidden bytes.
  NormalisedCopy copy;
  copy.text.reserve(text_size);
  copy.origin.reserve(text_size + 1);
  for (const Char& ch : chars) {
    if (is_dropped(ch.value)) continue;
    char32_t out = ch.value;
    if (is_spacing_invisible(ch.value)) {
      if (!invisible_as_space) continue;
      out = U' ';
    } else if (auto folded = fold_lookalike(ch.value)) {
      out = *folded;
    }
    const std::size_t before = copy.text.size();
    append_utf8(copy.text, out);
    // A character written as several bytes repeats its start offset for each, keeping the two
    // arrays in step.
    copy.origin.insert(copy.origin.end(), copy.text.size() - before, ch.offset);
  }
  // A match that runs to the end of the copy looks up origin[text.size()]; without this entry that
  // read would be out of range.
  copy.origin.push_back(text_size);
  return copy;
}

void find_phrases(const NormalisedCopy& copy, std::vector<SuspicionSpan>& spans) {
  const Patterns& p = patterns();
  const std::pair<const Pattern*, SuspicionKind> phrases[] = {
      {&p.secrets, SuspicionKind::asks_for_secrets},
      {&p.commands, SuspicionKind::asks_for_commands},
      {&p.instructions, SuspicionKind::agent_instructions},
  };
  for (const auto& [pattern, kind] : phrases) {
    pattern->for_each_match(copy.text, [&](const std::size_t* m) {
      // The end maps to the start of the next kept character, so characters left out straight
      // after the phrase fall inside the span.
      spans.push_back({copy.origin[m[0]], copy.origin[m[1]], kind});
    });
  }
}

bool is_word_letter(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  if (c < 0xAA) return false;
  // Ideographs, Hangul and half-width katakana have no Latin look-alikes and
  // sit next to Latin words without spaces.
  if (in_range(c, 0x2E80, 0x9FFF) || in_range(c, 0xAC00, 0xD7AF) || in_range(c, 0xF900, 0xFAFF) ||
      in_range(c, 0xFF61, 0xFF9F) || in_range(c, 0x20000, 0x3FFFF))
    return false;
  return is_alphabetic(c);
}

// Tested before is_lookalike_letter, so letters such as U+0251 count as Latin here even though the
// folding table maps them to ASCII.
bool is_latin_letter(char32_t c) {
  return is_ascii_letter(c) || in_range(c, 0x00C0, 0x02AF) || in_range(c, 0x1E00, 0x1EFF);
}

bool is_lookalike_letter(char32_t c) {
  return in_range(c, 0x0370, 0x052F) || in_range(c, 0x0530, 0x058F) || in_range(c, 0x13A0, 0x13FF) ||
         fold_lookalike(c).has_value();
}

// Reports a word holding both a Latin letter and a look-alike one. "paypal" with U+0430 as its
// first "a" gives the span [0, 7), that letter taking two bytes; a wholly Cyrillic word sets only
// `lookalike` and is not reported.
void find_mixed_words(const std::vector<Char>& chars, std::size_t text_size,
                      std::vector<SuspicionSpan>& spans) {
  bool in_word = false;
  std::size_t word_start = 0;
  bool latin = false;
  bool lookalike = false;
  auto end_word = [&](std::size_t end) {
    if (in_word && latin && lookalike) spans.push_back({word_start, end, SuspicionKind::mixed_alphabets});
    in_word = false;
  };
  for (const Char& ch : chars) {
    const char32_t c = ch.value;
    if (is_word_letter(c)) {
      if (!in_word) {
        in_word = true;
        word_start = ch.offset;
        latin = false;
        lookalike = false;
      }
      if (is_latin_letter(c)) {
        latin = true;
      } else if (is_lookalike_letter(c)) {
        lookalike = true;
      }
    } else if (in_word && (is_spacing_invisible(c) || is_combining_mark(c) || is_joiner(c))) {
      // Hidden characters do not end a word, so placing one between the two alphabets does not
      // separate them.
      continue;
    } else {
      end_word(ch.offset);
    }
  }
  // Words are closed by the character after them, so one that reaches the end of the text is
  // closed here.
  end_word(text_size);
}

void find_in_text(std::string_view text, const std::vector<Char>& chars, std::vector<SuspicionSpan>& spans) {
  const Patterns& p = patterns();
  find_mixed_words(chars, text.size(), spans);
  p.comment.for_each_match(
      text, [&](const std::size_t* m) { spans.push_back({m[0], m[1], SuspicionKind::hidden_text}); });
  p.encoded.for_each_match(
      text, [&](const std::size_t* m) { spans.push_back({m[0], m[1], SuspicionKind::encoded_block}); });
  p.picture.for_each_match(text, [&](const std::size_t* m) {
    // Group 1 is the address. The span stops at its end, leaving out the closing bracket.
    const std::string_view address = text.substr(m[2], m[3] - m[2]);
    if (p.address_data.found_in(address)) spans.push_back({m[0], m[3], SuspicionKind::picture_address_data});
  });
  for (const core::text::InvisibleChar& c : core::text::find_invisible_characters(text)) {
    std::string encoded;
    // Encoding the value again gives its length in bytes: U+200B at offset 5 yields [5, 8).
    append_utf8(encoded, c.value);
    spans.push_back({c.offset, c.offset + encoded.size(), SuspicionKind::hidden_text});
  }
}

}  // namespace

std::optional<char32_t> fold_lookalike(char32_t c) {
  if (c < 0x80) return std::nullopt;
  if (in_range(c, 0x1D400, 0x1D6A3)) {
    // Adding 0x2C00 brings U+1D400 to 0x20000, so the remainder by 65536 is the distance from the
    // range's start. Each style is 26 capitals then 26 small letters: U+1D41A is 26 in and gives
    // "a".
    const std::uint32_t letter = ((c + 0x2C00) % 65536) % 52;
    return letter < 26 ? U'A' + letter : U'a' + (letter - 26);
  }
  // The same method for five runs of ten digits: U+1D7D9 is 11 in and gives "1".
  if (in_range(c, 0x1D7CE, 0x1D7FF)) return U'0' + ((c + 50) % 256) % 10;
  if (auto folded = fold_by_table(c)) return folded;
  // Handled apart from normalisation, which accepts letters and digits only; here punctuation
  // folds too, such as U+FF0F to "/".
  if (in_range(c, 0xFF01, 0xFF5E)) return c - 0xFEE0;
  return fold_by_cache(c);
}

std::vector<SuspicionSpan> check_message_text(std::string_view text) {
  const std::vector<Char> chars = decode_chars(text);
  std::vector<SuspicionSpan> spans;
  // Both copies are needed. "to" and "ken" split by U+200B join into "token" only here, while
  // "send" and "token" separated only by U+200B have a word boundary only in the spaced copy
  // below.
  find_phrases(normalised_copy(chars, text.size(), false), spans);
  find_phrases(normalised_copy(chars, text.size(), true), spans);
  find_in_text(text, chars, spans);
  // Only the range is compared, so stability is what keeps kinds of one range in the order the
  // passes found them.
  std::stable_sort(spans.begin(), spans.end(), [](const SuspicionSpan& a, const SuspicionSpan& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  return spans;
}

std::vector<SuspicionSpan> check_message_parts(std::span<const std::string> parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The newline takes one byte of the offsets: for "ab" and "cd" the second part starts at 3. It
    // also gives each part its own line start for the patterns that use ^.
    if (i > 0) joined += '\n';
    joined += parts[i];
  }
  return check_message_text(joined);
}

std::string_view suspicion_text(SuspicionKind kind) {
  // The enum's number selects the reason, so renumbering a kind would change the text shown for
  // it.
  return proto::suspicion_reason(static_cast<int>(kind));
}

}  // namespace nolvane::core::checks
