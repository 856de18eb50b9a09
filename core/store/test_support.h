// Helpers for the store's tests: temporary folders, keys, an MLS port double
// and old-version store files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/encoding.h"
#include "core/store/db.h"
#include "core/store/mls_port.h"
#include "core/store/schema.h"
#include "core/store/store.h"

namespace nolvane::core::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nolvane-store-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Bytes test_key(std::uint8_t first = 1) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

inline Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A store at `p` with the real MLS layer and the test key, on `clock`; a
// store that does not open throws, failing the test that asked for it.
inline Store open_real(const std::filesystem::path& p, bool must_exist = false,
                       const Clock& clock = default_clock()) {
  auto s = Store::open(p, test_key(), must_exist, clock);
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

// Byte strings in the order std::less<Bytes> gives, compared as views:
// GCC 12 warns falsely of an over-long memcmp in std::vector's own <=>.
struct BytesLess {
  bool operator()(BytesView a, BytesView b) const { return std::ranges::lexicographical_compare(a, b); }
};

// What the MLS double holds, shared with the test that made it.
struct FakeMlsState {
  std::map<Bytes, MlsGroupView, BytesLess> groups;
  std::map<Bytes, crypto::Ed25519KeyPair, BytesLess> signature_keys;
  int migrate_failures_left = 0;
  int migrate_calls = 0;
  std::string next_migrate_error = "A";
  mls::MemoryStorage storage;
};

class FakeMls final : public MlsPort {
 public:
  explicit FakeMls(std::shared_ptr<FakeMlsState> state) : state_(std::move(state)) {}
  expected<void, StoreError> migrate_storage() override {
    ++state_->migrate_calls;
    if (state_->migrate_failures_left > 0) {
      --state_->migrate_failures_left;
      std::string err = state_->next_migrate_error;
      state_->next_migrate_error = "B";
      return unexpected(StoreError::db(err));
    }
    return {};
  }
  expected<void, mls::MlsError> store_signature_key(const crypto::Ed25519KeyPair& pair) override {
    state_->signature_keys[pair.public_key] = pair.copy();
    return {};
  }
  expected<std::optional<crypto::Ed25519KeyPair>, mls::MlsError> load_signature_key(BytesView pk) override {
    auto it = state_->signature_keys.find(Bytes(pk.begin(), pk.end()));
    if (it == state_->signature_keys.end()) return std::optional<crypto::Ed25519KeyPair>{};
    return std::optional<crypto::Ed25519KeyPair>(it->second.copy());
  }
  expected<std::optional<MlsGroupView>, mls::MlsError> load_group(BytesView id) override {
    auto it = state_->groups.find(Bytes(id.begin(), id.end()));
    if (it == state_->groups.end()) return std::optional<MlsGroupView>{};
    return std::optional<MlsGroupView>(it->second);
  }
  expected<void, mls::MlsError> delete_group(BytesView id) override {
    state_->groups.erase(Bytes(id.begin(), id.end()));
    return {};
  }
  expected<Bytes, mls::MlsError> create_group(BytesView id, std::string_view, const crypto::Ed25519KeyPair&,
                                              std::int64_t) override {
    state_->groups[Bytes(id.begin(), id.end())] = MlsGroupView{};
    return to_bytes("group info");
  }
  mls::Storage& storage() override { return state_->storage; }

 private:
  std::shared_ptr<FakeMlsState> state_;
};

inline MlsPortFactory fake_factory(std::shared_ptr<FakeMlsState> state) {
  return [state](Connection&) { return std::make_unique<FakeMls>(state); };
}

// A time for stores under test: after 1970 and fixed, so that rules near a
// cut-off are tried by moving a ManualClock rather than by waiting.
inline constexpr std::int64_t kTestNowMs = 1'700'000'000'000;

// People several store tests name.
inline constexpr const char* kMe = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kMyDevice = "0123456789abcdef0123456789abcdef/laptop";
inline constexpr const char* kBob = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kAdmin = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// A fresh store in a temporary folder with the real MLS layer, on a
// ManualClock at kTestNowMs. Tests that need more call StoreTest::SetUp()
// first in their own.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open_store(make_mls_port); }
  void open_store(const MlsPortFactory& mls) {
    auto s = Store::open_with(dir_.path() / "s.db", test_key(), false, mls, clock_);
    ASSERT_TRUE(s) << s.error().message();
    store_.emplace(std::move(*s));
  }
  Connection& conn() { return store_->connection(); }

  TempDir dir_;
  ManualClock clock_{kTestNowMs};
  std::optional<Store> store_;
};

// The same with the MLS double, whose state the test reaches through mls_.
class FakeStoreTest : public StoreTest {
 protected:
  void SetUp() override { open_store(fake_factory(mls_)); }

  std::shared_ptr<FakeMlsState> mls_ = std::make_shared<FakeMlsState>();
};

// A raw keyed connection to a store file, below the Store type.
inline std::unique_ptr<Connection> raw_connection(const std::filesystem::path& p, BytesView key,
                                                  bool create) {
  auto conn = Connection::open(p.native(), create);
  if (!conn) throw std::runtime_error(conn.error().message());
  auto keyed = (*conn)->execute_batch("PRAGMA key = \"x'" + hex_encode(key) + "'\";");
  if (!keyed) throw std::runtime_error(keyed.error().message());
  return std::move(*conn);
}

// A store file made by the steps up to `version` only, as an older program
// left it.
inline std::unique_ptr<Connection> old_store(const std::filesystem::path& p, BytesView key,
                                             std::int64_t version, MlsPort& mls,
                                             const Clock& clock = default_clock()) {
  auto conn = raw_connection(p, key, true);
  auto done = run_schema_steps(*conn, mls, clock, 0, version);
  if (!done) throw std::runtime_error(done.error().message());
  return conn;
}

inline void exec(Connection& conn, std::string_view sql, Params params = {}) {
  auto done = conn.execute(sql, params);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
}

inline std::int64_t count(Connection& conn, std::string_view sql, Params params = {}) {
  auto n = conn.query_one<std::int64_t>(sql, params, [](const Row& r) { return r.integer(0); });
  if (!n) throw std::runtime_error(n.error().message());
  return *n;
}

}  // namespace nolvane::core::store::testing
