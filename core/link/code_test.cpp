/*
 * Checks code drawing, the QR text, the password check and the stop on a failing random source.
 * Scripted random functions stand in for the system's, so the expected codes and hex can be
 * written out exactly.
 */
#include "core/link/code.h"

#include <gtest/gtest.h>

#include <deque>

namespace nolvane::core::link {
namespace {

// A random seam that hands out the given draws of four bytes, big-endian,
// and fails once they run out.
RandomFill draws(std::deque<std::uint32_t> numbers) {
  // The lambda is mutable because it uses up its own copy of the list, one number per call.
  return [numbers = std::move(numbers)](std::span<std::uint8_t> out) mutable {
    // Another size also counts as failure, so this source serves codes but not the 16-byte QR
    // fields.
    if (numbers.empty() || out.size() != 4) return false;
    const std::uint32_t n = numbers.front();
    numbers.pop_front();
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    return true;
  };
}

TEST(LinkCode, DrawsByRejection) {
  struct Row {
    const char* name;
    std::deque<std::uint32_t> draws;
    const char* code;
  };
  // The code is the accepted draw's remainder by 1,000,000: 4,293,999,999 gives 999999 and
  // 3,000,042 gives 000042. In the two rows with a second number, the first is thrown away.
  const Row rows[] = {
      {"largest accepted draw", {4'293'999'999U}, "999999"},
      {"the limit is drawn again", {4'294'000'000U, 1'234'567U}, "234567"},
      {"the top of the range is drawn again", {0xFFFFFFFFU, 7U}, "000007"},
      {"leading zeros kept", {3'000'042U}, "000042"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(make_link_code(draws(row.draws)), row.code);
  }
  // Uses the system's source, whose result can't be foretold, so the length alone is checked.
  EXPECT_EQ(make_link_code().size(), 6u);
}

TEST(LinkCode, FailingRandomSourceStopsTheTask) {
  const RandomFill failing = [](std::span<std::uint8_t>) { return false; };
  try {
    (void)make_link_code(failing);
    FAIL() << "no failure";
  } catch (const LinkRandomFailure& e) {
    EXPECT_EQ(std::string(e.what()), kCodeRandomFailed);
  }
  // Only rejected draws, then the source fails: never a weaker code.
  EXPECT_THROW((void)make_link_code(draws({4'294'000'000U})), LinkRandomFailure);
  try {
    (void)make_qr_link_secret("p", failing);
    FAIL() << "no failure";
  } catch (const LinkRandomFailure& e) {
    EXPECT_EQ(std::string(e.what()), kQrRandomFailed);
  }
}

TEST(LinkCode, QrText) {
  // The count runs on across calls: the pairing id gets 00 to 0f and the password 10 to 1f. This
  // fixes the order in which the two are filled.
  std::uint8_t next = 0;
  const RandomFill counting = [&](std::span<std::uint8_t> out) {
    for (auto& b : out) b = next++;
    return true;
  };
  const std::string person(32, 'a');
  const QrLinkSecret secret = make_qr_link_secret(person, counting);
  const std::string text = qr_link_text(secret);
  // 15 characters of prefix, 32 of person, 32 of pairing id, 32 of password and 2 colons make 113.
  EXPECT_EQ(text.size(), 113u);
  EXPECT_EQ(text, "nolvane-link:1:" + person +
                      ":009e604a6e419cd6a010ed980eea3d8a:101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(qr_pairing_text(secret), "009e604a6e419cd6a010ed980eea3d8a");
}

TEST(LinkCode, PasswordCheck) {
  struct Row {
    const char* name;
    LinkPassword password;
    bool valid;
  };
  // The code rows miss by length or by one character; the QR row passes on its form, without a
  // look at its bytes.
  const Row rows[] = {
      {"six digits", LinkPassword::code("012345"), true},
      {"six zeros", LinkPassword::code("000000"), true},
      {"five digits", LinkPassword::code("12345"), false},
      {"seven digits", LinkPassword::code("1234567"), false},
      {"a space", LinkPassword::code("123 45"), false},
      {"a letter", LinkPassword::code("12345a"), false},
      // Full-width digit one: six characters, more than six bytes.
      {"another script",
       LinkPassword::code("\xef\xbc\x91"
                          "23456"),
       false},
      {"any QR secret", LinkPassword::qr(Bytes(16, 0)), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = check_link_password(row.password);
    EXPECT_EQ(checked.has_value(), row.valid);
    if (!row.valid) {
      EXPECT_EQ(checked.error(), LinkError::bad_password("a code is exactly six digits"));
      EXPECT_EQ(checked.error().to_string(),
                "the linking password is not valid: a code is exactly six digits");
    }
  }
}

}  // namespace
}  // namespace nolvane::core::link
