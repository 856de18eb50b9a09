#include <gtest/gtest.h>

#include "core/store/db.h"
#include "core/store/mls_storage.h"
#include "core/store/store.h"
#include "core/store/test_support.h"
#include "mls/group.h"
#include "mls/group_store.h"
#include "mls/messages.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::open_real;
using testing::TempDir;
using testing::test_key;

// MLS writes share the store's transaction: a rollback takes back blobs and
// rows alike, a commit keeps both; erasing what is missing is no error.
TEST(StoreMlsTest, StorageFollowsTheCallersTransaction) {
  TempDir dir;
  Store store = open_real(dir.path() / "s.db", false);
  Connection& conn = store.connection();
  mls::Storage& storage = store.mls().storage();
  const Bytes key = to_bytes("k");
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(storage.write_secret(mls::StorageKind::kPsk, key, crypto::SecretBytes(to_bytes("v1"))));
    exec(conn, "INSERT INTO rooms (id, name) VALUES ('r', 'r')");
    auto seen = storage.read_secret(mls::StorageKind::kPsk, key);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->has_value());
    EXPECT_EQ(**seen, crypto::SecretBytes(to_bytes("v1")));
  }  // dropped without commit: rolled back
  auto after = storage.read_secret(mls::StorageKind::kPsk, key);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  EXPECT_EQ(count(conn, "SELECT count(*) FROM rooms"), 0);

  ASSERT_TRUE(storage.write_secret(mls::StorageKind::kPsk, key, crypto::SecretBytes(to_bytes("v1"))));
  ASSERT_TRUE(storage.write_secret(mls::StorageKind::kPsk, key, crypto::SecretBytes(to_bytes("v2"))));
  // The same key under another kind is another blob.
  ASSERT_TRUE(storage.write_secret(mls::StorageKind::kGroup, key, crypto::SecretBytes(to_bytes("g"))));
  auto kept = storage.read_secret(mls::StorageKind::kPsk, key);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ(**kept, crypto::SecretBytes(to_bytes("v2")));
  ASSERT_TRUE(storage.erase(mls::StorageKind::kPsk, key));
  ASSERT_TRUE(storage.erase(mls::StorageKind::kPsk, key));
  EXPECT_EQ(count(conn, "SELECT count(*) FROM mls_storage"), 1);

  // A savepoint rolled back inside a committed transaction undoes its blobs only.
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(
        storage.write_secret(mls::StorageKind::kPsk, to_bytes("a"), crypto::SecretBytes(to_bytes("1"))));
    auto trial = Savepoint::begin(conn, "trial");
    ASSERT_TRUE(trial);
    ASSERT_TRUE(
        storage.write_secret(mls::StorageKind::kPsk, to_bytes("b"), crypto::SecretBytes(to_bytes("2"))));
    ASSERT_TRUE(trial->rollback());
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(conn, "SELECT count(*) FROM mls_storage WHERE kind = 6"), 1);
}

// A store file without MLS tables (an old program's) holds no MLS state: a
// read finds nothing rather than failing, and opening it makes the tables.
TEST(StoreMlsTest, MissingTablesHoldNothingUntilMigrated) {
  TempDir dir;
  const auto path = dir.path() / "s.db";
  {
    testing::FakeMls none(std::make_shared<testing::FakeMlsState>());
    auto conn = testing::old_store(path, test_key(), 36, none);
    SqlMlsStorage storage(*conn);
    auto read = storage.read_secret(mls::StorageKind::kGroup, to_bytes("g"));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value());
    EXPECT_TRUE(storage.erase(mls::StorageKind::kGroup, to_bytes("g")));
    auto write =
        storage.write_secret(mls::StorageKind::kGroup, to_bytes("g"), crypto::SecretBytes(to_bytes("v")));
    ASSERT_FALSE(write);
    EXPECT_NE(write.error().text.find("mls_storage"), std::string::npos) << write.error().text;
    ASSERT_TRUE(migrate_mls_storage(*conn));
    ASSERT_TRUE(migrate_mls_storage(*conn));  // a second run applies nothing
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM mls_migrations"), 1);
    exec(*conn, "INSERT INTO mls_migrations (version, applied_at) VALUES (99, 0)");
    auto newer = migrate_mls_storage(*conn);
    ASSERT_FALSE(newer);
    // Tables from a newer app are stored data this app cannot check, not a database failure.
    EXPECT_EQ(newer.error(),
              StoreError::corrupt("the MLS tables are at version 99, newer than this app's 1"));
  }
}

// The port keeps the last signer it loaded: asked for each of two keys in
// turn, it gives the signer of the key asked for, never the one it kept.
TEST(StoreMlsTest, KeptSignerFollowsThePublicKeyAskedFor) {
  TempDir dir;
  Store store = open_real(dir.path() / "s.db", false);
  std::vector<crypto::Ed25519KeyPair> pairs;
  for (int i = 0; i < 2; ++i) {
    pairs.push_back(*crypto::ed25519_generate());
    ASSERT_TRUE(store.mls().store_signature_key(pairs.back()));
  }
  const Bytes message = to_bytes("sealed");
  for (int k : {0, 1, 1, 0}) {
    auto signer = store.mls().load_signer(pairs[k].public_key);
    ASSERT_TRUE(signer);
    ASSERT_TRUE(signer->has_value());
    auto signature = (*signer)->sign(message);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(crypto::ed25519_verify(pairs[k].public_key, message, *signature)) << "key " << k;
  }
  auto unknown = store.mls().load_signer(Bytes(32, 0x01));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

}  // namespace
}  // namespace nolvane::core::store
