// The search results the screens show: the store's full-text hits turned
// into SearchHit rows, each with a short piece of its text around the words
// searched for. Lengths and positions count Unicode scalar values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/names.h"
#include "app/rows/room_records.h"
#include "base/expected.h"
#include "core/store/types.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::rows {

inline constexpr std::size_t kMaxSearchHits = 50;
inline constexpr std::size_t kSnippetLength = 160;

// The query's words: the runs of alphabetic and numeric characters, each in
// lower case (ICU's full mapping, so one character may become several).
std::vector<std::u32string> query_words(std::string_view query);

// At most 160 characters of `body` around the earliest query word, with "…"
// where text was cut; the whole body when it is that short. A body
// character matches only when its lower case is one character. None when no
// word occurs.
std::optional<std::string> hit_snippet(std::string_view body, std::string_view query);

// The store's snippet without its U+0001/U+0002 marks, cut at 160
// characters with a trailing "…".
std::string fts_snippet_text(std::string_view snippet);

// Rows for the hits in their order: one per (room, message), at most 50. The
// first failing name read ends the call with its text.
[[nodiscard]] expected<std::vector<SearchHit>, std::string> search_hits(
    const std::vector<core::store::SearchRow>& hits, std::string_view query, const core::store::Store& store,
    const std::optional<std::string>& me, const AgentRecordReader& records = {});

}  // namespace nolvane::app::rows
