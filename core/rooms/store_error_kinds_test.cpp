// The kind of a store error says what happened, through real operations on a
// real store: callers branch on it, so a damaged row must not look like a
// database failure, nor a damaged group state like either.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/rooms/groups.h"
#include "core/store/identity.h"
#include "core/store/profiles.h"
#include "core/store/rooms.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::exec;
using testing::TempDir;
using testing::test_key;

constexpr const char* kMe = "alice";
constexpr const char* kYou = "bob";

// A store with an identity, an account key and a private chat "pc", so that
// every kind of stored data is there to damage.
Store full_store(const std::filesystem::path& path) {
  Store s = testing::open_real(path);
  if (auto pk = set_identity(s, std::string(kMe) + "/laptop"); !pk)
    throw std::runtime_error(pk.error().message());
  if (auto key = make_account_key(s); !key) throw std::runtime_error(key.error().message());
  if (auto chat = rooms::create_private_chat(s, "pc", kMe, kYou); !chat)
    throw std::runtime_error(chat.error().message());
  return s;
}

TEST(StoreErrorKinds, SayWhatHappened) {
  struct Row {
    const char* name;
    const char* damage;  // SQL run on the store before the operation
    std::function<expected<void, StoreError>(Store&)> operation;
    StoreError::Kind kind;
    std::string message_start;
    std::optional<mls::MlsErrorKind> mls_kind;
  };
  auto vouch = [](Store& s) -> expected<void, StoreError> {
    NV_TRY_VOID(vouch_for_device(s, Bytes(32, 7)));
    return {};
  };
  auto members = [](Store& s) -> expected<void, StoreError> {
    NV_TRY_VOID(room_members(s, "pc"));
    return {};
  };
  auto ready = [](Store& s) -> expected<void, StoreError> {
    NV_TRY_VOID(ready_agents(s, "pc"));
    return {};
  };
  const Row rows[] = {
      // SQLite itself fails the statement.
      {"a table gone", "DROP TABLE agents_ready", ready, StoreError::Kind::Db,
       "store: no such table: agents_ready", std::nullopt},
      // The stored key pair is not the JSON it was written as.
      {"account key not a key pair", "UPDATE account_key SET key_pair = x'7b7d'", vouch,
       StoreError::Kind::Corrupt, "store: the stored account key is damaged: ", std::nullopt},
      // A blob column that holds text fails the row reader's check.
      {"account key stored as text", "UPDATE account_key SET key_pair = 'not a blob'", vouch,
       StoreError::Kind::Corrupt, "store: column 0 (key_pair) holds text, not a blob", std::nullopt},
      // Stored JSON that does not read back.
      {"ready agents not JSON", "INSERT INTO agents_ready (room, agents, at) VALUES ('pc', 'nope', 1)", ready,
       StoreError::Kind::Corrupt, "store: the stored ready agents could not be read: ", std::nullopt},
      // The group state's bytes are cut short: the MLS layer cannot decode them.
      {"group state truncated",
       "UPDATE mls_storage SET value = substr(value, 1, length(value) - 1) WHERE kind = 1", members,
       StoreError::Kind::Mls, "store: load room: ", mls::MlsErrorKind::kMalformed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Store store = full_store(dir.path() / "s.db");
    ASSERT_TRUE(row.operation(store)) << "works before the damage";
    exec(store.connection(), row.damage);
    auto got = row.operation(store);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), row.kind) << got.error().message();
    EXPECT_TRUE(got.error().message().starts_with(row.message_start)) << got.error().message();
    EXPECT_EQ(got.error().sqlite_code() != 0, row.kind == StoreError::Kind::Db);
    if (row.mls_kind) {
      EXPECT_EQ(got.error().mls_kind(), *row.mls_kind);
    }
  }
}

}  // namespace
}  // namespace nolvane::core::store
