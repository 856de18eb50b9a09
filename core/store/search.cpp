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

std::vector<Param> SearchStatement::params() const {
  std::vector<Param> params{Param(query)};
  if (filters.room) params.emplace_back(*filters.room);
  if (filters.author) params.emplace_back(*filters.author);
  if (filters.from) params.emplace_back(*filters.from);
  if (filters.to) params.emplace_back(*filters.to);
  return params;
}

SearchStatement search_statement(std::string_view text, const SearchFilters& filters, HiddenMessages hidden) {
  SearchStatement statement{.sql = {}, .query = search_query(text), .filters = filters};
  if (statement.query.empty()) return statement;

  // The newest hits are chosen first from FTS5's content table (its own
  // "search_content" shadow table: body c0, message_id c1, room c2, author c3,
  // sent_at c4, file c5), read by rowid from the index's doclist: reading those
  // columns through the virtual table costs several times more for a word
  // that most messages hold. Snippets and bodies are made for the chosen rows
  // alone, in one pass over the doclist. Equal times keep the index's order,
  // as a scan of the index gives.
  std::string& sql = statement.sql;
  sql =
      "WITH chosen AS (SELECT c.id FROM search_content c "
      "WHERE c.id IN (SELECT rowid FROM search WHERE search MATCH ?1) "
      "AND (c.c3 IS NULL OR c.c3 NOT IN "
      "(SELECT identity FROM unaccepted_devices WHERE identity IS NOT NULL))";
  if (hidden == HiddenMessages::left_out)
    sql +=
        " AND (c.c1 IS NULL OR c.c1 NOT IN "
        "(SELECT id FROM messages WHERE hidden_suspicious != 0 AND id IS NOT NULL))";
  // numbered in the order params() binds them
  int bound = 1;
  if (filters.room) sql += fmt::format(" AND c.c2 = ?{}", ++bound);
  if (filters.author) sql += fmt::format(" AND c.c3 = ?{}", ++bound);
  if (filters.files_only) sql += " AND c.c5 IS NOT NULL";
  if (filters.from) sql += fmt::format(" AND c.c4 >= ?{}", ++bound);
  if (filters.to) sql += fmt::format(" AND c.c4 < ?{}", ++bound);
  sql += fmt::format(" ORDER BY c.c4 DESC, c.id LIMIT {}) ", kSearchLimit);
  sql +=
      "SELECT message_id, room, author, sent_at, file, "
      "snippet(search, 0, char(1), char(2), '\xE2\x80\xA6', 12), body, ";
  sql +=
      hidden == HiddenMessages::left_out
          ? "0 "
          : "EXISTS (SELECT 1 FROM messages m WHERE m.id = search.message_id AND m.hidden_suspicious != 0) ";
  sql +=
      "FROM search WHERE search MATCH ?1 AND +rowid IN (SELECT id FROM chosen) "
      "ORDER BY sent_at DESC, rowid";
  return statement;
}

expected<std::vector<SearchRow>, StoreError> search(const Store& store, std::string_view text,
                                                    const SearchFilters& filters) {
  // Hidden messages are rare: the newest rows are chosen with them, and only
  // when one of those is hidden is the choice made again without them (which
  // reads every message's flag). With none among the chosen, leaving them
  // out first would choose the same rows.
  std::vector<SearchRow> rows;
  for (const HiddenMessages hidden : {HiddenMessages::marked, HiddenMessages::left_out}) {
    const SearchStatement statement = search_statement(text, filters, hidden);
    if (statement.sql.empty()) return rows;
    bool any_hidden = false;
    auto found = store.connection().query_all<SearchRow>(
        statement.sql, statement.params(), [&](const Row& r) -> expected<SearchRow, StoreError> {
          SearchRow row;
          NV_TRY(row.message_id, r.text(0));
          NV_TRY(row.room, r.text(1));
          NV_TRY(row.author, r.text(2));
          NV_TRY(row.sent_at, r.integer(3));
          NV_TRY(row.file, r.opt_text(4));
          NV_TRY(row.snippet, r.text(5));
          NV_TRY(std::string body, r.text(6));
          if (!row.file) row.body = std::move(body);
          NV_TRY(const std::int64_t flag, r.integer(7));
          any_hidden = any_hidden || flag != 0;
          return row;
        });
    if (!found) return unexpected(found.error());
    rows = std::move(*found);
    if (!any_hidden) break;
  }
  return rows;
}

}  // namespace nolvane::core::store
