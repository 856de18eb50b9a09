// Full-text search over messages, attachments and kept files.
#include "core/store/search.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/store/db.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"

namespace nolvane::core::store {
namespace {

bool is_term_char(UChar32 c, bool in_term) {
  const auto mask = U_GET_GC_MASK(c);
  if (mask & (U_GC_L_MASK | U_GC_N_MASK)) return true;
  // A combining mark inside a word stays with it; the tokenizer drops it.
  return in_term && (mask & U_GC_M_MASK);
}

}  // namespace

std::vector<std::string> search_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::string current;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && is_term_char(c, !current.empty())) {
      current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (!current.empty()) {
      terms.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

std::string search_query(std::string_view text) {
  std::string query;
  for (const auto& term : search_terms(text)) {
    if (!query.empty()) query += ' ';
    // A term holds letters, digits and marks only, never a quote: the typed
    // text cannot change the query's syntax.
    query += '"';
    query += term;
    query += '"';
  }
  return query;
}

expected<std::vector<SearchRow>, StoreError> search(const Store& store, std::string_view text,
                                                    const SearchFilters& filters) {
  const std::string query = search_query(text);
  if (query.empty()) return std::vector<SearchRow>{};

  std::string sql =
      "SELECT message_id, room, author, sent_at, file, snippet(search, 0, char(1), char(2), '\xE2\x80\xA6', "
      "12), body "
      "FROM search WHERE search MATCH ?1 "
      "AND NOT EXISTS (SELECT 1 FROM unaccepted_devices u WHERE u.identity = search.author) "
      "AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.id = search.message_id AND m.hidden_suspicious != 0)";
  std::vector<Param> params{Param(query)};
  auto next = [&] { return params.size() + 1; };
  if (filters.room) {
    sql += fmt::format(" AND room = ?{}", next());
    params.emplace_back(*filters.room);
  }
  if (filters.author) {
    sql += fmt::format(" AND author = ?{}", next());
    params.emplace_back(*filters.author);
  }
  if (filters.files_only) sql += " AND file IS NOT NULL";
  if (filters.from) {
    sql += fmt::format(" AND sent_at >= ?{}", next());
    params.emplace_back(*filters.from);
  }
  if (filters.to) {
    sql += fmt::format(" AND sent_at < ?{}", next());
    params.emplace_back(*filters.to);
  }
  sql += fmt::format(" ORDER BY sent_at DESC LIMIT {}", kSearchLimit);

  return store.connection().query_all<SearchRow>(sql, params,
                                                 [](const Row& r) -> expected<SearchRow, StoreError> {
                                                   SearchRow row;
                                                   NV_TRY(row.message_id, r.text(0));
                                                   NV_TRY(row.room, r.text(1));
                                                   NV_TRY(row.author, r.text(2));
                                                   NV_TRY(row.sent_at, r.integer(3));
                                                   NV_TRY(row.file, r.opt_text(4));
                                                   NV_TRY(row.snippet, r.text(5));
                                                   NV_TRY(std::string body, r.text(6));
                                                   if (!row.file) row.body = std::move(body);
                                                   return row;
                                                 });
}

}  // namespace nolvane::core::store
