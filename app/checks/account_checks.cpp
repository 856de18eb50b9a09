/*
 * Answers account and linking questions from the arguments alone and draws the link code as an SVG
 * picture. The checks do not depend on each other; only link_qr_svg has a helper, encode_link,
 * whose exception for an overlong text it turns into an error text.
 */
#include "app/checks/account_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <qrcodegen/qrcodegen.hpp>
#include <vector>

#include "base/unicode.h"

namespace nolvane::app::checks {

expected<void, std::string> login_provider_url(std::string_view provider) {
  if (provider == "google" || provider == "github") return {};
  return unexpected(fmt::format("unknown login provider: {}", provider));
}

LoginOutcome login_provider_check(std::optional<std::string_view> stored_person,
                                  std::optional<BytesView> stored_key, std::string_view login_person,
                                  BytesView login_key, bool restore_unfinished, bool start_over_pending) {
  if (restore_unfinished || start_over_pending) return LoginOutcome::Link;
  // A missing stored key counts as a different key.
  const bool same_key = stored_key && std::ranges::equal(*stored_key, login_key);
  // A stored person decides alone here: another person's identity with a matching key gives Link,
  // never NewIdentity.
  if (stored_person)
    return *stored_person == login_person && same_key ? LoginOutcome::SameDevice : LoginOutcome::Link;
  return same_key ? LoginOutcome::NewIdentity : LoginOutcome::Link;
}

bool email_check(std::string_view text) {
  const std::string_view address = trim_white_space(text);
  // The limit counts characters, not bytes. White space left after the trim lies inside the
  // address.
  if (address.empty() || char_count(address) > 254 || has_white_space(address)) return false;
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  // The split is at the first "@", so a second one falls into the domain and is refused there.
  const std::string_view domain = address.substr(at + 1);
  if (domain.empty() || domain.find('@') != std::string_view::npos) return false;
  // Only the last dot is judged: in "example.org" it is at 7 of 11 characters and passes, while in
  // ".org" it is first and in "example." last.
  const std::size_t dot = domain.rfind('.');
  return dot != std::string_view::npos && dot != 0 && dot != domain.size() - 1;
}

namespace {

// The encoder picks the mode from a C string; a text holding a zero byte
// would be cut there, so it goes in as bytes whole.
qrcodegen::QrCode encode_link(std::string_view link) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::vector<QrSegment> segments;
  if (link.find('\0') == std::string_view::npos) {
    segments = QrSegment::makeSegments(std::string(link).c_str());
  } else {
    segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(link.begin(), link.end())));
  }
  // Level M exactly: the encoder would otherwise raise it where it fits.
  return QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1,
                                false);
}

}  // namespace

expected<std::string, std::string> link_qr_svg(std::string_view link) {
  // QrCode has no default constructor; the optional lets it be built inside the try and used after
  // it.
  std::optional<qrcodegen::QrCode> code;
  try {
    code.emplace(encode_link(link));
  } catch (const qrcodegen::data_too_long& refused) {
    return unexpected(fmt::format("the link code could not be drawn as a QR code: {}", refused.what()));
  }
  const int modules = code->getSize();
  const int side = modules + 2 * kQrQuietModules;
  // Rounds up to whole pixels per module: 29 modules make a side of 37, (240 + 36) / 37 gives 7,
  // and the picture is 259 pixels wide.
  const int scale = std::max(1, (kQrMinPixels + side - 1) / side);
  const int pixels = side * scale;
  // The viewBox counts modules, so the path needs only whole module steps and the scale appears in
  // width and height alone.
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {1} {1}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{1}\" height=\"{1}\" fill=\"#fff\"/><path fill=\"#000\" d=\"",
      pixels, side);
  bool first = true;
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if (!code->getModule(x, y)) continue;
      if (!first) svg += ' ';
      first = false;
      // One closed unit square for each dark module, moved past the border: module (0, 0) becomes
      // "M4,4h1v1h-1z".
      svg += fmt::format("M{},{}h1v1h-1z", x + kQrQuietModules, y + kQrQuietModules);
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace nolvane::app::checks
