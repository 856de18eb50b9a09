// The secrets a linking starts from: the six-digit code and the QR secret a
// computer already linked shows, their check, and the QR text. The random
// source is a seam so that tests can feed the draws; a source that fails
// stops the task (LinkRandomFailure), it is never replaced by a weaker one.
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/error.h"
#include "crypto/secret.h"

namespace nolvane::core::link {

using net::LinkError;

// Fills the span with random bytes; false when the source fails.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;
// The operating system's source.
const RandomFill& system_random();

inline constexpr std::string_view kCodeRandomFailed =
    "the system's random source failed; no safe code can be made";
inline constexpr std::string_view kQrRandomFailed =
    "the system's random source failed; no safe link code can be made";

// Thrown when the random source fails; ends the task that asked.
class LinkRandomFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The secret both sides of a linking share: the six digits as typed, or the
// 16 random bytes of a QR code. Wiped when dropped.
class LinkPassword {
 public:
  enum class Form { Code, Qr };
  static LinkPassword code(std::string_view digits);
  static LinkPassword qr(BytesView secret);

  Form form() const { return form_; }
  // The bytes fed to the exchange: the code's characters, or the QR bytes.
  BytesView bytes() const { return bytes_.view(); }
  LinkPassword copy() const { return LinkPassword(form_, bytes_.copy()); }

 private:
  LinkPassword(Form form, crypto::SecretBytes bytes) : form_(form), bytes_(std::move(bytes)) {}
  Form form_;
  crypto::SecretBytes bytes_;
};

// What a QR code stands for.
struct QrLinkSecret {
  std::string person;            // the account's person id
  Bytes pairing_id;              // 16 bytes
  crypto::SecretBytes password;  // 16 bytes
};

// Six ASCII digits, leading zeros kept: a draw of four bytes read big-endian,
// drawn again from 4,294,000,000 up so that every code is equally likely.
// Throws LinkRandomFailure(kCodeRandomFailed).
std::string make_link_code(const RandomFill& random = system_random());
// Throws LinkRandomFailure(kQrRandomFailed).
QrLinkSecret make_qr_link_secret(std::string_view person, const RandomFill& random = system_random());
// "nolvane-link:1:{person}:{pairing id hex}:{password hex}".
std::string qr_link_text(const QrLinkSecret& secret);
// The pairing text of a QR secret: its pairing id in lower-case hex.
std::string qr_pairing_text(const QrLinkSecret& secret);

// A QR secret always passes; a code must be exactly six ASCII digits, else
// BadPassword "a code is exactly six digits".
[[nodiscard]] expected<void, LinkError> check_link_password(const LinkPassword& password);
[[nodiscard]] bool is_six_digits(std::string_view code);

}  // namespace nolvane::core::link
