// How typed search text becomes a full-text query: terms are the runs of
// letters and digits, each quoted, so that no typed text is query syntax.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/store/db.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

// The runs of Unicode letters and digits (with marks inside a word).
std::vector<std::string> search_terms(std::string_view text);

// Each term between double quotes, joined by one space; empty when the text
// has no term. Every term must occur as a whole word.
std::string search_query(std::string_view text);

// ---- over a store ----
// Each function gives a StoreError on failure; those that say "transaction" run one BEGIN IMMEDIATE
// transaction of their own, all others run inside the caller's transaction when there is one.

inline constexpr std::size_t kSearchLimit = 200;

// How a statement treats messages hidden as suspicious: `marked` chooses
// among all and gives each row a last column, 1 for a hidden message;
// `left_out` leaves them out before choosing (its last column is 0), at the
// cost of reading every message's flag.
enum class HiddenMessages { marked, left_out };

// A statement search() runs for the text: its SQL (empty when the text has no
// term) and the values it binds, the full-text query first. The bound values
// view the statement's own strings: keep it while it runs.
struct SearchStatement {
  std::string sql;
  std::string query;
  SearchFilters filters;
  std::vector<Param> params() const;
};
SearchStatement search_statement(std::string_view text, const SearchFilters& filters,
                                 HiddenMessages hidden = HiddenMessages::marked);

[[nodiscard]] expected<std::vector<SearchRow>, StoreError> search(const Store& store, std::string_view text,
                                                                  const SearchFilters& filters);

}  // namespace nolvane::core::store
