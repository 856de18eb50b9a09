/*
 * Makes and checks the secrets a linking starts from. Random bytes come through a replaceable
 * function and become either a six-digit code or a QR secret with its text form. Wrapping a
 * password does not check it; that happens in check_link_password, which the handshake calls
 * before its exchange.
 */
#include "core/link/code.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "crypto/random.h"

namespace nolvane::core::link {
namespace {

// The largest multiple of 1,000,000 below 2^32: draws from here up would
// make the low codes more likely.
constexpr std::uint32_t kCodeDrawLimit = 4'294'000'000U;

}  // namespace

const RandomFill& system_random() {
  // A static object, so the returned reference stays valid for callers and default arguments.
  static const RandomFill fill = [](std::span<std::uint8_t> out) { return crypto::fill_random(out); };
  return fill;
}

LinkPassword LinkPassword::code(std::string_view digits) {
  return LinkPassword(Form::Code, crypto::SecretBytes(BytesView(
                                      reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size())));
}

LinkPassword LinkPassword::qr(BytesView secret) {
  return LinkPassword(Form::Qr, crypto::SecretBytes(secret));
}

std::string make_link_code(const RandomFill& random) {
  std::array<std::uint8_t, 4> draw{};
  std::uint32_t number = 0;
  do {
    if (!random(draw)) throw LinkRandomFailure(std::string(kCodeRandomFailed));
    number = (std::uint32_t{draw[0]} << 24) | (std::uint32_t{draw[1]} << 16) | (std::uint32_t{draw[2]} << 8) |
             std::uint32_t{draw[3]};
  } while (number >= kCodeDrawLimit);
  std::string code(6, '0');
  number %= 1'000'000U;
  // Fills from the last digit back, and places not reached by a nonzero digit hold '0'. A draw of
  // 1,234,567 leaves 234,567 after the remainder, and 7 is written first.
  for (std::size_t i = code.size(); i-- > 0; number /= 10) code[i] = static_cast<char>('0' + number % 10);
  // The code can be worked out from the draw, so its bytes are wiped too.
  crypto::wipe(draw);
  return code;
}

QrLinkSecret make_qr_link_secret(std::string_view person, const RandomFill& random) {
  QrLinkSecret secret{std::string(person), Bytes(16), crypto::SecretBytes(16)};
  // The pairing id is filled before the password, and a failure of either throws, so a half-filled
  // secret is not returned.
  if (!random(secret.pairing_id) || !random(secret.password.span())) {
    throw LinkRandomFailure(std::string(kQrRandomFailed));
  }
  return secret;
}

std::string qr_pairing_text(const QrLinkSecret& secret) { return hex_encode(secret.pairing_id); }

std::string qr_link_text(const QrLinkSecret& secret) {
  return "nolvane-link:1:" + secret.person + ":" + qr_pairing_text(secret) + ":" +
         hex_encode(secret.password.view());
}

bool is_six_digits(std::string_view code) {
  // Counts bytes, not characters, and compares with the ASCII range, so the locale plays no part.
  return code.size() == 6 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

expected<void, LinkError> check_link_password(const LinkPassword& password) {
  if (password.form() == LinkPassword::Form::Qr) return {};
  const BytesView bytes = password.bytes();
  if (!is_six_digits(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return unexpected(LinkError::bad_password("a code is exactly six digits"));
  }
  return {};
}

}  // namespace nolvane::core::link
