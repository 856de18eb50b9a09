// Secret bytes: wiped with OPENSSL_cleanse when dropped, never printed.
//
// Copies are explicit (`copy()`), so a secret is not duplicated by a stray
// pass by value; a moved-from value is empty. There is no operator<< and no
// fmt formatter; GoogleTest prints a fixed placeholder through PrintTo.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <utility>

#include "base/bytes.h"

namespace nolvane::crypto {

void wipe(std::span<std::uint8_t> bytes);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n) {}
  explicit SecretBytes(BytesView view) : bytes_(view.begin(), view.end()) {}
  explicit SecretBytes(Bytes&& bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe(bytes_);
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(bytes_); }

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  BytesView view() const { return bytes_; }
  std::span<std::uint8_t> span() { return bytes_; }
  // A second secret holding the same bytes.
  SecretBytes copy() const { return SecretBytes(view()); }
  // A plain copy, for handing to code that stores the secret deliberately.
  Bytes reveal() const { return bytes_; }

  // Constant-time comparison.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  Bytes bytes_;
};

// What GoogleTest prints for a secret: never its bytes.
inline constexpr const char* kSecretPlaceholder = "<secret>";
void PrintTo(const SecretBytes& secret, std::ostream* out);

// Constant-time equality of two byte strings of any length.
bool constant_time_equal(BytesView a, BytesView b);

}  // namespace nolvane::crypto
