/*
 * Keeps the store key, provider keys and tool secrets as entries of the OS key store and turns its
 * errors into readable texts. Loads have three outcomes: a failure text, success with nothing
 * kept, or the secret. Callers must not mix up the first two, since a store key that is merely
 * unreadable must not be replaced. Reads of the store key share one translation of errors and
 * saves share another, with or without a prompt. get_or_make_store_key ties these together through
 * a StoreKeySource.
 */
#include "app/store_key.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace nolvane::app {
namespace {

using platform::SecretStoreError;

// The prefixes keep the two kinds apart: the name "x" gives "provider-x" and "tool-secret-x".
// Changing a prefix would leave entries already saved out of reach.
std::string provider_entry(std::string_view provider) { return fmt::format("provider-{}", provider); }
std::string tool_secret_entry(std::string_view name) { return fmt::format("tool-secret-{}", name); }

std::string tool_secret_read_failure(std::string_view name, const SecretStoreError& e) {
  return fmt::format("the tool secret {} could not be read from the OS key store: {}", name, e.text());
}

constexpr std::string_view kProviderKey = "this provider's key";

// Used for Unavailable, where the key store itself could not be reached, as opposed to a failure
// on one entry.
std::string open_failure(std::string_view what, const SecretStoreError& e) {
  return fmt::format("the OS key store could not be opened for {}: {}", what, e.text());
}

// `what` names the entry in the texts ("this provider's key").
expected<void, std::string> save_text_entry(platform::SecretStore& secrets, const std::string& entry,
                                            std::string_view what, std::string_view value) {
  // A view of the caller's text, not a copy; the length comes from the view, so no closing zero is
  // needed or stored.
  const BytesView bytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
  auto saved = secrets.set(entry, bytes, platform::SecretForm::Text);
  if (!saved) {
    if (saved.error().kind() == SecretStoreError::Kind::Unavailable)
      return unexpected(open_failure(what, saved.error()));
    // Locked, Gone and NoKeyring have no text of their own here, unlike for the store key; they
    // end up in this general one.
    return unexpected(
        fmt::format("{} could not be saved in the OS key store: {}", what, saved.error().text()));
  }
  return {};
}

expected<void, std::string> remove_entry(platform::SecretStore& secrets, const std::string& entry,
                                         std::string_view what) {
  auto removed = secrets.remove(entry);
  if (!removed) {
    if (removed.error().kind() == SecretStoreError::Kind::Unavailable) {
      return unexpected(open_failure(what, removed.error()));
    }
    return unexpected(
        fmt::format("{} could not be removed from the OS key store: {}", what, removed.error().text()));
  }
  return {};
}

// The store key of an answer of get or get_without_prompt, or the text of its failure.
expected<std::optional<crypto::SecretBytes>, std::string> store_key_of(
    expected<std::optional<crypto::SecretBytes>, SecretStoreError> got) {
  if (!got) {
    if (got.error().kind() == SecretStoreError::Kind::Unavailable) {
      return unexpected(fmt::format(
          "the OS key store could not be opened for the store key: {}. On Linux this needs an unlocked "
          "Secret Service (GNOME Keyring or KWallet); nolvane never keeps the key in a file.",
          got.error().text()));
    }
    // The bare constants go out without added detail, because the closed reason is compared with
    // them for equality.
    if (got.error().kind() == SecretStoreError::Kind::Locked) return unexpected(std::string(kStoreKeyLocked));
    if (got.error().kind() == SecretStoreError::Kind::Gone) return unexpected(std::string(kStoreKeyGone));
    return unexpected(
        fmt::format("the store key could not be read from the OS key store: {}", got.error().text()));
  }
  // No entry is a success with nothing in it. It is the one answer that lets get_or_make_store_key
  // make a new key, so a failure must never take this form.
  if (!got->has_value()) return std::optional<crypto::SecretBytes>();
  // A wrong length is an error and not "no key", or a new key could be saved over the entry. A
  // 31-byte entry gives "is 31 bytes, not 32"; the 32 is written out in the text and must follow
  // kStoreKeyBytes.
  if ((*got)->size() != kStoreKeyBytes) {
    return unexpected(fmt::format("the store key in the OS key store is {} bytes, not 32", (*got)->size()));
  }
  return std::move(*got);
}

}  // namespace

// Loops because getrandom may deliver less than asked: if 20 of 32 bytes arrive, the next call
// asks for 12 at offset 20. An empty span succeeds without a call. After a failure `out` may be
// partly filled and must not be used.
expected<void, std::string> fill_system_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      // A signal came before any byte was delivered; `done` is unchanged, so the same request is
      // made again.
      if (errno == EINTR) continue;
      return unexpected(fmt::format("the system's random source failed: {}",
                                    std::error_code(errno, std::generic_category()).message()));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

expected<std::optional<crypto::SecretBytes>, std::string> load_store_key(platform::SecretStore& secrets) {
  return store_key_of(secrets.get(kStoreKeyEntry));
}

// Gives the same texts as load_store_key, so the reason for a closed store does not depend on how
// the key was asked for.
expected<std::optional<crypto::SecretBytes>, std::string> load_store_key_without_prompt(
    platform::SecretStore& secrets) {
  return store_key_of(secrets.get_without_prompt(kStoreKeyEntry));
}

namespace {

// Saving has a fixed text for NoKeyring, which the reading side would put in its general text.
expected<void, std::string> store_key_saved(expected<void, SecretStoreError> saved) {
  if (!saved) {
    if (saved.error().kind() == SecretStoreError::Kind::Locked)
      return unexpected(std::string(kStoreKeyLocked));
    if (saved.error().kind() == SecretStoreError::Kind::Unavailable) {
      return unexpected(
          fmt::format("the OS key store could not be opened for the store key: {}", saved.error().text()));
    }
    if (saved.error().kind() == SecretStoreError::Kind::NoKeyring)
      return unexpected(std::string(kStoreKeyNoKeyring));
    if (saved.error().kind() == SecretStoreError::Kind::Gone) return unexpected(std::string(kStoreKeyGone));
    return unexpected(
        fmt::format("the store key could not be saved in the OS key store: {}", saved.error().text()));
  }
  return {};
}

}  // namespace

expected<void, std::string> save_store_key(platform::SecretStore& secrets, const crypto::SecretBytes& key) {
  return store_key_saved(secrets.set(kStoreKeyEntry, key.view(), platform::SecretForm::Binary));
}

expected<void, std::string> save_store_key_without_prompt(platform::SecretStore& secrets,
                                                          const crypto::SecretBytes& key) {
  return store_key_saved(
      secrets.set_without_prompt(kStoreKeyEntry, key.view(), platform::SecretForm::Binary));
}

// A failed read leaves at the first NV_TRY, so only a clear "nothing kept" gets as far as making a
// key. Pass may_create as false when a store already exists: a new key could not open it.
expected<crypto::SecretBytes, std::string> get_or_make_store_key(StoreKeySource& source, bool may_create) {
  NV_TRY(std::optional<crypto::SecretBytes> kept, source.get());
  if (kept) return std::move(*kept);
  if (!may_create) return unexpected(std::string(kStoreKeyMissing));
  crypto::SecretBytes key(kStoreKeyBytes);
  NV_TRY_VOID(fill_system_random(key.span()));
  // Saved before it is returned: a store made with a key that was not kept could not be opened at
  // the next start.
  NV_TRY_VOID(source.save(key));
  return key;
}

expected<std::optional<core::login::SecretText>, std::string> load_provider_key(
    platform::SecretStore& secrets, std::string_view provider) {
  auto got = secrets.get(provider_entry(provider));
  if (!got) {
    if (got.error().kind() == SecretStoreError::Kind::Unavailable) {
      return unexpected(open_failure(kProviderKey, got.error()));
    }
    return unexpected(
        fmt::format("this provider's key could not be read from the OS key store: {}", got.error().text()));
  }
  if (!got->has_value()) return std::optional<core::login::SecretText>();
  // Points into `got`, which must stay alive until the SecretText is built.
  const BytesView bytes = (*got)->view();
  return std::optional<core::login::SecretText>(
      core::login::SecretText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

// Secrets with no entry are left out, so callers must expect gaps, while one failed read gives up
// the whole result. With tools naming {a, b} and {b, c} and no entry for c, the map holds a and b,
// and b is read once.
expected<std::map<std::string, core::login::SecretText>, std::string> load_tool_secrets(
    platform::SecretStore& secrets, const core::agent::AgentSetup& setup) {
  std::map<std::string, core::login::SecretText> out;
  for (const auto& tool : setup.tools) {
    for (const auto& name : tool.secrets) {
      // Skips names already found. A name with no entry is not in the map, so it is asked for
      // again when another tool lists it.
      if (out.contains(name)) continue;
      auto got = secrets.get(tool_secret_entry(name));
      if (!got) {
        return unexpected(tool_secret_read_failure(name, got.error()));
      }
      if (!got->has_value()) continue;
      const BytesView bytes = (*got)->view();
      out.emplace(name, core::login::SecretText(
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
  }
  return out;
}

expected<void, std::string> save_provider_key(platform::SecretStore& secrets, std::string_view provider,
                                              std::string_view key) {
  return save_text_entry(secrets, provider_entry(provider), kProviderKey, key);
}

expected<void, std::string> remove_provider_key(platform::SecretStore& secrets, std::string_view provider) {
  return remove_entry(secrets, provider_entry(provider), kProviderKey);
}

expected<void, std::string> save_tool_secret(platform::SecretStore& secrets, std::string_view name,
                                             std::string_view value) {
  return save_text_entry(secrets, tool_secret_entry(name), fmt::format("the tool secret {}", name), value);
}

expected<void, std::string> remove_tool_secret(platform::SecretStore& secrets, std::string_view name) {
  return remove_entry(secrets, tool_secret_entry(name), fmt::format("the tool secret {}", name));
}

// Reads the secret itself to learn whether it is there, then drops it. It can therefore fail like
// a load, and a failure must not be taken for "not kept".
expected<bool, std::string> tool_secret_kept(platform::SecretStore& secrets, std::string_view name) {
  auto got = secrets.get(tool_secret_entry(name));
  if (!got) {
    return unexpected(tool_secret_read_failure(name, got.error()));
  }
  return got->has_value();
}

}  // namespace nolvane::app
