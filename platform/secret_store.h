// The desktop's credential store as the app sees it: secrets addressed by an
// entry name ("store-key", "provider-<id>") under the service "nolvane".
//
// A missing entry is a value (none, or false from remove), never an error;
// errors say whether the store could not be reached at all (Unavailable) or
// one operation failed (Failed), because the app's texts differ for the two.
// Implementations may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "crypto/secret.h"

namespace nolvane::platform {

class SecretStoreError {
 public:
  enum class Kind {
    Unavailable,  // the credential store could not be reached or the entry not addressed
    Failed,       // the store was reached and the operation failed
    Locked,       // the entry is in a locked collection that was not unlocked
    NoKeyring,    // there is no default collection to keep a new entry in
    Gone,         // the store's service went away while the operation waited on it
  };

  static SecretStoreError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
  static SecretStoreError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static SecretStoreError locked(std::string text) { return {Kind::Locked, std::move(text)}; }
  static SecretStoreError no_keyring(std::string text) { return {Kind::NoKeyring, std::move(text)}; }
  static SecretStoreError gone(std::string text) { return {Kind::Gone, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The credential store's own text.
  const std::string& text() const { return text_; }

  bool operator==(const SecretStoreError&) const = default;

 private:
  SecretStoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// How a secret is kept: raw bytes (the store key) or a text password.
enum class SecretForm { Binary, Text };

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The entry's secret; none when there is no such entry.
  [[nodiscard]] virtual expected<std::optional<crypto::SecretBytes>, SecretStoreError> get(
      std::string_view entry) = 0;
  // As get, but an entry in a locked collection is a Locked error at once,
  // never an unlock prompt. A store that never prompts reads as get.
  [[nodiscard]] virtual expected<std::optional<crypto::SecretBytes>, SecretStoreError> get_without_prompt(
      std::string_view entry) {
    return get(entry);
  }
  // Keeps the secret, replacing any earlier one of the entry.
  [[nodiscard]] virtual expected<void, SecretStoreError> set(std::string_view entry, BytesView secret,
                                                             SecretForm form) = 0;
  // As set, but where keeping it needs a prompt (a locked default collection,
  // or none, whose making asks for a new keyring's password) a Locked or
  // NoKeyring error at once. A store that never prompts sets as set.
  [[nodiscard]] virtual expected<void, SecretStoreError> set_without_prompt(std::string_view entry,
                                                                            BytesView secret,
                                                                            SecretForm form) {
    return set(entry, secret, form);
  }
  // True when an entry was removed, false when there was none.
  [[nodiscard]] virtual expected<bool, SecretStoreError> remove(std::string_view entry) = 0;
  // For quitting: every operation that waits (on a prompt the person has not
  // answered, or on a service that does not answer) fails at once, and so
  // does every later one. A store that never waits does nothing.
  virtual void end_waits() {}
};

// A credential store in memory, for tests: each operation can be made to
// fail with a given error until cleared.
class MemorySecretStore final : public SecretStore {
 public:
  expected<std::optional<crypto::SecretBytes>, SecretStoreError> get(std::string_view entry) override;
  expected<void, SecretStoreError> set(std::string_view entry, BytesView secret, SecretForm form) override;
  expected<bool, SecretStoreError> remove(std::string_view entry) override;

  void fail_get(std::optional<SecretStoreError> error);
  void fail_set(std::optional<SecretStoreError> error);
  void fail_remove(std::optional<SecretStoreError> error);

  // What an entry holds and how it was kept; none when absent.
  std::optional<std::pair<Bytes, SecretForm>> peek(std::string_view entry) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<crypto::SecretBytes, SecretForm>, std::less<>> entries_;
  std::optional<SecretStoreError> get_error_;
  std::optional<SecretStoreError> set_error_;
  std::optional<SecretStoreError> remove_error_;
};

// A credential store in memory, for tests, whose get waits while held, as a
// locked keyring's unlock prompt waits for the person; a read that may not
// prompt is Locked at once meanwhile.
class HeldSecretStore final : public SecretStore {
 public:
  expected<std::optional<crypto::SecretBytes>, SecretStoreError> get(std::string_view entry) override;
  expected<std::optional<crypto::SecretBytes>, SecretStoreError> get_without_prompt(
      std::string_view entry) override;
  expected<void, SecretStoreError> set(std::string_view entry, BytesView secret, SecretForm form) override;
  expected<bool, SecretStoreError> remove(std::string_view entry) override;

  void hold();
  void release();
  // Waits up to `limit` for a get to wait on the hold; true when one does.
  bool wait_for_held_get(std::chrono::milliseconds limit);

  MemorySecretStore& memory() { return memory_; }

 private:
  MemorySecretStore memory_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
};

}  // namespace nolvane::platform
