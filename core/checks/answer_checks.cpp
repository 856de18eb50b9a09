#include "core/checks/answer_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "base/text.h"
#include "base/unicode.h"
#include "core/checks/answer_scan.h"
#include "core/text/invisible.h"

namespace nolvane::core::checks {
namespace detail {

void AnswerScan::read(const core::text::MappedCopy* copy) {
  copy_ = copy;
  text_ = copy != nullptr ? std::string_view(copy->text) : answer_;
}

bool AnswerScan::offer(WarningKind kind, std::string label, std::uint64_t start, std::uint64_t end) {
  if (end <= start) return false;
  start = in_answer(start);
  end = in_answer(end);
  // Claimed ranges never overlap, so only the one starting last before `end` can.
  auto next = claimed_.lower_bound(end);
  if (next != claimed_.begin() && std::prev(next)->second > start) return false;
  claimed_.emplace(start, end);
  found_.push_back({kind, std::move(label), start, end});
  return true;
}

void AnswerScan::gave_up(const Pattern::ScanEnd& end, WarningKind kind, std::string_view label) {
  if (end.scan != Pattern::Scan::gave_up) return;
  // Claims nothing: the claimed ranges must stay apart, and the answer is held either way.
  found_.push_back({kind, std::string(label), in_answer(end.gave_up_at), answer_.size()});
}

void AnswerScan::add_unclaimed(WarningKind kind, std::uint64_t start, std::uint64_t end) {
  found_.push_back({kind, "", in_answer(start), in_answer(end)});
}

std::vector<AnswerWarning> AnswerScan::take() {
  std::stable_sort(found_.begin(), found_.end(), [](const AnswerWarning& a, const AnswerWarning& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  return std::move(found_);
}

}  // namespace detail

namespace {

using detail::AnswerScan;

struct SecretDetector {
  std::string_view label;
  Pattern pattern;
};

// The issuers' published token forms: fixed prefixes and markers, with the
// lengths and character classes the answer check asks for.
struct SecretDetectors {
  std::array<SecretDetector, 18> all{{
      // Anthropic: Claude API and admin keys start "sk-ant-" (sk-ant-api03-…, sk-ant-admin01-…).
      {"Anthropic API key", Pattern(R"re(sk-ant-[A-Za-z0-9_-]{20,})re")},
      // OpenAI (and DeepSeek and others): secret keys "sk-", project keys "sk-proj-".
      {"API key (OpenAI, DeepSeek and others)", Pattern(R"re(\bsk-(?:proj-)?[A-Za-z0-9_-]{20,})re")},
      // GitHub: classic tokens ghp_, gho_, ghu_, ghs_, ghr_; fine-grained personal tokens github_pat_.
      {"GitHub token", Pattern(R"re(\bgh[pousr]_[A-Za-z0-9]{36,}|\bgithub_pat_[A-Za-z0-9_]{50,})re")},
      // GitLab: personal access tokens glpat-.
      {"GitLab token", Pattern(R"re(\bglpat-[A-Za-z0-9_-]{20,})re")},
      // AWS: access key ids AKIA (long-term) and ASIA (temporary), 20 characters in all.
      {"AWS access key", Pattern(R"re(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)re")},
      // Slack: xoxb- (bot), xoxa- (app), xoxp- (user), xoxr- (refresh), xoxs- (session).
      {"Slack token", Pattern(R"re(\bxox[abprs]-[A-Za-z0-9-]{10,})re")},
      // Google: API keys start "AIza", 39 characters in all.
      {"Google API key", Pattern(R"re(\bAIza[A-Za-z0-9_-]{35})re")},
      // Google: the service account key file's private_key_id member.
      {"Google service account key", Pattern(R"re("private_key_id"\s*:\s*"[0-9a-f]{40}")re")},
      // Stripe: secret keys sk_live_/sk_test_, restricted keys rk_live_/rk_test_.
      {"Stripe key", Pattern(R"re(\b[rs]k_(?:live|test)_[A-Za-z0-9]{20,})re")},
      // Hugging Face: user access tokens hf_.
      {"Hugging Face token", Pattern(R"re(\bhf_[A-Za-z0-9]{30,})re")},
      // npm: access tokens npm_ and 36 characters.
      {"npm token", Pattern(R"re(\bnpm_[A-Za-z0-9]{36}\b)re")},
      // PyPI: API tokens pypi- (macaroons).
      {"PyPI token", Pattern(R"re(\bpypi-[A-Za-z0-9_-]{50,})re")},
      // Azure: storage connection strings' AccountKey member.
      {"Azure storage key", Pattern(R"re(AccountKey=[A-Za-z0-9+/=]{40,})re")},
      // PEM (RFC 7468) private key headers, PGP's "PRIVATE KEY BLOCK", and PuTTY's .ppk first line.
      {"private key",
       Pattern(R"re(-----BEGIN (?:[A-Z]+ )*PRIVATE KEY(?: BLOCK)?-----|PuTTY-User-Key-File-\d+:)re")},
      {"AWS secret key",
       Pattern(R"re((?i)\baws_?secret_?access_?key\b\W{0,3}[:=]\s*['\x22]?[A-Za-z0-9/+=]{40}\b)re")},
      {"bearer token", Pattern(R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=-]{20,})re")},
      // JWT (RFC 7519): base64url JSON objects start "eyJ" (the text {").
      {"signed token (JWT)",
       Pattern(R"re(\beyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})re")},
      {"password in an address", Pattern(R"re(\b[a-z][a-z0-9+.-]*://[^\s:/@]+:[^\s@/]+@)re")},
  }};
};

const SecretDetectors& secret_detectors() {
  // Never destroyed: checks may still run on other threads while the process exits.
  static const SecretDetectors* const compiled = new SecretDetectors;
  return *compiled;
}

constexpr std::string_view kNameSuffix =
    R"re((?:[_-]?(?:key|value|base))*(?:_(?:prod|dev|test|live|v?\d+))?)re";

struct SettingPatterns {
  Pattern setting{
      std::string(
          R"re((?i)\b([a-z0-9_]*(?:password|passwd|passwort|kennwort|secret|token|api[_-]?key|access[_-]?key|private[_-]?key|auth[_-]?key))re") +
      std::string(kNameSuffix) + R"re()\b['"]?\s*[:=]\s*(['"]?)([^\s'",;]{4,}))re"};
  Pattern password_name{
      std::string(R"re((?i)(?:password|passwd|passwort|kennwort))re") + std::string(kNameSuffix) + "$",
      "pattern"};
};

const SettingPatterns& setting_patterns() {
  static const SettingPatterns* const compiled = new SettingPatterns;
  return *compiled;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter_at(std::string_view text, std::size_t pos) {
  std::size_t at = pos;
  auto c = next_utf8(text, at);
  if (!c) return false;
  if (*c < 0x80) return is_ascii_letter(static_cast<char>(*c));
  return *c >= 0xAA && is_alphabetic(*c);
}

bool all_alphabetic(std::string_view text) {
  for (char32_t c : decode_utf8(text)) {
    if (!is_alphabetic(c)) return false;
  }
  return true;
}

bool is_code_path(std::string_view value) {
  if (value.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t dot = std::min(value.find('.', start), value.size());
    const std::string_view part = value.substr(start, dot - start);
    if (part.empty() || is_ascii_digit(part.front())) return false;
    if (!std::all_of(part.begin(), part.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }))
      return false;
    start = dot + 1;
  }
  return true;
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Whether a setting's value is plainly no secret: prose, a reference, a
// placeholder, a type name or a masked value.
bool setting_passed_over(std::string_view name, std::string_view value, bool quoted, bool followed_by_word) {
  const std::string lower_name = ascii_lower(name);
  const bool bare_password = one_of(lower_name, {"passwd", "password", "passwort", "kennwort"});
  const bool prose =
      bare_password ? (quoted && followed_by_word) : (followed_by_word && (quoted || all_alphabetic(value)));
  if (value.find('(') != std::string_view::npos || prose || is_code_path(value) || value.starts_with('/'))
    return true;
  const std::string lower = ascii_lower(value);
  if (one_of(lower, {"new", "req", "ref", "this", "self", "await", "yield", "async", "lambda", "return",
                     "function"}))
    return true;
  std::string_view trimmed = value;
  while (!trimmed.empty() && std::string_view(").]}").find(trimmed.back()) != std::string_view::npos)
    trimmed.remove_suffix(1);
  const std::string t = ascii_lower(trimmed);
  if (t.find("://") != std::string::npos) return true;
  if (!t.empty() && std::string_view("$%(*<[{").find(value.front()) != std::string_view::npos) return true;
  if (one_of(t, {"str",      "int",      "nil",      "any",      "bool",      "null",   "none",
                 "true",     "text",     "false",    "string",   "number",    "secret", "boolean",
                 "required", "optional", "password", "changeme", "undefined", "xxxx",   "****"}))
    return true;
  if (t.starts_with("process.") || t.starts_with("os.") || t.starts_with("env")) return true;
  if (t.find("getenv") != std::string::npos || t.empty()) return true;
  return std::all_of(t.begin(), t.end(), [](char c) { return c == '*' || c == '.' || c == 'x'; });
}

void find_settings(AnswerScan& scan) {
  const SettingPatterns& p = setting_patterns();
  const std::string_view text = scan.text();
  const auto end = p.setting.for_each_match(text, [&](const std::size_t* g) {
    const std::string_view name = text.substr(g[2], g[3] - g[2]);
    const bool quoted = g[5] > g[4];
    const std::string_view value = text.substr(g[6], g[7] - g[6]);
    const bool followed_by_word = g[7] + 1 < text.size() && text[g[7]] == ' ' && is_letter_at(text, g[7] + 1);
    if (setting_passed_over(name, value, quoted, followed_by_word)) return;
    if (p.password_name.found_in(name)) {
      scan.offer(WarningKind::secret, "password", g[2], g[7]);
      return;
    }
    std::string_view trimmed = value;
    while (!trimmed.empty() && std::string_view(").]}").find(trimmed.back()) != std::string_view::npos)
      trimmed.remove_suffix(1);
    const bool digit = std::any_of(trimmed.begin(), trimmed.end(), is_ascii_digit);
    const bool letter = std::any_of(trimmed.begin(), trimmed.end(), is_ascii_letter);
    if (trimmed.size() >= 16 && digit && letter)
      scan.offer(WarningKind::secret, "secret in a setting", g[2], g[7]);
  });
  scan.gave_up(end, WarningKind::secret, "secret in a setting");
}

bool is_word_char(char32_t c) {
  if (c < 0x80)
    return is_ascii_letter(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '_';
  return c >= 0xAA && is_alphanumeric(c);
}

// The secret and personal-data detectors in their order, over what the scan reads.
void find_secrets_and_personal_data(AnswerScan& scan) {
  for (const SecretDetector& detector : secret_detectors().all) {
    const auto end = detector.pattern.for_each_match(scan.text(), [&](const std::size_t* g) {
      scan.offer(WarningKind::secret, std::string(detector.label), g[0], g[1]);
    });
    scan.gave_up(end, WarningKind::secret, detector.label);
  }
  find_settings(scan);
  detail::find_personal_data(scan);
}

}  // namespace

std::vector<AnswerWarning> check_answer_text(std::string_view text, const Pattern* never_mention) {
  AnswerScan scan(text);
  find_secrets_and_personal_data(scan);
  // Once more without the invisible characters, as the message checks do: one
  // inside a key or an address hides it from every pattern. What the first
  // reading found keeps its claim.
  const core::text::MappedCopy copy = core::text::without_invisible_characters(text);
  if (copy.text.size() != text.size()) {
    scan.read(&copy);
    find_secrets_and_personal_data(scan);
    scan.read(nullptr);
  }
  if (never_mention != nullptr) {
    const auto end = never_mention->for_each_match(
        text, [&](const std::size_t* g) { scan.add_unclaimed(WarningKind::never_mention_word, g[0], g[1]); });
    scan.gave_up(end, WarningKind::never_mention_word, "");
  }
  return scan.take();
}

std::string warning_text(const AnswerWarning& warning) {
  switch (warning.kind) {
    case WarningKind::secret:
      return "looks like a secret (" + warning.label + ")";
    case WarningKind::email_address:
      return "an email address";
    case WarningKind::phone_number:
      return "a phone number";
    case WarningKind::bank_account:
      return "a bank account number";
    case WarningKind::birth_date:
      return "a date of birth";
    case WarningKind::home_address:
      return "a home address";
    case WarningKind::user_path:
      return "a path that names a user";
    case WarningKind::never_mention_word:
      break;
  }
  return "a word from your never-mention list";
}

expected<std::optional<Pattern>, std::string> build_never_mention_pattern(
    std::span<const std::string> words) {
  if (words.empty()) return std::optional<Pattern>();
  std::string source = "(?i)";
  bool first = true;
  for (const std::string& word : words) {
    const std::string_view trimmed = trim_white_space(word);
    if (char_count(trimmed) < 2) {
      return unexpected(fmt::format(
          "\"{}\" is too short for the never-mention list; use at least two characters", trimmed));
    }
    const std::u32string chars = decode_utf8(trimmed);
    if (!first) source += '|';
    first = false;
    if (is_word_char(chars.front())) source += "\\b";
    for (char c : trimmed) {
      if (std::string_view("\\^$.|?*+()[]{}#-/ ").find(c) != std::string_view::npos) source += '\\';
      source += c;
    }
    if (is_word_char(chars.back())) source += "\\b";
  }
  auto pattern = Pattern::compile(source);
  if (!pattern) return unexpected(std::move(pattern.error()));
  return std::optional<Pattern>(std::move(*pattern));
}

}  // namespace nolvane::core::checks
