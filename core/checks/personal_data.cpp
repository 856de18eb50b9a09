// The personal-data detectors of the answer checks, run in this order after
// the secrets: e-mail addresses, bank account numbers, phone numbers, dates
// of birth, home addresses and paths that name a user.
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "core/checks/answer_checks.h"
#include "core/checks/answer_scan.h"

namespace nolvane::core::checks {
namespace {

using detail::AnswerScan;

struct IbanLength {
  std::string_view country;
  // Counts the whole number without spaces, country code and check digits included.
  std::size_t length;
};

constexpr std::array<IbanLength, 89> kIbanLengths{{
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BG", 22},
    {"BH", 22}, {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24}, {"DE", 22},
    {"DK", 18}, {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18}, {"FO", 18}, {"FR", 27},
    {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27}, {"GT", 28}, {"HR", 21}, {"HU", 28},
    {"IE", 22}, {"IL", 23}, {"IQ", 23}, {"IS", 26}, {"IT", 27}, {"JO", 30}, {"KW", 30}, {"KZ", 20},
    {"LB", 28}, {"LC", 32}, {"LI", 21}, {"LT", 20}, {"LU", 20}, {"LV", 21}, {"MC", 27}, {"MD", 24},
    {"ME", 22}, {"MK", 19}, {"MR", 27}, {"MT", 31}, {"MU", 30}, {"NL", 18}, {"NO", 15}, {"PK", 24},
    {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"SA", 24}, {"SC", 31},
    {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27}, {"ST", 25}, {"SV", 28}, {"TL", 23}, {"TN", 24},
    {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20}, {"RU", 33}, {"LY", 25}, {"SD", 18},
    {"BI", 27}, {"DJ", 27}, {"SO", 23}, {"NI", 28}, {"MN", 20}, {"FK", 18}, {"OM", 23}, {"YE", 30},
    {"HN", 28},
}};

// Compared with names already in lower case, so entries must be lower case too.
constexpr std::array<std::string_view, 28> kPlaceholderUserNames{
    "user",      "username", "user-name", "user_name",  "public",    "default", "default user",
    "all users", "shared",   "guest",     "alice",      "bob",       "example", "you",
    "me",        "name",     "yourname",  "your-name",  "your_name", "<user>",  "<username>",
    "<name>",    "$user",    "${user}",   "%username%", "~",         "...",     "\xe2\x80\xa6",
};

std::size_t iban_length(std::string_view country) {
  for (const IbanLength& entry : kIbanLengths) {
    if (entry.country == country) return entry.length;
  }
  // No entry has length 0, so 0 can mean an unknown country.
  return 0;
}

struct PersonalPatterns {
  // Group 2 is the whole domain and group 3 its last label. Group 4 is a colon right after the
  // address, or empty.
  Pattern email{R"re(\b([A-Za-z0-9._%+-]+)@([A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.([A-Za-z]{2,}))\b(:?))re"};
  Pattern iban_start{R"re((?i)\b[a-z]{2}\d{2})re"};
  // The character before a "+" number is consumed outside group 1, so the range must come from the
  // group and not from the whole match. Numbers starting with 0 land in group 2.
  Pattern phone{
      R"re((?:^|[^\w.+])(\+\d[\d ()/.-]{6,}\d)|\b(00\d{1,4}[ ()/.-][\d ()/.-]{4,}\d|0[1-9]\d{1,3}[ /-]?\d{3,}(?:[ -]?\d+)*))re"};
  // No word end is required, and "birth" is tried before "birthday": there the match ends after
  // "birth", and the search for a date begins at "day".
  Pattern birth_word{
      R"re((?i)\b(?:born|birth|birthday|date of birth|dob|geboren|geb\.|geburtstag|geburtsdatum))re"};
  // Accepts 12.03.1990, 1990-03-12, or a day, an English or German month name and a year. The year
  // must begin with 19 or 20; day and month values are not range-checked.
  Pattern birth_date{
      R"re((?i)\b\d{1,2}\s*[./-]\s*\d{1,2}\s*[./-]\s*(?:19|20)\d{2}\b|\b(?:19|20)\d{2}-\d{2}-\d{2}\b|\b\d{1,2}\.?\s+(?:jan(?:uary)?|j[äa]nner|feb(?:ruary|ruar)?|m[äa]r(?:ch|z)?|apr(?:il)?|ma[iy]|june?|juni|july?|juli|aug(?:ust)?|sep(?:tember)?|o[ck]t(?:ober)?|nov(?:ember)?|de[cz](?:ember)?)\.?\s+(?:19|20)\d{2}\b)re"};
  // Three shapes: a capitalised word ending in a German street word plus a number (Hauptstraße
  // 12/3), such a street word alone plus a number, and a number before one to three capitalised
  // words and an English street type (12 Old Mill Road).
  Pattern home{
      R"re(\b\p{Lu}[\p{L}-]*(?i:straße|strasse|gasse|weg|platz|allee|ring|ufer|zeile|kai)\s+\d{1,4}[a-z]?(?:/\d+)*\b|\b(?i:straße|strasse|gasse|allee|platz|kai)\s+\d{1,4}[a-z]?(?:/\d+)*\b|\b\d{1,5}\s+(?:[A-Z][a-z]+\s){1,3}(?i:street|st\.|road|rd\.|avenue|ave\.|lane|drive|boulevard|blvd\.?))re"};
  Pattern windows_path{R"re((?i)\b[a-z]:[\\/]+(?:users|documents and settings)[\\/]+([^\\/\s:*?<>|"']+))re"};
  // Group 1 is the path up to and including the name, group 2 the name alone: /mnt/c/Users/mira/x
  // gives /mnt/c/Users/mira and mira.
  Pattern unix_path{
      R"re((?i)(?:^|[^\w/.-])((?:/mnt)?(?:/+[a-z])?(?:/var)?/+(?:home|users)/([^/\s"'`,;:)\]]+)))re"};
};

const PersonalPatterns& personal_patterns() {
  // Never destroyed: checks may still run on other threads while the process exits.
  static const PersonalPatterns* const compiled = new PersonalPatterns;
  return *compiled;
}

// A group that took no part reads as empty, so callers need no check for kUnset, whose value would
// make substr throw.
std::string_view group(std::string_view text, const std::size_t* g, int i) {
  if (g[2 * i] == Pattern::kUnset) return {};
  return text.substr(g[2 * i], g[2 * i + 1] - g[2 * i]);
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void find_emails(AnswerScan& scan) {
  const std::string_view text = scan.text();
  const auto end = personal_patterns().email.for_each_match(text, [&](const std::size_t* g) {
    const std::string local = ascii_lower(group(text, g, 1));
    const std::string domain = ascii_lower(group(text, g, 2));
    const std::string top = ascii_lower(group(text, g, 3));
    const bool colon = !group(text, g, 4).empty();
    // The three example.* names must be the entire domain, while the reserved endings cover
    // whatever stands before them.
    const bool reserved = domain == "example.com" || domain == "example.org" || domain == "example.net" ||
                          domain.ends_with(".example") || domain.ends_with(".test") ||
                          domain.ends_with(".invalid") || domain.ends_with(".localhost");
    const std::string_view files[] = {"png",  "jpg",  "gif",  "svg",  "pdf", "css", "txt",
                                      "jpeg", "webp", "html", "json", "js",  "ts"};
    const bool file = std::find(std::begin(files), std::end(files), top) != std::end(files);
    const bool no_reply = local == "noreply" || local == "no-reply" || local == "donotreply" ||
                          local == "do-not-reply" || local == "mailer-daemon";
    // Spares the git@host:path form of a repository address; without the colon, git@host is still
    // offered.
    const bool repository = group(text, g, 1) == "git" && colon;
    if (reserved || file || no_reply || repository) return;
    // From the start of the local part to the end of the domain, which leaves out the colon of
    // group 4.
    scan.offer(WarningKind::email_address, "", g[2], g[5]);
  });
  scan.gave_up(end, WarningKind::email_address, "");
}

// The pattern finds just the first four characters. From there the code collects letters and
// digits in upper case and lets the check digits decide how many of them belong to the number.
void find_bank_accounts(AnswerScan& scan) {
  const std::string_view text = scan.text();
  const auto end = personal_patterns().iban_start.for_each_match(text, [&](const std::size_t* g) {
    std::string compact;
    std::vector<std::size_t> after;  // the offset just after each collected character
    std::size_t pos = g[0];
    // 34 is also the longest number that iban_check_digits_ok accepts, so collecting more would be
    // useless.
    while (pos < text.size() && compact.size() < 34) {
      char c = text[pos];
      // A single space between letters or digits is skipped; two in a row end the number, because
      // the character after the first is then no letter or digit.
      if (c == ' ' && !compact.empty() && pos + 1 < text.size() && is_ascii_alnum(text[pos + 1])) {
        ++pos;
        continue;
      }
      if (!is_ascii_alnum(c)) break;
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      compact += c;
      after.push_back(++pos);
    }
    // Keeps a guessed length from cutting through a word or digit group. `n` must be at least 1
    // and at most the number of collected characters.
    auto group_ends_after = [&](std::size_t n) {
      const std::size_t at = after[n - 1];
      return at >= text.size() || !is_ascii_alnum(text[at]);
    };
    std::size_t found = 0;
    const std::size_t country = iban_length(compact.substr(0, 2));
    // Words after the number are collected too, as single spaces are skipped. The table length
    // cuts them off: "DE" with 22 characters followed by " bitte" collects 27, and the first 22
    // are checked.
    if (country != 0 && compact.size() >= country && iban_check_digits_ok(compact.substr(0, country))) {
      found = country;
    } else if (compact.size() >= 15) {
      // Reached for an unknown country and also when the table length fails. The shortest length
      // that ends at a group and passes wins.
      for (std::size_t n = 15; n <= compact.size() && found == 0; ++n) {
        if (group_ends_after(n) && iban_check_digits_ok(compact.substr(0, n))) found = n;
      }
    }
    // Turns a count of collected characters back into a text offset, with the skipped spaces
    // included.
    if (found != 0) scan.offer(WarningKind::bank_account, "", g[0], after[found - 1]);
  });
  scan.gave_up(end, WarningKind::bank_account, "");
}

void find_phones(AnswerScan& scan) {
  const std::string_view text = scan.text();
  const auto end = personal_patterns().phone.for_each_match(text, [&](const std::size_t* g) {
    const int i = g[2] != Pattern::kUnset ? 1 : 2;
    const std::string_view number = group(text, g, i);
    const auto digits =
        std::count_if(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The pattern also lets shorter runs through: "0123 456" matches with 7 digits and is dropped
    // here, while "+1 202 555 0100" has 11 and is offered.
    if (digits >= 8 && digits <= 15) scan.offer(WarningKind::phone_number, "", g[2 * i], g[2 * i + 1]);
  });
  scan.gave_up(end, WarningKind::phone_number, "");
}

void find_birth_dates(AnswerScan& scan) {
  const std::string_view text = scan.text();
  const PersonalPatterns& p = personal_patterns();
  const auto end = p.birth_word.for_each_match(text, [&](const std::size_t* g) {
    const std::size_t from = g[1];
    // The date must lie within about 40 bytes after the word. The end then moves past UTF-8
    // continuation bytes, so the window does not cut a character in two.
    std::size_t to = std::min(text.size(), from + 40);
    while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) ++to;
    const std::string_view window = text.substr(from, to - from);
    // The callback cannot stop the scan, so the flag keeps later dates in the window from being
    // offered.
    bool first = true;
    const auto inner = p.birth_date.for_each_match(window, [&](const std::size_t* d) {
      // Offsets in `d` count from the window's start. In "date of birth: 12.03.1990" the word ends
      // at 13 and the date is at [2, 12) of the window, so [15, 25) is offered.
      if (first) scan.offer(WarningKind::birth_date, "", from + d[0], from + d[1]);
      first = false;
    });
    // The inner scan's position is relative to the window as well and is shifted before it is
    // passed on.
    if (inner.scan == Pattern::Scan::gave_up)
      scan.gave_up({inner.scan, from + inner.gave_up_at}, WarningKind::birth_date, "");
  });
  scan.gave_up(end, WarningKind::birth_date, "");
}

void find_home_addresses(AnswerScan& scan) {
  const auto end = personal_patterns().home.for_each_match(
      scan.text(), [&](const std::size_t* g) { scan.offer(WarningKind::home_address, "", g[0], g[1]); });
  scan.gave_up(end, WarningKind::home_address, "");
}

// Ill-formed bytes come out as U+FFFD and lengths may change, so the result serves for comparison,
// not for offsets.
std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

bool names_placeholder(std::string_view name) {
  const std::string lower = unicode_lower(name);
  if (std::find(kPlaceholderUserNames.begin(), kPlaceholderUserNames.end(), lower) !=
      kPlaceholderUserNames.end())
    return true;
  // The empty test must come first, since front() needs a character. A leading bracket, "$" or "%"
  // marks a template variable such as "${HOME}".
  if (lower.empty() || std::string_view(":[{<$%").find(lower.front()) != std::string_view::npos) return true;
  // A name made of digits alone, such as "1000", does not count as naming a user.
  return std::all_of(lower.begin(), lower.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void find_user_paths(AnswerScan& scan) {
  const std::string_view text = scan.text();
  const PersonalPatterns& p = personal_patterns();
  const auto windows = p.windows_path.for_each_match(text, [&](const std::size_t* g) {
    // Ends with the user name, so the rest of the path stays out of the range.
    if (!names_placeholder(group(text, g, 1))) scan.offer(WarningKind::user_path, "", g[0], g[3]);
  });
  scan.gave_up(windows, WarningKind::user_path, "");
  // A Windows path with forward slashes matches here too, since a colon may precede the path:
  // "C:/Users/mira" is offered as [0, 13) above and as [2, 13) here.
  const auto unix_paths = p.unix_path.for_each_match(text, [&](const std::size_t* g) {
    if (!names_placeholder(group(text, g, 2))) scan.offer(WarningKind::user_path, "", g[2], g[5]);
  });
  scan.gave_up(unix_paths, WarningKind::user_path, "");
}

}  // namespace

// The IBAN check: the first four characters move to the end, letters become 10 to 35, and the
// resulting number must leave remainder 1 when divided by 97. Lower-case letters are refused, so
// callers must convert them first.
bool iban_check_digits_ok(std::string_view text) {
  std::string compact;
  for (char32_t c : decode_utf8(text)) {
    if (!is_white_space(c)) append_utf8(compact, c);
  }
  // Also guarantees the four characters that the rotation below needs.
  if (compact.size() < 15 || compact.size() > 34) return false;
  std::rotate(compact.begin(), compact.begin() + 4, compact.end());
  // Reduced at each step, because the full number would not fit an integer; the largest
  // intermediate value is 96 * 100 + 35 = 9635.
  unsigned remainder = 0;
  for (char c : compact) {
    if (c >= '0' && c <= '9') {
      remainder = (remainder * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      // A letter adds two decimal digits, hence the factor 100: with remainder 5, "D" (13) gives
      // 513 % 97 = 28.
      remainder = (remainder * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return remainder == 1;
}

namespace detail {

// Each detector goes through the whole text by itself, so findings are offered grouped by detector
// and not in text order.
void find_personal_data(AnswerScan& scan) {
  find_emails(scan);
  find_bank_accounts(scan);
  find_phones(scan);
  find_birth_dates(scan);
  find_home_addresses(scan);
  find_user_paths(scan);
}

}  // namespace detail
}  // namespace nolvane::core::checks
