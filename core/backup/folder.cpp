/*
 * Keeps the device's record of its backup in the store's local settings and writes the sealed head
 * of the backup folder; the rest is path, size, key and name helpers. The state is read from
 * setting to JSON value to StateRecord to BackupState, and stored without the record. The
 * functions share no state of their own: what lasts lives in the store or in the folder passed in.
 */
#include "core/backup/folder.h"

#include <sys/stat.h>

#include <limits>
#include <system_error>
#include <tuple>

#include "base/encoding.h"
#include "base/json_read.h"
#include "base/unicode.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"
#include "crypto/aead.h"
#include "crypto/random.h"

namespace nolvane::core::backup {

namespace fs = std::filesystem;

namespace {

// The state as the JSON reader takes it; "since" is read on its own.
struct StateRecord {
  // A key missing from the JSON leaves its member at the default, so `{}` reads as a state with
  // empty keys and full_piece 0.
  std::string content_key;
  std::uint64_t last_piece = 0;
  std::uint64_t full_piece = 0;
  std::uint64_t full_bytes = 0;
  std::int64_t full_at = 0;
  std::string folder;
  json::Value since;
  std::string head_key;
  bool rows_moved = false;
  static constexpr std::string_view json_name = "BackupState";
  static constexpr auto json_fields() {
    return std::tuple{json::optional("content_key", &StateRecord::content_key),
                      json::optional("last_piece", &StateRecord::last_piece),
                      json::optional("full_piece", &StateRecord::full_piece),
                      json::optional("full_bytes", &StateRecord::full_bytes),
                      json::optional("full_at", &StateRecord::full_at),
                      json::optional("folder", &StateRecord::folder),
                      json::optional("since", &StateRecord::since),
                      json::optional("head_key", &StateRecord::head_key),
                      json::optional("rows_moved", &StateRecord::rows_moved)};
  }
};

}  // namespace

expected<BackupState, std::string> backup_state_from_value(const json::Value& value) {
  NV_TRY(StateRecord record, json::from_value<StateRecord>(value));
  BackupState state;
  if (!record.since.is_null()) {
    NV_TRY(state.since, snapshot::snapshot_since_from_value(record.since));
  }
  // The text is copied out before its plain string is wiped; in the other order the state would
  // keep the overwritten bytes instead of the key.
  state.content_key = crypto::SecretBytes(to_bytes(record.content_key));
  crypto::wipe(
      std::span(reinterpret_cast<std::uint8_t*>(record.content_key.data()), record.content_key.size()));
  state.last_piece = record.last_piece;
  state.full_piece = record.full_piece;
  state.full_bytes = record.full_bytes;
  state.full_at = record.full_at;
  state.folder = std::move(record.folder);
  // Neither key text is checked for hex or length here, so an absent head_key passes through as an
  // empty secret.
  state.head_key = crypto::SecretBytes(to_bytes(record.head_key));
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(record.head_key.data()), record.head_key.size()));
  state.rows_moved = record.rows_moved;
  return state;
}

json::Value backup_state_to_value(const BackupState& state) {
  json::Value v;
  v.set("content_key", std::string(secret_text(state.content_key)));
  v.set("last_piece", state.last_piece);
  v.set("full_piece", state.full_piece);
  v.set("full_bytes", state.full_bytes);
  v.set("full_at", state.full_at);
  v.set("folder", state.folder);
  v.set("since", snapshot::snapshot_since_to_value(state.since));
  v.set("head_key", std::string(secret_text(state.head_key)));
  // Written only when true; the reader's default turns the missing key back into false.
  if (state.rows_moved) v.set("rows_moved", true);
  return v;
}

expected<std::optional<BackupState>, BackupError> read_backup_state(const store::Store& store) {
  auto value = store::local_setting(store, kStateSetting);
  if (!value) return unexpected(BackupError::store(std::move(value.error())));
  // An empty inner value means the setting is absent, which is no error. A setting that is present
  // but does not parse fails below, so a damaged state is not taken for a missing one.
  if (!*value) return std::optional<BackupState>();
  auto state = backup_state_from_value(**value);
  if (!state) return unexpected(BackupError::head_damaged("the backup state is damaged: " + state.error()));
  return std::optional<BackupState>(std::move(*state));
}

expected<void, BackupError> store_backup_state(store::Store& store, const BackupState& state) {
  if (auto put = store::put_local_setting(store, kStateSetting, backup_state_to_value(state)); !put) {
    return unexpected(BackupError::store(std::move(put.error())));
  }
  return {};
}

expected<std::optional<std::string>, BackupError> local_setting_text(const store::Store& store,
                                                                     std::string_view name) {
  auto value = store::local_setting(store, name);
  if (!value) return unexpected(BackupError::store(std::move(value.error())));
  if (!*value) return std::optional<std::string>();
  const std::string* text = (*value)->if_string();
  if (!text) return unexpected(BackupError::write("the " + std::string(name) + " setting is not text"));
  return std::optional<std::string>(*text);
}

expected<std::optional<fs::path>, BackupError> backup_folder_setting(const store::Store& store) {
  NV_TRY(auto place, local_setting_text(store, kFolderSetting));
  if (!place) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(*place));
}

expected<std::optional<fs::path>, BackupError> backup_place(const store::Store& store) {
  // Both settings are read before either is tested, so a folder name that is not text fails the
  // call even when no place is set.
  NV_TRY(auto place, local_setting_text(store, kFolderSetting));
  NV_TRY(auto name, local_setting_text(store, kFolderNameSetting));
  if (!place || !name) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(*place) / kBackupRoot / *name);
}

expected<std::optional<LastBackupError>, BackupError> last_backup_error(const store::Store& store) {
  auto value = store::local_setting(store, kLastErrorSetting);
  if (!value) return unexpected(BackupError::store(std::move(value.error())));
  if (!*value) return std::optional<LastBackupError>();
  const json::Value* reason = (*value)->find("reason");
  if (!reason || !reason->if_string()) {
    return unexpected(BackupError::head_damaged("the recorded backup error has no reason"));
  }
  const json::Value* at = (*value)->find("at");
  if (!at || !at->if_int64())
    return unexpected(BackupError::head_damaged("the recorded backup error has no time"));
  return std::optional<LastBackupError>(LastBackupError{*reason->if_string(), *at->if_int64()});
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // Comparing with max - b cannot wrap, while a + b could: for b = 3 and a = max - 1 the plain sum
  // would be 1, and this gives max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::optional<std::uint64_t> listed_size(const fs::path& path) {
  struct stat st{};
  // lstat describes a link itself; stat would report its target and count bytes that may lie
  // outside the folder.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// A subfolder adds what lies beneath it, not its own listed size: files of 100 and 50 bytes beside
// a subfolder holding 30 give 180. An entry that is gone before its size is read is left out.
std::uint64_t folder_bytes(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t sum = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway keeps the sum so far. A successful increment clears ec, so a
    // failed type query in the body does not end the walk.
    if (ec) break;
    // A link to a folder is counted by its own size, never followed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      sum = add_saturating(sum, folder_bytes(it->path()));
    } else if (const auto size = listed_size(it->path())) {
      sum = add_saturating(sum, *size);
    }
  }
  return sum;
}

fs::path pieces_folder(const fs::path& backup_folder) { return backup_folder / "pieces"; }
fs::path files_folder(const fs::path& backup_folder) { return backup_folder / "files"; }

std::string piece_name(std::uint64_t n) {
  // 7 becomes "00000007" and 123456789 stays as it is, so names sort as text in number order only
  // up to 99999999.
  std::string digits = std::to_string(n);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return digits;
}

fs::path piece_path(const fs::path& backup_folder, std::uint64_t n) {
  return pieces_folder(backup_folder) / piece_name(n);
}

// "00000007.tmp" gives none, while "7", "+7" and "00000007" all give 7, so a number does not tell
// how its file name was spelled.
std::optional<std::uint64_t> piece_number(std::string_view name) {
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161 a last digit of 5 gives
    // exactly the maximum and passes; for 6 the bound drops to 1844674407370955160 and the name is
    // refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

expected<crypto::SecretBytes, BackupError> hex_key_32(std::string_view text, std::string_view label) {
  auto bytes = hex_decode(text);
  if (!bytes) return unexpected(BackupError::head_damaged("the " + std::string(label) + " is not hex"));
  // The bytes go into wiping storage before the length check, so a key of the wrong length is held
  // there too.
  crypto::SecretBytes key(std::move(*bytes));
  if (key.size() != 32) {
    return unexpected(BackupError::head_damaged("the " + std::string(label) + " is " +
                                                std::to_string(key.size()) + " bytes, not 32"));
  }
  return key;
}

expected<crypto::SecretBytes, BackupError> random_key_32() {
  crypto::SecretBytes key(32);
  if (!crypto::fill_random(key.span())) return unexpected(random_source_failed());
  return key;
}

// The view points into the secret and copies nothing, so it must not outlive it.
std::string_view secret_text(const crypto::SecretBytes& secret) {
  return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

crypto::SecretBytes hex_secret(BytesView bytes) {
  std::string hex = hex_encode(bytes);
  crypto::SecretBytes out(to_bytes(hex));
  // The hex string is a second plain copy of the secret, so it is wiped once out holds its own.
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()));
  return out;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string path_text(const fs::path& path) {
  fs::path last = path.filename();
  // "a/backups/" names backups.
  if (last.empty() && path.has_relative_path()) last = path.parent_path().filename();
  // A root such as "/" has no last part, and "." and ".." name no folder by themselves.
  if (last.empty() || last == "." || last == "..") return "folder";
  return utf8_lossy(last.native());
}

std::string folder_name_slug(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The test goes byte by byte, so a non-ASCII letter in UTF-8 drops out whole: "Zoë's PC" gives
    // "ZosPC". Dots and slashes go as well, which keeps the result a single path component.
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) out.push_back(c);
  }
  return out.empty() ? "device" : out;
}

expected<std::string, BackupError> device_part_of_identity(std::string_view identity) {
  // Only the first slash splits: "ann/pc" gives "pc", "ann/a/b" gives "a/b", and "ann/" gives an
  // empty text rather than an error.
  const auto slash = identity.find('/');
  if (slash == std::string_view::npos) return unexpected(BackupError::no_identity());
  return std::string(identity.substr(slash + 1));
}

expected<std::string, BackupError> new_folder_suffix() {
  Bytes bytes(6);
  if (!crypto::fill_random(bytes)) return unexpected(random_source_failed());
  return hex_encode(bytes);
}

expected<void, BackupError> write_head(BackupDisk& disk, const fs::path& folder, BytesView backup_key,
                                       const FolderHead& head) {
  Bytes nonce(kHeadNonceSize);
  if (!crypto::fill_random(nonce)) return unexpected(random_source_failed());
  const crypto::SecretBytes plain = write_folder_head(head);
  // A key of another length is refused before the disk is touched, so the old head stays as it
  // was.
  if (backup_key.size() != crypto::kAes256KeySize) {
    return unexpected(BackupError::head_damaged("the backup key did not make an AES-256-GCM cipher"));
  }
  // The nonce goes in front unsealed because a reader needs it to open the rest. A 200-byte JSON
  // makes a 228-byte file, kHeadOverhead more.
  Bytes bytes = nonce;
  const Bytes sealed = crypto::aes_gcm_seal(backup_key, nonce, {}, plain.view());
  bytes.insert(bytes.end(), sealed.begin(), sealed.end());

  const fs::path temp = folder / "head.tmp";
  const auto failed = [](std::string text) { return unexpected(BackupError::write(std::move(text))); };
  auto sink = disk.create(temp);
  if (!sink) return failed(std::move(sink.error()));
  if (auto w = (*sink)->write(bytes); !w) return failed(std::move(w.error()));
  if (auto c = (*sink)->close(); !c) return failed(std::move(c.error()));
  // The contents must be on the disk before the rename, or a power loss could leave "head" naming
  // a file whose bytes never arrived.
  if (auto s = disk.sync_file(temp); !s) return failed(std::move(s.error()));
  // A failure before this step leaves the old head in place, perhaps with a head.tmp beside it.
  // Once the rename succeeds the new head is visible, so an error from sync_folder does not mean
  // the old one is still there.
  if (auto r = disk.rename(temp, folder / "head"); !r) return failed(std::move(r.error()));
  if (auto s = disk.sync_folder(folder); !s) return failed(std::move(s.error()));
  return {};
}

}  // namespace nolvane::core::backup
