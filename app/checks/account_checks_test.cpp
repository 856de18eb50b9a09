/*
 * Checks the account helpers through tables of cases and reads the drawn QR picture back from its
 * SVG text. The table tests name the failing row through SCOPED_TRACE. For the picture, read_svg
 * recovers sizes and dark squares, which are compared with a code the test encodes itself with the
 * same settings.
 */
#include "app/checks/account_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <qrcodegen/qrcodegen.hpp>
#include <string>

namespace nolvane::app::checks {
namespace {

// The refused names are near misses in letter case or spaces, an empty name and another provider,
// so a check that folds case or trims would fail here.
TEST(AccountChecks, ProviderNames) {
  struct Row {
    const char* name;
    bool known;
  };
  const Row rows[] = {{"google", true},   {"github", true},   {"Google", false}, {"GITHUB", false},
                      {" google", false}, {"github ", false}, {"", false},       {"gitlab", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked = login_provider_url(row.name);
    EXPECT_EQ(checked.has_value(), row.known);
    if (!row.known) {
      EXPECT_EQ(checked.error(), std::string("unknown login provider: ") + row.name);
    }
  }
}

// Every row logs in as "p1" with the same key; only what the computer has stored and the two
// unfinished flags vary. The last two rows would give SameDevice and NewIdentity without their
// flag, which shows that the flags win.
TEST(AccountChecks, WhatALoginLeadsTo) {
  const Bytes key(32, 1);
  const Bytes other_key(32, 2);
  struct Row {
    const char* name;
    std::optional<std::string_view> stored_person;
    std::optional<Bytes> stored_key;
    bool restore_unfinished;
    bool start_over_pending;
    LoginOutcome outcome;
  };
  const Row rows[] = {
      {"a fresh computer", std::nullopt, std::nullopt, false, false, LoginOutcome::Link},
      {"the same person with the same key", "p1", key, false, false, LoginOutcome::SameDevice},
      // The person started over elsewhere: this device's old key cannot sign in.
      {"the same person with another key", "p1", other_key, false, false, LoginOutcome::Link},
      {"the same person without a key", "p1", std::nullopt, false, false, LoginOutcome::Link},
      {"another person", "p2", key, false, false, LoginOutcome::Link},
      {"no identity but this account's key", std::nullopt, key, false, false, LoginOutcome::NewIdentity},
      {"no identity and another account's key", std::nullopt, other_key, false, false, LoginOutcome::Link},
      {"an unfinished restore", "p1", key, true, false, LoginOutcome::Link},
      {"a pending start-over", std::nullopt, key, false, true, LoginOutcome::Link},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Filled only when the row has a key, so a missing key stays distinct from an empty one.
    std::optional<BytesView> stored_key;
    if (row.stored_key) stored_key = BytesView(*row.stored_key);
    EXPECT_EQ(login_provider_check(row.stored_person, stored_key, "p1", key, row.restore_unfinished,
                                   row.start_over_pending),
              row.outcome);
  }
}

TEST(AccountChecks, EmailAddresses) {
  // 254 scalar values, most of them two bytes each.
  std::string long_local;
  for (int i = 0; i < 242; ++i) long_local += "\xc3\xa9";  // é
  const std::string at_254 = long_local + "@example.org";
  // The 12 characters of "@example.org" bring the 242 letters to 254 characters, yet the text
  // takes 496 bytes. A limit counted in bytes would refuse it, and one more "x" makes it too long
  // by characters.
  ASSERT_EQ(at_254.size(), 242u * 2 + 12);
  struct Row {
    std::string name;
    std::string text;
    bool ok;
  };
  const Row rows[] = {
      {"plain", "ann@example.org", true},
      {"surrounding spaces", "  ann@example.org\t", true},
      {"254 characters in more bytes", at_254, true},
      {"255 characters", "x" + at_254, false},
      {"two @", "ann@ex@ample.org", false},
      {"dot first in the domain", "ann@.org", false},
      {"dot last in the domain", "ann@example.", false},
      {"no dot after the @", "ann@example", false},
      {"a dot only in the local part", "a.nn@example", false},
      {"empty local part", "@example.org", false},
      {"empty domain", "ann@", false},
      {"a space inside", "ann smith@example.org", false},
      {"a no-break space inside", "ann\xc2\xa0smith@example.org", false},
      {"no @", "example.org", false},
      {"empty", "   ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(email_check(row.text), row.ok);
  }
}

// Reads the picture back: its pixel size, module count and dark modules.
struct Picture {
  // The width in pixels; read_svg checks that the height is the same.
  int pixels = 0;
  // The width in modules, light border included.
  int side = 0;
  // Corners as drawn, border included, so each is four more than the module's own place in the
  // code.
  std::vector<std::pair<int, int>> dark;
};

// std::stoi stops at the first character that is no digit, so the closing quote or a following
// space ends the number. A missing label fails the test but returns -1, so that reading goes on.
int number_after(const std::string& svg, const std::string& label) {
  const std::size_t at = svg.find(label);
  EXPECT_NE(at, std::string::npos) << label;
  return at == std::string::npos ? -1 : std::stoi(svg.substr(at + label.size()));
}

Picture read_svg(const std::string& svg) {
  Picture p;
  // The first "width" in the text is the svg element's; the background rectangle has its own
  // further on, in modules.
  p.pixels = number_after(svg, "width=\"");
  EXPECT_EQ(number_after(svg, "height=\""), p.pixels);
  p.side = number_after(svg, "viewBox=\"0 0 ");
  // The second viewBox number is found by putting the first into the label, so this also shows
  // that the picture is square.
  EXPECT_EQ(number_after(svg, "viewBox=\"0 0 " + std::to_string(p.side) + " "), p.side);
  // Each dark module is "M{x},{y}h1v1h-1z".
  for (std::size_t at = svg.find("d=\""); (at = svg.find('M', at)) != std::string::npos; ++at) {
    // For "M4,5h1v1h-1z" the number after the M gives 4 and the one after the comma gives 5.
    const std::size_t comma = svg.find(',', at);
    p.dark.emplace_back(std::stoi(svg.substr(at + 1)), std::stoi(svg.substr(comma + 1)));
    EXPECT_EQ(svg.compare(svg.find('h', at), 8, "h1v1h-1z"), 0);
  }
  return p;
}

// Covers the picture's fixed parts, its scale and each dark module. The text has no zero byte, so
// link_qr_svg takes the same makeSegments path as the code built here.
TEST(AccountChecks, LinkQrPicture) {
  const std::string link = "nolvane-link:1:ABCDEFGHJKMNPQRSTVWXYZ0123456789";
  const auto svg = link_qr_svg(link);
  ASSERT_TRUE(svg) << svg.error();
  EXPECT_TRUE(svg->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_NE(svg->find("fill=\"#fff\""), std::string::npos);
  EXPECT_NE(svg->find("fill=\"#000\""), std::string::npos);

  // Level M as asked for, not raised where the version would have room.
  using qrcodegen::QrCode;
  const QrCode code =
      QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(link.c_str()), QrCode::Ecc::MEDIUM,
                             QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false);
  const Picture p = read_svg(*svg);
  const int modules = code.getSize();
  // Four light modules on each side.
  EXPECT_EQ(p.side, modules + 8);
  EXPECT_GE(p.pixels, 240);
  // A whole number of pixels for each module keeps the edges sharp.
  EXPECT_EQ(p.pixels % p.side, 0);
  // The scale is the smallest that reaches 240 pixels, not merely one that does.
  EXPECT_EQ(p.pixels / p.side, (240 + p.side - 1) / p.side);
  // Every dark module lies inside the 4-module light border, and they are the code's own.
  int expected_dark = 0;
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) expected_dark += code.getModule(x, y) ? 1 : 0;
  }
  // The count shows up a module left out; the loop below shows up one drawn where the code is
  // light or the border should be.
  EXPECT_EQ(static_cast<int>(p.dark.size()), expected_dark);
  for (const auto& [x, y] : p.dark) {
    ASSERT_GE(x, 4);
    ASSERT_GE(y, 4);
    ASSERT_LT(x, p.side - 4);
    ASSERT_LT(y, p.side - 4);
    ASSERT_TRUE(code.getModule(x - 4, y - 4));
  }
}

// The byte 0xe9 fits neither the numeric nor the alphanumeric mode, so the text is encoded as 3000
// bytes, beyond what the largest version holds.
TEST(AccountChecks, LinkQrRefusesAnOverlongText) {
  // Version 40 at level M holds at most 2331 bytes.
  const auto svg = link_qr_svg(std::string(3000, '\xe9'));
  ASSERT_FALSE(svg);
  EXPECT_TRUE(svg.error().starts_with("the link code could not be drawn as a QR code: ")) << svg.error();
  // Something must follow the fixed words: the encoder's own reason.
  EXPECT_GT(svg.error().size(), std::string("the link code could not be drawn as a QR code: ").size());
}

}  // namespace
}  // namespace nolvane::app::checks
