/*
 * Opens a backup folder's head with a recovery key and applies the pieces it finds to a store in
 * rising order. Everything in the head is checked before the account key is adopted, which is the
 * first change to the store. Once pieces are being read, a gap or a piece that fails goes into the
 * report and the walk goes on. The report keeps gaps apart from failures, since only gaps are
 * worth waiting for.
 */
#include "core/backup/restore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "core/backup/folder.h"
#include "core/backup/folder_head.h"
#include "core/backup/piece.h"
#include "core/snapshot/apply.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "crypto/aead.h"
#include "crypto/hash.h"

namespace nolvane::core::backup {

namespace fs = std::filesystem;

namespace {

expected<Bytes, std::string> read_head_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(std::string(std::strerror(errno)));
  // The extra parentheses matter: without them this line would declare a function.
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return unexpected(std::string(std::strerror(errno)));
  return bytes;
}

// Commits the key by itself, ahead of the pieces, so it stays adopted when the folder holds no
// piece or the restore is cut short.
expected<void, BackupError> adopt_key(store::Store& store, BytesView key_pair_json) {
  auto tx = store::Transaction::begin(store.connection());
  if (!tx) return unexpected(BackupError::store(std::move(tx.error())));
  if (auto adopted = store::adopt_history_account_key(store, key_pair_json); !adopted) {
    return unexpected(BackupError::store(std::move(adopted.error())));
  }
  if (auto done = tx->commit(); !done) return unexpected(BackupError::store(std::move(done.error())));
  return {};
}

// The pieces numbered from `from` on that the folder holds under the names
// a pass gives them, in order: a head cannot make the walk longer than the
// folder, and pieces newer than a head not yet synced are read too.
std::vector<std::uint64_t> pieces_present(const fs::path& pieces, std::uint64_t from) {
  std::vector<std::uint64_t> found;
  std::error_code ec;
  fs::directory_iterator it(pieces, ec);
  // A pieces folder that cannot be listed counts as empty; the numbers the head names are then
  // reported as missing.
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = path_text(it->path());
    const auto n = piece_number(name);
    // The name must be exactly the one piece_name gives, because the piece is later opened by its
    // number: a file named 9 is passed over. This also keeps a number from being listed twice.
    if (!n || *n < from || name != piece_name(*n) || !is_file(it->path())) continue;
    found.push_back(*n);
  }
  // Directory order is unspecified, and the walk needs rising numbers to find gaps and to apply
  // later pieces last.
  std::sort(found.begin(), found.end());
  return found;
}

std::string run_text(std::uint64_t first, std::uint64_t last) {
  if (first == last) return "piece " + std::to_string(first);
  return "pieces " + std::to_string(first) + " to " + std::to_string(last);
}

// Both ends are inclusive. For 2 and 3 the report waits for "pieces 2 to 3", and the problem is
// "pieces 2 to 3 are missing".
void note_missing(RestoreReport& report, std::uint64_t first, std::uint64_t last) {
  report.waiting_for.push_back(run_text(first, last));
  report.problems.push_back(report.waiting_for.back() + (first == last ? " is missing" : " are missing"));
}

}  // namespace

std::string restore_source(BytesView content_key) {
  // The name must come out the same on every run: rows noted under another name are taken as the
  // store's own and are not brought up to date.
  constexpr std::string_view kLabel = "nolvane restore source";
  crypto::SecretBytes text(kLabel.size() + content_key.size());
  std::copy(kLabel.begin(), kLabel.end(), text.data());
  std::copy(content_key.begin(), content_key.end(), text.data() + kLabel.size());
  return hex_encode(crypto::sha256(text.view()));
}

expected<RestoreReport, BackupError> restore_backup_folder(store::Store& store, const fs::path& folder,
                                                           const RecoveryKey& key) {
  auto bytes = read_head_file(folder / "head");
  if (!bytes) {
    return unexpected(BackupError::read("the head of the backup folder " + path_text(folder) +
                                        " could not be read: " + bytes.error()));
  }
  const crypto::SecretBytes backup_key = backup_key_from_recovery(key);
  // Also guards the split below, which needs a whole nonce. 27 bytes stop here; 28 are enough to
  // open, to an empty text.
  if (bytes->size() < kHeadOverhead) {
    return unexpected(BackupError::head_damaged("the head is " + std::to_string(bytes->size()) +
                                                " bytes, too short to hold a nonce and a tag"));
  }
  const BytesView all(*bytes);
  auto opened =
      crypto::aes_gcm_open(backup_key.view(), all.first(kHeadNonceSize), {}, all.subspan(kHeadNonceSize));
  // Opening cannot tell a wrong key from altered bytes, so a changed head is reported as a wrong
  // recovery key too.
  if (!opened) return unexpected(BackupError::wrong_recovery_key());
  const crypto::SecretBytes plain(std::move(*opened));
  auto head = read_folder_head(plain.view());
  if (!head) return unexpected(BackupError::head_damaged("the opened head is not JSON: " + head.error()));
  if (head->account_key.empty()) return unexpected(BackupError::head_damaged("the head has no account key"));
  NV_TRY(crypto::SecretBytes content_key, hex_key_32(secret_text(head->content_key), "head's content key"));
  auto account = hex_decode(secret_text(head->account_key));
  if (!account) return unexpected(BackupError::head_damaged("the head's account key is not hex"));
  const crypto::SecretBytes account_key(std::move(*account));
  NV_TRY_VOID(adopt_key(store, account_key.view()));

  RestoreReport report;
  report.from_device = head->device_name;
  // Raised to 1 before the cast, as a negative number would turn into a huge unsigned one.
  const auto from = static_cast<std::uint64_t>(std::max<std::int64_t>(head->full_piece, 1));
  const std::vector<std::uint64_t> present = pieces_present(pieces_folder(folder), from);
  if (head->last_piece < 1 && present.empty()) return report;
  // The newer of the head's last piece and the folder's newest: a head at 2 beside pieces 1 to 3
  // gives 3.
  const std::uint64_t to = std::max(static_cast<std::uint64_t>(std::max<std::int64_t>(head->last_piece, 0)),
                                    present.empty() ? 0 : present.back());
  if (auto begun = snapshot::begin_restore(store, restore_source(content_key.view())); !begun) {
    return unexpected(BackupError::store(std::move(begun.error())));
  }
  // The lowest number not yet accounted for. With pieces 1, 4 and 8 and a head at 9, the loop
  // notes 2 to 3 and 5 to 7, and the check after it notes 9.
  std::uint64_t next = from;
  for (const std::uint64_t n : present) {
    if (n > next) note_missing(report, next, n - 1);
    // Moved on before the read, so a piece that fails to open is not also counted as missing.
    next = n + 1;
    auto counts = read_piece(store, piece_path(folder, n), content_key.view(), n);
    if (!counts) {
      report.problems.push_back("piece " + std::to_string(n) +
                                " did not open: " + counts.error().to_string());
      continue;
    }
    report.rooms_added += counts->rooms_added;
    report.messages_added += counts->messages_added;
    ++report.pieces_read;
  }
  // With no piece present the loop does not run, and the whole range is noted here as one run.
  if (next <= to) note_missing(report, next, to);
  return report;
}

// Built from waiting_for and not from problems, so a piece that is there but did not open is not
// named as one to wait for.
std::string still_syncing_text(const RestoreReport& report) {
  std::string text = "the backup folder is still syncing; waiting for ";
  for (std::size_t i = 0; i < report.waiting_for.size(); ++i) {
    if (i > 0) text += ", ";
    text += report.waiting_for[i];
  }
  return text;
}

}  // namespace nolvane::core::backup
