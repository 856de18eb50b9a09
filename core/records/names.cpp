/*
 * Turns setting words into enum values and back, orders person records by name, and makes the
 * random digits of a nickname. The word functions share two tables indexed by enum value, so
 * parsing, printing and the JSON readers use the same words. Sorting and comparing share
 * sort_name, which picks the one text a record is ordered by.
 */
#include "core/records/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <optional>

#include "base/text.h"
#include "crypto/random.h"
#include "proto/identity.h"

namespace nolvane::core::records {
namespace {

// A word's position is its enum value, so the order must match Reacts. The error text in
// msg_reacts_rule spells the words out again and has to be changed along with them.
constexpr std::array<std::string_view, 4> kReactsWords = {"click", "mine", "anyone", "every"};
constexpr std::array<std::string_view, 2> kAnswersWords = {"review", "own"};

// Casts the index of the matching word to E, which works only while the enum counts up from 0
// without gaps: "anyone" is found at 2 and gives Reacts::Anyone.
template <typename E, std::size_t N>
std::optional<E> word_value(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t k = 0; k < N; ++k) {
    if (words[k] == text) return static_cast<E>(k);
  }
  return std::nullopt;
}

// A displayName that is an empty string still counts and hides the nickname; only a missing or
// non-string one falls through. The returned view points into the record.
std::string_view sort_name(const boost::json::object& record) {
  for (std::string_view key : {"displayName", "nickname"}) {
    if (const auto* v = record.if_contains(key); v && v->is_string()) return v->get_string();
  }
  return {};
}

std::string_view sort_name(const boost::json::value& record) {
  return record.is_object() ? sort_name(record.get_object()) : std::string_view{};
}

}  // namespace

// A value outside the enum gives an empty view instead of reading past the table; a negative one
// becomes a huge index and fails the same test.
std::string_view reacts_word(Reacts reacts) {
  auto k = static_cast<std::size_t>(reacts);
  return k < kReactsWords.size() ? kReactsWords[k] : std::string_view{};
}

std::string_view answers_word(Answers answers) {
  auto k = static_cast<std::size_t>(answers);
  return k < kAnswersWords.size() ? kAnswersWords[k] : std::string_view{};
}

// The argument only selects the overload and its value is ignored. The spans stay valid because
// the tables are static.
std::span<const std::string_view> json_words(Reacts) { return kReactsWords; }
std::span<const std::string_view> json_words(Answers) { return kAnswersWords; }

std::expected<Reacts, std::string> msg_reacts_rule(std::string_view text) {
  if (auto value = word_value<Reacts>(kReactsWords, text)) return *value;
  return std::unexpected(fmt::format("what the agent reacts to must be click, mine, anyone or every, not {}",
                                     quoted_text(text)));
}

std::expected<Answers, std::string> msg_answers_rule(std::string_view text) {
  if (auto value = word_value<Answers>(kAnswersWords, text)) return *value;
  return std::unexpected(fmt::format("the answers must be review or own, not {}", quoted_text(text)));
}

bool people_name_order(const boost::json::object& a, const boost::json::object& b) {
  // string_view compares as unsigned bytes (char_traits<char>::compare uses
  // memcmp), so UTF-8 text orders by code point and capitals come first.
  return sort_name(a) < sort_name(b);
}

void sort_people_by_name(boost::json::array& people) {
  std::stable_sort(
      people.begin(), people.end(),
      [](const boost::json::value& a, const boost::json::value& b) { return sort_name(a) < sort_name(b); });
}

bool nickname_fits_rule(std::string_view text) { return proto::is_nickname(text); }

namespace detail {

std::string nickname_digits_from(const std::function<std::uint32_t()>& draw) {
  constexpr std::uint32_t kLimit = 4'294'967'000u;  // 4,294,967 whole rounds of 1000
  // There are 4,294,967,296 possible draws, 296 more than the limit. Keeping those would make
  // "000" to "295" slightly more likely than the rest.
  std::uint32_t n = draw();
  while (n >= kLimit) n = draw();
  return fmt::format("{:03}", n % 1000);
}

}  // namespace detail

std::string make_nickname_digits() {
  return detail::nickname_digits_from([] {
    // Runs again for each draw that is thrown back, taking four new bytes. Bytes 1, 2, 0, 0 give 1
    // + 512 = 513.
    const Bytes b = crypto::random_bytes_or_throw(4, kNicknameDigitsRandomFailed);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  });
}

}  // namespace nolvane::core::records
