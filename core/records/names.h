// Rules for names people and agents are known by: the words for what an agent
// reacts to and how its answers go out, the order the export lists people
// in, and the nickname rule.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace boost::json {
class array;
class object;
}  // namespace boost::json

namespace nolvane::core::records {

// What an agent reacts to in a room, in this order: only messages a person
// picks for it, mentions from the owner's devices, anyone's mentions, every
// new message.
enum class Reacts { Click, Mine, Anyone, Every };
// How an agent's answers go out in a room: held for the owner's review, or
// posted on their own.
enum class Answers { Review, Own };

// "click", "mine", "anyone" or "every".
std::string_view reacts_word(Reacts reacts);
// "review" or "own".
std::string_view answers_word(Answers answers);

// The words in enum order, for the JSON record readers (base/json_read.h).
std::span<const std::string_view> json_words(Reacts);
std::span<const std::string_view> json_words(Answers);

// The value whose word equals `text` exactly (no trimming, no case folding),
// else "what the agent reacts to must be click, mine, anyone or every, not {}"
// with the text quoted.
[[nodiscard]] std::expected<Reacts, std::string> msg_reacts_rule(std::string_view text);
// The same for answers: "the answers must be review or own, not {}".
[[nodiscard]] std::expected<Answers, std::string> msg_answers_rule(std::string_view text);

// Export order of person records: by `displayName` when it is a string, else
// `nickname` when that is a string, else the empty text; compared byte by
// byte, case not folded. True when `a` sorts before `b`.
bool people_name_order(const boost::json::object& a, const boost::json::object& b);

// Stable sort of the export's people by people_name_order; an element that is
// not an object sorts as a record without names.
void sort_people_by_name(boost::json::array& people);

// A nickname: a name part of 2 to 24 bytes (a to z first, then a to z, 0 to 9,
// '-' or '_'), one '.', then exactly three digits 0 to 9.
bool nickname_fits_rule(std::string_view text);

inline constexpr const char* kNicknameDigitsRandomFailed =
    "the system's random source failed; a nickname's digits could not be made";

// Three random decimal digits "000" to "999", evenly spread. Throws
// std::runtime_error(kNicknameDigitsRandomFailed) when the system's random
// source fails.
std::string make_nickname_digits();

namespace detail {
// make_nickname_digits over a given source of 32-bit draws (little-endian
// reads of four random bytes); draws of 4,294,967,000 and above are thrown
// back so that every value mod 1000 is equally likely.
std::string nickname_digits_from(const std::function<std::uint32_t()>& draw);
}  // namespace detail

}  // namespace nolvane::core::records
