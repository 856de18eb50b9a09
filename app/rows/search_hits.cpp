/*
 * Turns the store's full-text hits into rows for the screens. search_hits drops repeated messages,
 * looks up room and author names, and picks a snippet per hit: hit_snippet cuts a window out of
 * the body, and fts_snippet_text cleans the store's own snippet when that yields nothing. Matching
 * runs on UTF-32 text, so that positions count characters and a cut never splits a UTF-8 sequence.
 * The query and the body are both lowered before they are compared.
 */
#include "app/rows/search_hits.h"

#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "app/rows/rooms_rows.h"
#include "base/unicode.h"
#include "core/store/rooms.h"

namespace nolvane::app::rows {
namespace {

// Marks a body character whose lower case is not exactly one character: it
// matches no word character.
constexpr char32_t kNoMatch = 0xFFFFFFFF;
constexpr std::string_view kEllipsis = "…";

// Full lower case of a UTF-32 text through ICU's root locale.
std::u32string to_lower(const std::u32string& text) {
  // ICU works on UTF-16, so characters above U+FFFF are split into a surrogate pair here and
  // joined again by U16_NEXT below.
  std::u16string in;
  for (char32_t c : text) {
    if (c > 0xFFFF) {
      in.push_back(static_cast<char16_t>(U16_LEAD(c)));
      in.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      in.push_back(static_cast<char16_t>(c));
    }
  }
  // Lowering can lengthen a text, hence the spare room. If the buffer were still too small, ICU
  // would report a failure and the text would come back unlowered.
  std::u16string out(in.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n =
      u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                   reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "", &status);
  if (U_FAILURE(status)) return text;
  std::u32string lowered;
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U16_NEXT(out.data(), i, n, c);
    lowered.push_back(static_cast<char32_t>(c));
  }
  return lowered;
}

// Lowers a single character to a single character, which keeps the lowered body index for index in
// step with the original. ASCII skips the ICU call, as this runs for each character of a body.
char32_t lower_one(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const std::u32string lowered = to_lower(std::u32string(1, c));
  return lowered.size() == 1 ? lowered[0] : kNoMatch;
}

std::string encode(const std::u32string& text, std::size_t from, std::size_t to) {
  std::string out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) append_utf8(out, text[i]);
  return out;
}

}  // namespace

std::vector<std::u32string> query_words(std::string_view query) {
  std::vector<std::u32string> words;
  std::u32string piece;
  for (char32_t c : decode_utf8(query)) {
    if (is_alphanumeric(c)) {
      piece.push_back(c);
      continue;
    }
    if (!piece.empty()) words.push_back(to_lower(piece));
    piece.clear();
  }
  // A word that runs to the end of the query has no separator after it to store it in the loop.
  if (!piece.empty()) words.push_back(to_lower(piece));
  return words;
}

std::optional<std::string> hit_snippet(std::string_view body, std::string_view query) {
  const std::vector<std::u32string> words = query_words(query);
  if (words.empty()) return std::nullopt;
  const std::u32string text = decode_utf8(body);
  std::u32string lowered(text.size(), U'\0');
  std::transform(text.begin(), text.end(), lowered.begin(), lower_one);
  std::optional<std::pair<std::size_t, std::size_t>> chosen;  // position, word length
  for (const std::u32string& word : words) {
    // Skips a word that cannot fit in the body.
    if (word.size() > lowered.size()) continue;
    auto found = std::search(lowered.begin(), lowered.end(), word.begin(), word.end());
    if (found == lowered.end()) continue;
    const std::pair<std::size_t, std::size_t> at{static_cast<std::size_t>(found - lowered.begin()),
                                                 word.size()};
    // Earliest first, then the shorter word; on a full tie the earlier word stays.
    if (!chosen || at < *chosen) chosen = at;
  }
  if (!chosen) return std::nullopt;
  const std::size_t length = text.size();
  if (length <= kSnippetLength) return std::string(body);
  const auto [position, width] = *chosen;
  // Splits the space left beside the word evenly. For a 9-character word at 200 half is (160 - 9)
  // / 2 = 75, so the window is 125 to 285. A word longer than the window would make the unsigned
  // subtraction wrap, hence the 0.
  const std::size_t half = width > kSnippetLength ? 0 : (kSnippetLength - width) / 2;
  std::size_t start = position > half ? position - half : 0;
  std::size_t end = start + kSnippetLength;
  // Near the end the window slides back to stay 160 long: with 304 characters and a word at 301 it
  // becomes 144 to 304. The early return above guarantees length > 160, so start cannot wrap.
  if (end > length) {
    start = length - kSnippetLength;
    end = length;
  }
  std::string out;
  if (start > 0) out += kEllipsis;
  out += encode(text, start, end);
  if (end < length) out += kEllipsis;
  return out;
}

std::string fts_snippet_text(std::string_view snippet) {
  std::string plain;
  plain.reserve(snippet.size());
  for (char c : snippet)
    if (c != '\x01' && c != '\x02') plain.push_back(c);
  const std::u32string text = decode_utf8(plain);
  if (text.size() <= kSnippetLength) return plain;
  return encode(text, 0, kSnippetLength) + std::string(kEllipsis);
}

expected<std::vector<SearchHit>, std::string> search_hits(const std::vector<core::store::SearchRow>& hits,
                                                          std::string_view query, const core::store::Store& s,
                                                          const std::optional<std::string>& me,
                                                          const AgentRecordReader& records) {
  std::vector<SearchHit> rows;
  // The views in `seen` and `room_names` point into `hits`, which stays unchanged for the whole
  // call.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::map<std::string_view, std::string> room_names;
  for (const core::store::SearchRow& hit : hits) {
    // Counts finished rows, not hits, so repeated messages do not use up the limit.
    if (rows.size() >= kMaxSearchHits) break;
    if (!seen.emplace(hit.room, hit.message_id).second) continue;
    auto named = room_names.find(hit.room);
    // A room's name is read once and then reused for its later hits.
    if (named == room_names.end()) {
      auto stored = core::store::room_name(s, hit.room);
      if (!stored)
        return unexpected(
            fmt::format("the name of {} could not be read: {}", hit.room, stored.error().message()));
      named = room_names.emplace(hit.room, shown_room_name(hit.room, *stored)).first;
    }
    NV_TRY(PersonName author, author_name(s, hit.room, me, hit.author, records));
    std::optional<std::string> snippet;
    if (hit.body) snippet = hit_snippet(*hit.body, query);
    // Reached for a hit without a body, for a query without words, and for a body in which no
    // query word was found.
    if (!snippet) snippet = fts_snippet_text(hit.snippet);
    rows.push_back(SearchHit{hit.room, named->second, hit.message_id, std::move(author.name),
                             std::move(author.nickname), hit.sent_at, std::move(*snippet)});
  }
  return rows;
}

}  // namespace nolvane::app::rows
