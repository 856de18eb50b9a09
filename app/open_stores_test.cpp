/*
 * Runs the opening code against real store files in temporary folders, with the secrets held in
 * memory. The table test prepares a profile, opens it and compares the client or error text, the
 * reported errors and what is left on disk. The agent test fills one folder with good, foreign and
 * misleading entries and checks which of them become clients or errors. The last test adds a
 * device's identity and account key one at a time. Helpers build a store with a chosen key and
 * read settings back through the client.
 */
#include "app/open_stores.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/settings_file.h"
#include "app/test_support.h"
#include "core/files/keep_times.h"
#include "core/net/store_adapter.h"
#include "core/snapshot/apply.h"
#include "core/store/identity.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;
using core::files::FileKind;
using core::files::KeepTime;
using core::store::Store;
using core::store::testing::file_bytes;
using core::store::testing::TempDir;
using platform::MemorySecretStore;
using platform::SecretForm;

constexpr const char* kAgent = "0123456789ab";
constexpr const char* kServer = "http://127.0.0.1:9";

// Tests rely on different numbers giving different keys: a store made with key_of(4) must not open
// with key_of(3).
Bytes key_of(std::uint8_t first) { return core::store::testing::test_key(first); }

// The store is closed when this returns, before the code under test opens the file. A failed
// ASSERT leaves only this helper, not the test that called it, so the table test looks for fatal
// failures after preparing.
void make_store(const fs::path& path, const Bytes& key, const std::function<void(Store&)>& fill = {}) {
  fs::create_directories(path.parent_path());
  auto store = Store::open(path, key, false);
  ASSERT_TRUE(store) << store.error().message();
  if (fill) fill(*store);
}

// None stands for an absent setting and for a failed read alike, but a failed read also marks the
// test as failed.
std::optional<KeepTime> keep_time(core::net::RelayClient& client, FileKind kind) {
  auto store = core::net::store_of(client, "test");
  EXPECT_TRUE(store);
  auto time = core::files::keep_time_setting(**store, kind);
  EXPECT_TRUE(time) << time.error().message();
  return time ? *time : std::nullopt;
}

// Whether the store holds a restore's notes of its own rows.
std::int64_t restore_notes(core::net::RelayClient& client) {
  // Counts the table in the schema, not its rows, so the answer is 1 while the notes table exists,
  // even an empty one, and 0 once it is gone.
  return core::store::testing::count(core::net::store_of(client, "test").value()->connection(),
                                     "SELECT count(*) FROM sqlite_master WHERE name = 'restore_rows'");
}

// Part of every row: what the profile holds before, and what opening gives.
struct Profile {
  fs::path folder;
  MemorySecretStore secrets;
  fs::path store_path() const { return folder / "store.db"; }
};

TEST(OpenLocalStore, Table) {
  // A row with an empty error must have a `check`, as it is called without a test for emptiness; a
  // row that expects an error may leave it out, since it is not reached.
  struct Row {
    const char* name;
    std::function<void(Profile&)> prepare;
    std::string server;
    std::string error;  // with {store} for the store's path; empty: opens
    std::function<void(Profile&, core::net::RelayClient&)> check;
    std::vector<std::string> reported;
  };
  const Row rows[] = {
      {"first start: a key is made, the store created, keep times forever",
       [](Profile&) {},
       kServer,
       "",
       [](Profile& p, core::net::RelayClient& client) {
         auto key = p.secrets.peek("store-key");
         ASSERT_TRUE(key);
         EXPECT_EQ(key->first.size(), 32u);
         EXPECT_EQ(key->second, SecretForm::Binary);
         EXPECT_TRUE(fs::exists(p.store_path()));
         EXPECT_EQ(keep_time(client, FileKind::Photo), KeepTime::Forever);
         EXPECT_EQ(keep_time(client, FileKind::Other), KeepTime::Forever);
         EXPECT_EQ(client.server(), kServer);
       },
       {}},
      {"store there, key missing: nothing made, file untouched",
       [](Profile& p) { make_store(p.store_path(), key_of(1)); },
       kServer,
       std::string(kStoreKeyMissing),
       {},
       {}},
      {"key there, no store: created with that key",
       [](Profile& p) { ASSERT_TRUE(p.secrets.set("store-key", key_of(5), SecretForm::Binary)); },
       kServer,
       "",
       [](Profile& p, core::net::RelayClient& client) {
         // The kept key must still be the one put there and not a newly made one.
         EXPECT_EQ(p.secrets.peek("store-key")->first, key_of(5));
         (void)std::move(client).into_store();  // closed, so it can be opened again
         // Opening the file again with key_of(5) shows that the store was really created with the
         // kept key, which the look at the secrets alone does not prove.
         EXPECT_TRUE(Store::open(p.store_path(), key_of(5), true));
       },
       {}},
      {"photos 30 kept, files absent set to forever",
       [](Profile& p) {
         ASSERT_TRUE(p.secrets.set("store-key", key_of(2), SecretForm::Binary));
         make_store(p.store_path(), key_of(2), [](Store& s) {
           // Only photos is set, so this row shows both paths at once: a stored value is left
           // alone and an absent one is filled in.
           ASSERT_TRUE(core::files::set_keep_time(s, FileKind::Photo, KeepTime::Days30));
         });
       },
       kServer,
       "",
       [](Profile&, core::net::RelayClient& client) {
         EXPECT_EQ(keep_time(client, FileKind::Photo), KeepTime::Days30);
         EXPECT_EQ(keep_time(client, FileKind::Other), KeepTime::Forever);
       },
       {}},
      {"wrong key for the store there",
       [](Profile& p) {
         ASSERT_TRUE(p.secrets.set("store-key", key_of(3), SecretForm::Binary));
         // The file is made with key 4 while the secrets hold key 3. The failure must leave the
         // file's bytes as they were, which the loop below checks.
         make_store(p.store_path(), key_of(4));
       },
       kServer,
       "the local store {store} could not be opened: " + core::store::StoreError::wrong_key().message(),
       {},
       {}},
      {"a server address of another scheme; the new store stays",
       [](Profile&) {},
       "ftp://relay.example",
       "the client for ftp://relay.example could not be made: the server address must start with http:// or "
       "https://, not ftp://relay.example",
       {},
       {}},
      // Repaired rather than failing: every command that could fix it needs the open store.
      {"files keep time stored as the number 30",
       [](Profile& p) {
         ASSERT_TRUE(p.secrets.set("store-key", key_of(2), SecretForm::Binary));
         make_store(p.store_path(), key_of(2), [](Store& s) {
           // Written as a raw setting, past set_keep_time, to get a value in that is not a keep
           // time. The number 30 does not count as Days30.
           ASSERT_TRUE(core::store::put_local_setting(s, "files.keep.files", json::Value(30)));
         });
       },
       kServer,
       "",
       [](Profile&, core::net::RelayClient& client) {
         EXPECT_EQ(keep_time(client, FileKind::Photo), KeepTime::Forever);
         EXPECT_EQ(keep_time(client, FileKind::Other), KeepTime::Forever);
       },
       {"the keep time files.keep.files was not a keep time and is now forever"}},
      {"photos keep time stored as the text 14",
       [](Profile& p) {
         ASSERT_TRUE(p.secrets.set("store-key", key_of(2), SecretForm::Binary));
         make_store(p.store_path(), key_of(2), [](Store& s) {
           ASSERT_TRUE(core::store::put_local_setting(s, "files.keep.photos", json::Value("14")));
           // A valid value beside the broken one: it must still be Days7 afterwards, so the repair
           // of photos does not reach files.
           ASSERT_TRUE(core::files::set_keep_time(s, FileKind::Other, KeepTime::Days7));
         });
       },
       kServer,
       "",
       [](Profile&, core::net::RelayClient& client) {
         EXPECT_EQ(keep_time(client, FileKind::Photo), KeepTime::Forever);
         EXPECT_EQ(keep_time(client, FileKind::Other), KeepTime::Days7);
       },
       {"the keep time files.keep.photos was not a keep time and is now forever"}},
      // A cut restore's notes of its own rows serve only its run again.
      {"a cut restore's notes while the restore is unfinished: kept",
       [](Profile& p) {
         ASSERT_TRUE(p.secrets.set("store-key", key_of(2), SecretForm::Binary));
         make_store(p.store_path(), key_of(2),
                    [](Store& s) { ASSERT_TRUE(core::snapshot::begin_restore(s, "a backup")); });
         // The flag lives in the profile's settings and the notes in the store. Both are needed
         // here: notes with the flag set must survive the opening.
         ASSERT_TRUE(set_restore_unfinished(p.folder, true));
       },
       kServer,
       "",
       [](Profile&, core::net::RelayClient& client) { EXPECT_EQ(restore_notes(client), 1); },
       {}},
      {"a cut restore's notes with no restore unfinished: dropped",
       [](Profile& p) {
         ASSERT_TRUE(p.secrets.set("store-key", key_of(2), SecretForm::Binary));
         // The same notes as in the row above, but the flag is never set, so opening must remove
         // them.
         make_store(p.store_path(), key_of(2),
                    [](Store& s) { ASSERT_TRUE(core::snapshot::begin_restore(s, "a backup")); });
       },
       kServer,
       "",
       [](Profile&, core::net::RelayClient& client) { EXPECT_EQ(restore_notes(client), 0); },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // The "profile" folder does not exist yet unless `prepare` makes it, so rows such as the first
    // start also cover making the folder.
    Profile profile{dir.path() / "profile", {}};
    row.prepare(profile);
    // An ASSERT that failed inside `prepare` returned only from there; without this the row would
    // go on with a half-made profile.
    if (::testing::Test::HasFatalFailure()) return;
    const bool existed = fs::exists(profile.store_path());
    // Taken after `prepare` and before opening, so a difference later can only come from the
    // opening.
    const Bytes before = existed ? file_bytes(profile.store_path()) : Bytes();
    const std::size_t secrets_before = profile.secrets.size();

    // Must be in place before the opening, because a report made while no hook is installed is
    // dropped.
    testing::ReportedErrors reported;
    CredentialStoreKey keys(profile.secrets);
    auto client = open_local_store(profile.folder, row.server, keys);
    // Checked for failing rows too: their empty lists mean that a returned error is not reported a
    // second time.
    EXPECT_EQ(reported.texts(), row.reported);
    if (row.error.empty()) {
      ASSERT_TRUE(client) << client.error();
      row.check(profile, *client);
      continue;
    }
    ASSERT_FALSE(client);
    std::string expected_error = row.error;
    // The path is known only once the temporary folder exists, so the table holds a mark that is
    // filled in here; 7 is the length of "{store}".
    if (auto at = expected_error.find("{store}"); at != std::string::npos) {
      expected_error.replace(at, 7, profile.store_path().string());
    }
    EXPECT_EQ(client.error(), expected_error);
    // A store that was there must come through a failed opening byte for byte, with no secret
    // added or removed.
    if (existed) {
      EXPECT_EQ(file_bytes(profile.store_path()), before);
      EXPECT_EQ(profile.secrets.size(), secrets_before);
    } else {
      // Made at the step that created it; the key is kept, so the next start opens it.
      EXPECT_TRUE(fs::exists(profile.store_path()));
    }
  }
}

TEST(OpenAgentConnections, OnlyAgentStoresByNameAndFile) {
  TempDir dir;
  const fs::path agents = dir.path() / "agents";
  const Bytes key = key_of(9);
  make_store(agents / (std::string(kAgent) + ".db"), key);
  make_store(agents / "0123456789AB.db", key);  // upper case is no agent id
  make_store(dir.path() / "elsewhere.db", key);
  std::ofstream(agents / "notes.txt") << "not a store";
  // A file beside the store whose name only begins like a store's: its extension is ".db-wal", not
  // ".db".
  std::ofstream(agents / (std::string(kAgent) + ".db-wal")) << "";
  // A proper agent name whose store has a different key, so it must show up among the errors
  // instead of being passed over.
  make_store(agents / "00000000000b.db", key_of(10));  // another key
  // A link is passed over even when it leads to a store that would open.
  fs::create_symlink(dir.path() / "elsewhere.db", agents / "00000000000c.db");
  // A folder with a valid agent name, refused for its type alone.
  fs::create_directory(agents / "00000000000d.db");

  auto opened = open_agent_connections(dir.path(), kServer, crypto::SecretBytes(key));
  // Of the seven entries made above, one opens, one fails on its key, and the other five leave
  // neither a client nor an error.
  ASSERT_EQ(opened.clients.size(), 1u);
  EXPECT_EQ(opened.clients.begin()->first, kAgent);
  EXPECT_EQ(opened.clients.begin()->second.server(), kServer);
  ASSERT_EQ(opened.errors.size(), 1u);
  EXPECT_EQ(opened.errors.at("00000000000b"),
            "this agent's key store could not be opened: " + core::store::StoreError::wrong_key().message());

  // A missing "agents" folder is the same as having no agents, not a failure.
  auto none = open_agent_connections(dir.path() / "missing", kServer, crypto::SecretBytes(key));
  EXPECT_TRUE(none.clients.empty() && none.errors.empty());
  // The store of kAgent opens with its key, so the failure comes from the later client step and
  // carries the connection text.
  auto bad_server = open_agent_connections(dir.path(), "ftp://x", crypto::SecretBytes(key));
  EXPECT_TRUE(bad_server.clients.empty());
  EXPECT_EQ(
      bad_server.errors.at(kAgent),
      "this agent's connection could not be made: the server address must start with http:// or https://, "
      "not ftp://x");
}

TEST(ThisDeviceKeys, NeedsIdentityAndAccountKey) {
  TempDir dir;
  auto store = Store::open(dir.path() / "s.db", key_of(1), false);
  ASSERT_TRUE(store);
  // The expected value is a success holding none, so a read error would not pass for a device that
  // is not set up.
  EXPECT_EQ(this_device_keys(*store), (expected<std::optional<std::string>, std::string>(std::nullopt)));
  // An identity alone is not enough: the result stays none until the account key exists, and then
  // it is only the part before the slash.
  ASSERT_TRUE(core::store::set_identity(*store, "0123456789abcdef0123456789abcdef/laptop"));
  EXPECT_EQ(this_device_keys(*store), (expected<std::optional<std::string>, std::string>(std::nullopt)));
  ASSERT_TRUE(core::store::make_account_key(*store));
  EXPECT_EQ(this_device_keys(*store),
            (expected<std::optional<std::string>, std::string>("0123456789abcdef0123456789abcdef")));
}

}  // namespace
}  // namespace nolvane::app
