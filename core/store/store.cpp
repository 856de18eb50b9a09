// Opening a store, its schema migration and its small shared helpers.
#include "core/store/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <system_error>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/store/db.h"
#include "core/store/outbox.h"
#include "core/store/schema.h"
#include "core/store/store_impl.h"
#include "core/store/unsynced_commits.h"
#include "crypto/secret.h"

namespace nolvane::core::store {
namespace {

// The raw-key form of SQLCipher: the 32 bytes are the database key itself.
// The statement spells the key out, so it is kept in wiping memory too.
crypto::SecretBytes key_statement(const crypto::SecretBytes& key) {
  std::string hex = hex_encode(key.view());
  std::string text = fmt::format("PRAGMA key = \"x'{}'\";", hex);
  crypto::SecretBytes statement(to_bytes(text));
  // Both strings hold the whole key and std::string frees its memory without clearing it, so they
  // are overwritten here, once the statement has been built from them.
  for (std::string* plain : {&hex, &text}) {
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(plain->data()), plain->size()));
  }
  return statement;
}

// Indexes made at every open rather than by a numbered step: the file's
// version stays, so a program of that version still opens it.
constexpr const char* kIndexesAtOpen =
    "CREATE INDEX IF NOT EXISTS message_files_name ON message_files (name);";

// Works in two parts: the schema steps commit in one transaction, then the MLS port migrates its
// own tables after it. A failure in the second part leaves the first part committed.
expected<void, StoreError> migrate(Store& store) {
  Connection& conn = store.connection();
  {
    NV_TRY(Transaction tx, Transaction::begin(conn));
    // Read inside the transaction, so the version that the steps start from cannot change before
    // they commit.
    NV_TRY(std::int64_t version, conn.query_one<std::int64_t>("PRAGMA user_version", {},
                                                              [](const Row& r) { return r.integer(0); }));
    // With kSchemaVersion 56, a store at 57 is refused before any step runs, while one at 56 goes
    // on.
    if (version > kSchemaVersion) {
      return unexpected(StoreError::corrupt(fmt::format(
          "this store was written by a newer nolvane (schema {}, this app knows {}); update the app", version,
          kSchemaVersion)));
    }
    // SQLite gives a new file user_version 0. The field is signed, so a negative value is possible
    // and starts from 0 as well.
    NV_TRY_VOID(
        run_schema_steps(conn, store.mls(), store.clock(), version < 0 ? 0 : version, kSchemaVersion));
    // Comes after the steps because the index needs the message_files table to exist.
    NV_TRY_VOID(conn.execute_batch(kIndexesAtOpen));
    NV_TRY_VOID(transaction_commit(tx));
  }
  auto attempt = [&]() -> expected<void, StoreError> {
    auto done = store.mls().migrate_storage();
    if (!done)
      return unexpected(done.error().with_detail(fmt::format("MLS tables: {}", done.error().detail())));
    return {};
  };
  // Whatever the first failure was, the MLS migration is tried once more; only when both attempts
  // fail does opening fail, with both texts in the error.
  auto first = attempt();
  if (first) return {};
  auto second = attempt();
  if (second) return {};
  // Both texts keep their own "store: " prefix.
  return unexpected(second.error().with_detail(
      fmt::format("{} (first attempt: {})", second.error().message(), first.error().message())));
}

// The steps every connection to a store takes before its first read: the
// key, the proof that the library encrypts and that the key opens the file,
// and the settings that keep decrypted pages in memory only.
expected<void, StoreError> key_connection(Connection& conn, const crypto::SecretBytes& key,
                                          const std::string& shown, std::int64_t cache_kib) {
  // SQLCipher would print its own warnings on a wrong key; the caller reports.
  (void)conn.execute_batch("PRAGMA cipher_log_level = NONE;");
  // The key has to be set before the first statement that reads a page of the file; everything
  // below relies on this order.
  const crypto::SecretBytes statement = key_statement(key);
  NV_TRY_VOID(conn.execute_batch(
      std::string_view(reinterpret_cast<const char*>(statement.data()), statement.size())));

  // Plain SQLite ignores the key pragma and would write an unencrypted file.
  auto cipher =
      conn.query_optional<std::string>("PRAGMA cipher_version", {}, [](const Row& r) { return r.text(0); });
  if (!cipher || !*cipher) {
    return unexpected(StoreError::db(fmt::format(
        "the database library linked into this program does not encrypt; refusing to open {}", shown)));
  }

  // Set before the first read below, so that a lock held by another connection is waited for
  // instead of failing at once.
  if (const int rc = sqlite3_busy_timeout(conn.handle(), kBusyTimeoutMs); rc != SQLITE_OK) {
    return unexpected(conn.last_error());
  }

  // Setting a key does not test it; only reading a page does. This count makes SQLite read the
  // schema. A new, empty file has nothing to decrypt and passes with 0.
  auto proof = conn.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master", {},
                                            [](const Row& r) { return r.integer(0); });
  if (!proof) {
    // An extended SQLite code keeps its primary code in the low byte: 266 (a read error) masks to
    // 10 (SQLITE_IOERR), which is not SQLITE_NOTADB. A file that is no database at all gives the
    // same code as a wrong key.
    if ((proof.error().sqlite_code() & 0xff) == SQLITE_NOTADB) return unexpected(StoreError::wrong_key());
    return unexpected(
        proof.error().with_detail(fmt::format("cannot read {}: {}", shown, proof.error().detail())));
  }

  // SQLCipher leaves temporary tables and sort files unencrypted on disk.
  NV_TRY_VOID(conn.execute_batch("PRAGMA temp_store = MEMORY;"));
  // A negative size is in KiB rather than pages.
  NV_TRY_VOID(conn.execute_batch(fmt::format("PRAGMA cache_size = -{};", cache_kib)));

  return {};
}

}  // namespace

// SQLite answers a journal mode change with the mode now in force, so a refused switch may look
// like success with another word. "wal" and "WAL" pass; "delete" becomes an error.
expected<void, StoreError> check_write_ahead_answer(std::string_view path_text, std::string_view answer) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  const bool wal =
      answer.size() == 3 && lower(answer[0]) == 'w' && lower(answer[1]) == 'a' && lower(answer[2]) == 'l';
  if (wal) return {};
  return unexpected(StoreError::db(
      fmt::format("cannot switch {} to a write-ahead log (SQLite answered {})", path_text, answer)));
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// Only the folder counts, not the file name: /a/x.db and /a/y.db both give /a/files.
std::filesystem::path files_folder_of_store(const std::filesystem::path& store_path) {
  const auto parent = store_path.parent_path();
  return (parent.empty() ? std::filesystem::path(".") : parent) / "files";
}

expected<std::int64_t, StoreError> now_ms(const Clock& clock) {
  auto now = read_clock_ms(clock);
  if (!now) return unexpected(StoreError::system(fmt::format("the clock is before 1970: {}", now.error())));
  return *now;
}

expected<std::int64_t, StoreError> now_ms(const Store& store) { return now_ms(store.clock()); }

// Going through json::Value leaves quoting and escaping to the JSON writer, so a quotation mark
// inside a text cannot end its string early.
std::string json_text_list(const std::vector<std::string>& texts) {
  json::Array array;
  for (const auto& text : texts) array.emplace_back(text);
  return json::write(json::Value(std::move(array)));
}

// ---- Store ----

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because unique_ptr needs the complete
// Impl to delete it. A moved-from Store has a null impl_, so it may only be destroyed or assigned
// to.
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

const std::filesystem::path& Store::path() const { return impl_->path; }
const std::filesystem::path& Store::kept_files_folder() const { return impl_->kept_files_folder; }
// A const Store still gives a writable connection, as const does not reach through impl_. The
// reference stays valid when the Store is moved, since the Impl itself stays in place.
Connection& Store::connection() const { return *impl_->conn; }
MlsPort& Store::mls() const { return *impl_->mls; }
const Clock& Store::clock() const { return *impl_->clock; }

// A folder that already exists is no error, so this can be called again before each use.
expected<void, StoreError> Store::make_kept_files_folder() const {
  std::error_code ec;
  std::filesystem::create_directories(impl_->kept_files_folder, ec);
  if (ec) {
    return unexpected(StoreError::system(fmt::format("the kept-files folder {} could not be made: {}",
                                                     display_path(impl_->kept_files_folder), ec.message())));
  }
  return {};
}

expected<Store, StoreError> Store::open(const std::filesystem::path& path, BytesView key, bool must_exist,
                                        const Clock& clock, const StoreOptions& options) {
  return open_with(path, key, must_exist, make_mls_port, clock, options);
}

expected<Store, StoreError> Store::open_with(const std::filesystem::path& path, BytesView key,
                                             bool must_exist, const MlsPortFactory& mls, const Clock& clock,
                                             const StoreOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->clock = &clock;
  impl->path = path;
  impl->path_text = display_path(path);
  const std::string& shown = impl->path_text;

  // Checked before the path is touched, so a key of the wrong length creates no file.
  if (key.size() != kStoreKeySize) {
    return unexpected(
        StoreError::internal(fmt::format("a store key is {} bytes, not {}", key.size(), kStoreKeySize)));
  }

  // A file counts as present when its metadata can be read; a dangling link
  // is still something not to create a store over.
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  const bool present = !ec && st.type() != std::filesystem::file_type::not_found;
  std::error_code lec;
  const auto lst = std::filesystem::symlink_status(path, lec);
  const bool any_entry = !lec && lst.type() != std::filesystem::file_type::not_found;
  // For a dangling link, status finds nothing but symlink_status finds the link: present is false
  // and any_entry true. Opening then gives NotFound and creating gives AlreadyExists.
  if (must_exist && !present) return unexpected(StoreError::not_found(shown));
  if (!must_exist && (present || any_entry)) return unexpected(StoreError::already_exists(shown));

  NV_TRY(impl->conn, Connection::open(path.native(), !must_exist));
  Connection& conn = *impl->conn;
  impl->key = crypto::SecretBytes(key);
  impl->page_cache_kib = std::clamp(options.page_cache_kib, kMinPageCacheKib, kMaxPageCacheKib);
  NV_TRY_VOID(key_connection(conn, impl->key, shown, impl->page_cache_kib));

  // Follows key_connection because changing the journal mode reads and writes the file. The mode
  // is stored in the file, so open_second does not set it again.
  NV_TRY(std::string mode, set_write_ahead_log(conn));
  NV_TRY_VOID(check_write_ahead_answer(shown, mode));

  impl->mls = mls(conn);
  if (!impl->mls) return unexpected(StoreError::internal("the MLS provider could not be made"));

  impl->kept_files_folder = files_folder_of_store(path);

  // The Store is built before migrating because migrate needs the connection, the MLS port and the
  // clock together.
  Store store(std::move(impl));
  NV_TRY_VOID(migrate(store));
  NV_TRY_VOID(forget_unqueued_uploads(store));
  return store;
}

// Copies the key and path but shares the clock pointer, so the clock must outlive this store too.
// Its MLS port comes from make_mls_port, whichever factory the first store was opened with.
expected<Store, StoreError> Store::open_second(bool writable) const {
  auto impl = std::make_unique<Impl>();
  impl->clock = impl_->clock;
  impl->path = impl_->path;
  impl->path_text = impl_->path_text;
  impl->kept_files_folder = impl_->kept_files_folder;
  impl->key = crypto::SecretBytes(impl_->key.view());
  impl->page_cache_kib = impl_->page_cache_kib;
  if (writable) {
    NV_TRY(impl->conn, Connection::open(impl->path.native(), false));
  } else {
    NV_TRY(impl->conn, Connection::open_read_only(impl->path.native()));
  }
  // Changes only settings of the connection and otherwise just reads, so it also works on a
  // read-only one.
  NV_TRY_VOID(key_connection(*impl->conn, impl->key, impl->path_text, impl->page_cache_kib));
  impl->mls = make_mls_port(*impl->conn);
  return Store(std::move(impl));
}

expected<Store, StoreError> Store::open_reader() const { return open_second(false); }

expected<Store, StoreError> Store::open_writer() const { return open_second(true); }

UnsyncedCommits::UnsyncedCommits(Connection& conn) : conn_(conn) {
  constexpr std::int64_t kNormal = 1;
  // SQLite does not change the synchronous level inside a transaction, so the object does nothing
  // when made in one.
  if (conn_.in_transaction()) return;
  auto level =
      conn_.query_one<std::int64_t>("PRAGMA synchronous", {}, [](const Row& r) { return r.integer(0); });
  // The levels are 0 OFF, 1 NORMAL, 2 FULL and 3 EXTRA. From 2 the level drops to 1 and before_
  // holds 2; 0 and 1 stay as they are.
  if (!level || *level <= kNormal) return;
  if (conn_.execute_batch("PRAGMA synchronous = NORMAL")) before_ = *level;
}

UnsyncedCommits::~UnsyncedCommits() {
  // A negative before_ means nothing was lowered. The object must end outside a transaction for
  // the old level to come back.
  if (before_ < 0 || conn_.in_transaction()) return;
  (void)conn_.execute_batch(fmt::format("PRAGMA synchronous = {}", before_));
}

}  // namespace nolvane::core::store
