#include "core/checks/answer_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolvane::core::checks {
namespace {

// Tokens are put together here, so that no real-looking one sits whole in
// the repository.
std::string token(std::string_view prefix, std::size_t length,
                  std::string_view alphabet = "aB3dE5gH7jK9mN1pQ") {
  std::string out(prefix);
  for (std::size_t i = 0; i < length; ++i) out += alphabet[i % alphabet.size()];
  return out;
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

std::vector<std::string> texts_of(std::string_view text, const Pattern* never = nullptr) {
  std::vector<std::string> out;
  for (const AnswerWarning& w : check_answer_text(text, never)) {
    out.push_back(warning_text(w) + " @" + std::string(text.substr(w.start, w.end - w.start)));
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(AnswerChecks, EachSecretDetectorFindsItsIssuersForm) {
  const std::string hex40(40, 'a');
  struct Row {
    std::string label;
    std::string secret;
  };
  const std::vector<Row> rows = {
      {"Anthropic API key", token(joined({"sk-", "ant-", "api03-"}), 40)},
      {"API key (OpenAI, DeepSeek and others)", token(joined({"sk-", "proj-"}), 30)},
      {"GitHub token", token(joined({"gh", "p_"}), 36)},
      {"GitHub token", token(joined({"github", "_pat_"}), 50)},
      {"GitLab token", token(joined({"gl", "pat-"}), 20)},
      {"AWS access key", token(joined({"AK", "IA"}), 16, "ABCDEFGHIJ0123456789")},
      {"Slack token", token(joined({"xo", "xb-"}), 24)},
      {"Google API key", token(joined({"AI", "za"}), 35)},
      {"Google service account key", R"("private_key_id": ")" + std::string(40, 'f') + "\""},
      {"Stripe key", token(joined({"sk", "_live_"}), 24)},
      {"Hugging Face token", token(joined({"hf", "_"}), 34)},
      {"npm token", token(joined({"np", "m_"}), 36)},
      {"PyPI token", token(joined({"py", "pi-"}), 60)},
      {"Azure storage key", token(joined({"Account", "Key="}), 44)},
      {"private key", joined({"-----BEGIN ", "RSA PRIVATE ", "KEY-----"})},
      {"private key", joined({"PuTTY-User-", "Key-File-3:"})},
      {"AWS secret key", token(joined({"aws_secret_", "access_key = "}), 40)},
      {"bearer token", token(joined({"Bearer", " "}), 30)},
      {"signed token (JWT)", token("eyJ", 20) + "." + token("eyJ", 20) + "." + token("", 20)},
      {"password in an address", "sql://app:pw@"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.secret);
    const std::string text = "see " + row.secret + " there";
    EXPECT_EQ(texts_of(text), Texts{"looks like a secret (" + row.label + ") @" + row.secret});
  }
}

// An invisible character inside a key or an address hides it from no
// detector; the warning covers the key with the character in it.
TEST(AnswerChecks, InvisibleCharactersHideNothing) {
  struct Row {
    const char* name;
    std::string text;
    Texts found;
  };
  const std::string tail = token("t-api03-", 40);
  const auto key_with = [&](std::string_view hidden) { return joined({"sk-an", hidden, tail}); };
  const auto secret = [](const std::string& key) {
    return "looks like a secret (Anthropic API key) @" + key;
  };
  const std::vector<Row> rows = {
      {"a zero width space", "see " + key_with("\u200B"), {secret(key_with("\u200B"))}},
      {"a soft hyphen", "see " + key_with("\u00AD"), {secret(key_with("\u00AD"))}},
      {"a word joiner", "see " + key_with("\u2060"), {secret(key_with("\u2060"))}},
      {"a byte order mark", "see " + key_with("\uFEFF") + " there", {secret(key_with("\uFEFF"))}},
      {"a joiner between letters", key_with("\u200D"), {secret(key_with("\u200D"))}},
      {"a tag character", key_with("\U000E0041"), {secret(key_with("\U000E0041"))}},
      {"two of them", key_with("\u200B\u2060"), {secret(key_with("\u200B\u2060"))}},
      {"in an address",
       "write to anna.berg@bergm\u2060ail.de",
       {"an email address @anna.berg@bergm\u2060ail.de"}},
      {"found whole before", "see " + key_with("") + "\u200B.", {secret(key_with(""))}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(texts_of(row.text), row.found);
  }
}

TEST(AnswerChecks, FirstClaimWinsAndSettingsAreJudged) {
  struct Row {
    const char* name;
    std::string text;
    Texts found;
  };
  const std::string ant = token(joined({"sk-", "ant-", "api03-"}), 40);
  const std::string padded15 = "aB3dE5gH7jK9mN1";
  const std::vector<Row> rows = {
      {"an Anthropic key once", ant, {"looks like a secret (Anthropic API key) @" + ant}},
      {"an address with a password and no e-mail",
       "sql://app:pw@db.internal/x",
       {"looks like a secret (password in an address) @sql://app:pw@"}},
      {"an e-mail elsewhere still warns",
       "sql://app:pw@db.internal/x and anna.berg@bergmail.de",
       {"looks like a secret (password in an address) @sql://app:pw@",
        "an email address @anna.berg@bergmail.de"}},
      {"a setting of 15", "api_key = \"" + padded15 + "\"", {}},
      {"a setting of 16",
       "api_key = \"" + padded15 + "x\"",
       {"looks like a secret (secret in a setting) @api_key = \"" + padded15 + "x"}},
      {"a bare password followed by words",
       "password: hunter2 is wrong",
       {"looks like a secret (password) @password: hunter2"}},
      {"a quoted phrase", "password = \"hunter22 please\"", {}},
      {"a code path", "token = config.auth.token", {}},
      {"a template placeholder", "password = ${X}", {}},
      {"a function call", "api_key = os.getenv(\"KEY\")", {}},
      {"a masked value", "password = ****", {}},
      {"changeme", "password = changeme", {}},
      {"a short password", "db_password=abcd", {"looks like a secret (password) @db_password=abcd"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(texts_of(row.text), row.found);
  }
  // A Google key of its fixed length running straight into an Anthropic key: two ranges that touch.
  const std::string google = token(joined({"AI", "za"}), 35);
  const std::string claude = token(joined({"sk-", "ant-"}), 20);
  const auto touching = check_answer_text(google + claude, nullptr);
  ASSERT_EQ(touching.size(), 2u);
  EXPECT_EQ(touching[0].label, "Google API key");
  EXPECT_EQ(touching[0].end, google.size());
  EXPECT_EQ(touching[1].label, "Anthropic API key");
  EXPECT_EQ(touching[1].start, google.size());
  EXPECT_TRUE(check_answer_text("", nullptr).empty());
}

TEST(AnswerChecks, PersonalDataDetectors) {
  struct Row {
    const char* name;
    std::string text;
    Texts found;
  };
  const std::vector<Row> rows = {
      {"a German IBAN in groups",
       "pay DE89 3704 0044 0532 0130 00 now",
       {"a bank account number @DE89 3704 0044 0532 0130 00"}},
      // No bank account; the digits after the break are still a number with an international prefix.
      {"a double space", "pay DE89 3704  0044 0532 0130 00 now", {"a phone number @0044 0532 0130 00"}},
      {"a wrong last digit", "pay DE89 3704 0044 0532 0130 01 now", {"a phone number @0044 0532 0130 01"}},
      {"a British IBAN",
       "GB82 WEST 1234 5698 7654 32",
       {"a bank account number @GB82 WEST 1234 5698 7654 32"}},
      {"a German IBAN run into letters",
       "DE89370400440532013000XYZ",
       {"a bank account number @DE89370400440532013000"}},
      {"a phone of 7 digits", "call 0301234 now", {}},
      {"a phone of 8 digits", "call 03012345 now", {"a phone number @03012345"}},
      {"a phone of 15 digits", "call 030123456789012 now", {"a phone number @030123456789012"}},
      {"a phone of 16 digits", "call 0301234567890123 now", {}},
      {"an international phone", "call +49 30 1234567 now", {"a phone number @+49 30 1234567"}},
      {"born on a date", "born on 3 March 1990 in Kiel", {"a date of birth @3 March 1990"}},
      {"geb.", "geb. 03.03.1990", {"a date of birth @03.03.1990"}},
      {"a date 41 bytes after the word", "born" + std::string(41, ' ') + "3.3.1990", {}},
      {"a date without the word", "on 3 March 1990", {}},
      {"a German street", "in der Hauptstraße 12 wohnt", {"a home address @Hauptstraße 12"}},
      {"an English street", "at 221 Baker Street", {"a home address @221 Baker Street"}},
      {"a Windows user path", R"(C:\Users\Anna\Documents)", {R"(a path that names a user @C:\Users\Anna)"}},
      {"a public Windows path", R"(C:\Users\Public)", {}},
      {"a Windows user of digits", R"(C:\Users\1234\x)", {}},
      {"a placeholder Unix user", "/home/user/x", {}},
      {"a Unix user path", "see /home/anna/.ssh", {"a path that names a user @/home/anna"}},
      {"an example address", "user@example.com", {}},
      {"a test domain", "a@shop.test", {}},
      {"a repository address", "git@code.internal:org/repo.git", {}},
      {"git without the colon", "git@code.internal", {"an email address @git@code.internal"}},
      {"a picture name", "logo@2x.png", {}},
      {"a no-reply address", "noreply@shop.de", {}},
      {"a personal address", "anna.berg@bergmail.de", {"an email address @anna.berg@bergmail.de"}},
      {"a phone inside an IBAN",
       "DE89 3704 0044 0532 0130 00",
       {"a bank account number @DE89 3704 0044 0532 0130 00"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(texts_of(row.text), row.found);
  }
  EXPECT_TRUE(iban_check_digits_ok("DE89 3704 0044 0532 0130 00"));
  EXPECT_FALSE(iban_check_digits_ok("de89370400440532013000"));
  EXPECT_FALSE(iban_check_digits_ok("DE89 3704"));
}

TEST(AnswerChecks, NeverMentionWords) {
  const std::vector<std::string> words = {" Projekt Nord ", "c++", "(secret)"};
  auto pattern = build_never_mention_pattern(words);
  ASSERT_TRUE(pattern && *pattern) << pattern.error();
  EXPECT_EQ(
      texts_of("PROJEKT NORD, projekt nordisch, C++x, x(secret)y", &**pattern),
      (Texts{"a word from your never-mention list @PROJEKT NORD", "a word from your never-mention list @C++",
             "a word from your never-mention list @(secret)"}));
  // Inside a reported secret a word still gives its own warning.
  const std::string secret = token(joined({"gl", "pat-"}), 10) + "-Projekt-" + token("", 10);
  auto inside = build_never_mention_pattern(std::vector<std::string>{"projekt"});
  ASSERT_TRUE(inside && *inside);
  const auto found = check_answer_text(secret, &**inside);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].label, "GitLab token");
  EXPECT_EQ(found[1].kind, WarningKind::never_mention_word);

  struct Bad {
    std::vector<std::string> words;
    std::string error;
  };
  const Bad bad[] = {
      {{"ok", " x "}, "\"x\" is too short for the never-mention list; use at least two characters"},
      {{"  ", "\t"}, "\"\" is too short for the never-mention list; use at least two characters"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.error);
    auto built = build_never_mention_pattern(b.words);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), b.error);
  }
  auto none = build_never_mention_pattern({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(AnswerChecks, IllFormedTextIsCheckedNotRefused) {
  const std::string text =
      "\xff password: hunt\xc3"
      "er2 /home/\xe2\x82 anna.berg@bergmail.de \xf0";
  const auto found = check_answer_text(text, nullptr);
  ASSERT_FALSE(found.empty());
  for (const AnswerWarning& w : found) {
    EXPECT_LE(w.start, w.end);
    EXPECT_LE(w.end, text.size());
  }
}

TEST(AnswerChecks, APatternAtItsMatchLimitHoldsTheAnswer) {
  // A catastrophic pattern under a tiny limit: the engine gives up, which
  // counts as a find over the rest of the text.
  auto hard = Pattern::compile("(?:a|a)+[bc]", 1000);
  ASSERT_TRUE(hard);
  const std::string text = "ok " + std::string(40, 'a');
  const auto found = check_answer_text(text, &*hard);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, WarningKind::never_mention_word);
  EXPECT_EQ(found[0].end, text.size());
  EXPECT_LT(found[0].start, found[0].end);
  const auto scanned = hard->for_each_match(text, [](const std::size_t*) {});
  EXPECT_EQ(scanned.scan, Pattern::Scan::gave_up);
  auto easy = Pattern::compile("b", 1000);
  ASSERT_TRUE(easy);
  EXPECT_EQ(easy->for_each_match(text, [](const std::size_t*) {}).scan, Pattern::Scan::done);
  EXPECT_FALSE(Pattern::compile("(unclosed"));
}

}  // namespace
}  // namespace nolvane::core::checks
