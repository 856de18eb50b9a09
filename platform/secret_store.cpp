/*
 * Keeps secrets in a map in memory, and puts a second store in front of it whose reads can be made
 * to wait. In the first store get, set and remove look at their own injected error before touching
 * the map, so a failing call changes nothing. The second store guards its hold flag and count of
 * waiting reads with a separate mutex, which it lets go before calling into the first. Its set and
 * remove pass straight through, even while held.
 */
#include "platform/secret_store.h"

namespace nolvane::platform {

expected<std::optional<crypto::SecretBytes>, SecretStoreError> MemorySecretStore::get(
    std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (get_error_) return unexpected(*get_error_);
  auto it = entries_.find(entry);
  if (it == entries_.end()) return std::optional<crypto::SecretBytes>();
  return std::optional<crypto::SecretBytes>(it->second.first.copy());
}

expected<void, SecretStoreError> MemorySecretStore::set(std::string_view entry, BytesView secret,
                                                        SecretForm form) {
  std::lock_guard lock(mutex_);
  if (set_error_) return unexpected(*set_error_);
  // Replaces the form together with the secret: an entry set as Text and then as Binary ends up
  // Binary.
  entries_.insert_or_assign(std::string(entry), std::pair{crypto::SecretBytes(secret), form});
  return {};
}

expected<bool, SecretStoreError> MemorySecretStore::remove(std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (remove_error_) return unexpected(*remove_error_);
  auto it = entries_.find(entry);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// The error answers each later get until another call replaces it; passing none clears it.
void MemorySecretStore::fail_get(std::optional<SecretStoreError> error) {
  std::lock_guard lock(mutex_);
  get_error_ = std::move(error);
}

void MemorySecretStore::fail_set(std::optional<SecretStoreError> error) {
  std::lock_guard lock(mutex_);
  set_error_ = std::move(error);
}

void MemorySecretStore::fail_remove(std::optional<SecretStoreError> error) {
  std::lock_guard lock(mutex_);
  remove_error_ = std::move(error);
}

// Ignores the injected errors, so the map can be inspected while get is still made to fail.
std::optional<std::pair<Bytes, SecretForm>> MemorySecretStore::peek(std::string_view entry) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(entry);
  if (it == entries_.end()) return std::nullopt;
  return std::pair{it->second.first.reveal(), it->second.second};
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

expected<std::optional<crypto::SecretBytes>, SecretStoreError> HeldSecretStore::get(std::string_view entry) {
  {
    std::unique_lock lock(mutex_);
    // Counted before the notify, so that a thread in wait_for_held_get wakes to find this read
    // waiting.
    ++waiting_;
    changed_.notify_all();
    // Waiting gives up the mutex, which lets release take it. Both kinds of waiter share changed_,
    // so the condition is tested again after each wake.
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
  }
  return memory_.get(entry);
}

expected<std::optional<crypto::SecretBytes>, SecretStoreError> HeldSecretStore::get_without_prompt(
    std::string_view entry) {
  {
    std::lock_guard lock(mutex_);
    if (held_) return unexpected(SecretStoreError::locked("the collection is locked"));
  }
  return memory_.get(entry);
}

expected<void, SecretStoreError> HeldSecretStore::set(std::string_view entry, BytesView secret,
                                                      SecretForm form) {
  return memory_.set(entry, secret, form);
}

expected<bool, SecretStoreError> HeldSecretStore::remove(std::string_view entry) {
  return memory_.remove(entry);
}

void HeldSecretStore::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void HeldSecretStore::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  changed_.notify_all();
}

bool HeldSecretStore::wait_for_held_get(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // When the limit runs out the result is the condition's value at that moment, so false if no
  // read is waiting.
  return changed_.wait_for(lock, limit, [&] { return held_ && waiting_ > 0; });
}

}  // namespace nolvane::platform
