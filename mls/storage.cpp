#include "mls/storage.h"

namespace nolvane::mls {

std::expected<std::optional<crypto::SecretBytes>, StorageError> Storage::read_secret(StorageKind kind,
                                                                                     BytesView key) {
  auto value = read_blob(kind, key);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::optional<crypto::SecretBytes>{};
  return std::optional<crypto::SecretBytes>{crypto::SecretBytes(std::move(**value))};
}

std::expected<void, StorageError> Storage::write_secret(StorageKind kind, BytesView key,
                                                        const crypto::SecretBytes& value) {
  return write_blob(kind, key, value.view());
}

MemoryStorage::Contents MemoryStorage::snapshot() const {
  Contents copy;
  for (const auto& [key, value] : contents_) copy.emplace(key, value.copy());
  return copy;
}

void MemoryStorage::restore(const Contents& contents) {
  contents_.clear();
  for (const auto& [key, value] : contents) contents_.emplace(key, value.copy());
}

std::expected<std::optional<Bytes>, StorageError> MemoryStorage::read_blob(StorageKind kind, BytesView key) {
  const auto found = contents_.find({kind, Bytes(key.begin(), key.end())});
  if (found == contents_.end()) return std::optional<Bytes>{};
  return std::optional<Bytes>{found->second.reveal()};
}

std::expected<void, StorageError> MemoryStorage::write_blob(StorageKind kind, BytesView key,
                                                            BytesView value) {
  if (fail_writes_) return std::unexpected(StorageError{"write refused"});
  contents_[{kind, Bytes(key.begin(), key.end())}] = crypto::SecretBytes(value);
  return {};
}

std::expected<void, StorageError> MemoryStorage::erase_blob(StorageKind kind, BytesView key) {
  if (fail_writes_) return std::unexpected(StorageError{"erase refused"});
  contents_.erase({kind, Bytes(key.begin(), key.end())});
  return {};
}

}  // namespace nolvane::mls
