// The credential-store entries of this computer: the 32-byte store key that
// opens every local store ("store-key", raw bytes) and the model providers'
// keys ("provider-<id>", text) and the agents' tool secrets ("tool-secret-<name>",
// text), under the service "nolvane". A key is never
// written anywhere else, never put into a text and never kept on failure.
//
// Errors are the finished English texts. Safe from any thread; nothing here
// locks beyond what the SecretStore does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "core/agent/records.h"
#include "core/login/secret_text.h"
#include "crypto/secret.h"
#include "platform/secret_store.h"

namespace nolvane::app {

inline constexpr std::string_view kStoreKeyEntry = "store-key";
inline constexpr std::size_t kStoreKeyBytes = 32;
inline constexpr std::string_view kStoreKeyMissing =
    "the store key is missing from the OS key store; the local store cannot be opened";
// The key is kept in a locked keyring and the unlock prompt was refused, could
// not be shown or was not asked for; only the person's "Try again" asks again.
inline constexpr std::string_view kStoreKeyLocked =
    "the OS key store is locked, so the store key cannot be read; unlock the keyring (GNOME Keyring or "
    "KWallet) and try again";

// The desktop's Secret Service has no default keyring (its prompt for a new
// one was cancelled), so a new store key has nowhere to go; "Try again" asks again.
inline constexpr std::string_view kStoreKeyNoKeyring =
    "this desktop has no default keyring, and nolvane keeps its store key there; choose a password when the "
    "desktop asks for a new keyring, then try again";

// The desktop's keyring went away (its daemon ended) while the key was read
// or saved; "Try again" reaches it again once it runs.
inline constexpr std::string_view kStoreKeyGone =
    "the desktop's keyring went away while nolvane waited for it, so the store key could not be reached; "
    "start the keyring again (GNOME Keyring or KWallet, or log out and back in), then try again";

// How start-up and the commands that reopen a store reach the store key.
class StoreKeySource {
 public:
  virtual ~StoreKeySource() = default;
  // The key; none when none is kept.
  [[nodiscard]] virtual expected<std::optional<crypto::SecretBytes>, std::string> get() = 0;
  // As get, but a locked keyring is kStoreKeyLocked at once, never a prompt.
  [[nodiscard]] virtual expected<std::optional<crypto::SecretBytes>, std::string> get_without_prompt() {
    return get();
  }
  [[nodiscard]] virtual expected<void, std::string> save(const crypto::SecretBytes& key) = 0;
  // As save, but a keyring that would prompt (locked, or none to keep it in)
  // is kStoreKeyLocked or kStoreKeyNoKeyring at once.
  [[nodiscard]] virtual expected<void, std::string> save_without_prompt(const crypto::SecretBytes& key) {
    return save(key);
  }
  // For quitting: a read or save that waits (on a prompt) fails at once.
  virtual void end_waits() {}
};

[[nodiscard]] expected<std::optional<crypto::SecretBytes>, std::string> load_store_key(
    platform::SecretStore& secrets);
[[nodiscard]] expected<std::optional<crypto::SecretBytes>, std::string> load_store_key_without_prompt(
    platform::SecretStore& secrets);
[[nodiscard]] expected<void, std::string> save_store_key(platform::SecretStore& secrets,
                                                         const crypto::SecretBytes& key);
[[nodiscard]] expected<void, std::string> save_store_key_without_prompt(platform::SecretStore& secrets,
                                                                        const crypto::SecretBytes& key);

// load_store_key and save_store_key over one credential store.
class CredentialStoreKey final : public StoreKeySource {
 public:
  explicit CredentialStoreKey(platform::SecretStore& secrets) : secrets_(secrets) {}
  expected<std::optional<crypto::SecretBytes>, std::string> get() override {
    return load_store_key(secrets_);
  }
  expected<std::optional<crypto::SecretBytes>, std::string> get_without_prompt() override {
    return load_store_key_without_prompt(secrets_);
  }
  expected<void, std::string> save(const crypto::SecretBytes& key) override {
    return save_store_key(secrets_, key);
  }
  expected<void, std::string> save_without_prompt(const crypto::SecretBytes& key) override {
    return save_store_key_without_prompt(secrets_, key);
  }
  void end_waits() override { secrets_.end_waits(); }

 private:
  platform::SecretStore& secrets_;
};

// A source read and saved without a prompt, for whoever holds the state lock
// and for start-up on the window's thread: a locked keyring answers
// kStoreKeyLocked at once, so no prompt holds every command, or the main loop
// that quits the program, while it waits for the person.
class StoreKeyWithoutPrompt final : public StoreKeySource {
 public:
  explicit StoreKeyWithoutPrompt(StoreKeySource& keys) : keys_(keys) {}
  expected<std::optional<crypto::SecretBytes>, std::string> get() override {
    return keys_.get_without_prompt();
  }
  expected<void, std::string> save(const crypto::SecretBytes& key) override {
    return keys_.save_without_prompt(key);
  }

 private:
  StoreKeySource& keys_;
};

// The kept key; without one, a new random key saved first when `may_create`,
// else kStoreKeyMissing. A new key that cannot be saved is dropped, so no
// store is ever made with a key that is not kept.
[[nodiscard]] expected<crypto::SecretBytes, std::string> get_or_make_store_key(StoreKeySource& source,
                                                                               bool may_create);

[[nodiscard]] expected<std::optional<core::login::SecretText>, std::string> load_provider_key(
    platform::SecretStore& secrets, std::string_view provider);
[[nodiscard]] expected<void, std::string> save_provider_key(platform::SecretStore& secrets,
                                                            std::string_view provider, std::string_view key);
// The kept values of the secrets the setup's tools name, by name; a secret
// not kept is left out (the run then names it).
[[nodiscard]] expected<std::map<std::string, core::login::SecretText>, std::string> load_tool_secrets(
    platform::SecretStore& secrets, const core::agent::AgentSetup& setup);
// Removing a key that is not there counts as done.
[[nodiscard]] expected<void, std::string> remove_provider_key(platform::SecretStore& secrets,
                                                              std::string_view provider);

// A tool secret's value under "tool-secret-<name>"; the name is checked by
// the caller. Removing one that is not kept counts as done.
[[nodiscard]] expected<void, std::string> save_tool_secret(platform::SecretStore& secrets,
                                                           std::string_view name, std::string_view value);
[[nodiscard]] expected<void, std::string> remove_tool_secret(platform::SecretStore& secrets,
                                                             std::string_view name);
// Whether a value is kept under the name; the value itself is dropped at once.
[[nodiscard]] expected<bool, std::string> tool_secret_kept(platform::SecretStore& secrets,
                                                           std::string_view name);

// The system's random source, with its error text on failure.
[[nodiscard]] expected<void, std::string> fill_system_random(std::span<std::uint8_t> out);

}  // namespace nolvane::app
