// Applying 1,000 posts of another device to a store that already holds
// 100,000 messages, against an anchor in the same folder: 1,000
// transactions that each decrypt one of the same messages, write the
// room's group state once and insert one message with its search row.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bench/scratch.h"
#include "core/net/entries.h"
#include "core/outbox/apply_entries.h"
#include "core/records/message.h"
#include "core/rooms/groups.h"
#include "core/rooms/seal.h"
#include "core/rooms/welcome_join.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/roles.h"
#include "core/store/store.h"
#include "mls/group.h"
#include "mls/group_store.h"
#include "mls/key_packages.h"

namespace {

using namespace nolvane;
using namespace nolvane::core;

constexpr int kStored = 100000;
constexpr int kPosts = 1000;
// kStored has to be a multiple of this: the inner loop in fill always runs a full batch and would
// otherwise write past the total. Here it makes 100 transactions.
constexpr int kBatch = 1000;
constexpr std::string_view kRoom = "r1";

// Moves the value out or throws the store's message. For a result without a value the plain
// overload below is chosen, since a non-template wins over an equally good template.
template <typename T>
T must(expected<T, store::StoreError> value) {
  if (!value) throw std::runtime_error(value.error().message());
  return std::move(*value);
}
void must(const expected<void, store::StoreError>& done) {
  if (!done) throw std::runtime_error(done.error().message());
}

std::int64_t now() { return *read_clock_ms(); }

std::string text_of(int i) { return "message " + std::to_string(i) + " garden river lantern copper meadow"; }

std::filesystem::path temp_dir() { return nolvane::bench::temp_dir("nolvane-apply-bench"); }

store::Store open_identity(const std::filesystem::path& path, const std::string& identity) {
  store::Store s = must(store::Store::open(path, Bytes(32, 0x5a), false));
  must(store::make_account_key(s));
  must(store::set_identity(s, identity));
  return s;
}

// The private half stays in this store's own MLS storage and only the public message is returned.
// A welcome made for the package can therefore be opened by this store alone.
Bytes key_package_of(store::Store& s) {
  auto own = must(rooms::own_signer(s));
  auto bundle = mls::new_key_package(s.mls().storage(), own.signer, own.credential, false, now());
  if (!bundle) throw std::runtime_error(bundle.error().text);
  return mls::key_package_message(bundle->key_package);
}

// Writes the message and its search row under the same id. It opens no transaction, so the
// caller's has to hold both rows together.
void insert_message(store::Connection& conn, const std::string& id, const std::string& room, std::int64_t at,
                    const std::string& text) {
  must(
      conn.execute("INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES (?1, ?2, "
                   "'p/d', 'person', ?3, "
                   "?4)",
                   {id, room, at, text}));
  must(
      conn.execute("INSERT INTO search (body, message_id, room, author, sent_at, file) VALUES (?1, ?2, ?3, "
                   "'p/d', ?4, NULL)",
                   {text, id, room, at}));
}

void fill(store::Store& s) {
  store::Connection& conn = s.connection();
  // A room apart from r1: its rows make the tables and the search index large without belonging to
  // the room the posts go to.
  must(conn.execute("INSERT INTO rooms (id, name) VALUES ('bulk', 'bulk')"));
  for (int start = 0; start < kStored; start += kBatch) {
    auto tx = must(store::Transaction::begin(conn));
    for (int i = start; i < start + kBatch; ++i)
      insert_message(conn, "m" + std::to_string(i), "bulk", i, text_of(i));
    must(tx.commit());
  }
}

// A owns the room; B and C joined it by one key change and each hold
// 100,000 messages; A has sealed the posts both read.
struct Fixture {
  std::filesystem::path dir = temp_dir();
  std::string a_person = std::string(32, 'a');
  std::optional<store::Store> a, b, c;
  std::vector<net::RoomEntry> entries;

  Fixture() {
    a.emplace(open_identity(dir / "a.db", a_person + "/desk"));
    b.emplace(open_identity(dir / "b.db", std::string(32, 'b') + "/desk"));
    c.emplace(open_identity(dir / "c.db", std::string(32, 'c') + "/desk"));
    store::RoomRoles roles;
    roles.owner = a_person;
    {
      auto tx = must(store::Transaction::begin(a->connection()));
      must(rooms::create_room_group(*a, kRoom));
      must(a->connection().execute("INSERT INTO rooms (id, name) VALUES (?1, ?1)", {kRoom}));
      must(a->connection().execute("INSERT INTO room_sync (room, next_seq) VALUES (?1, 0)", {kRoom}));
      must(store::put_room_roles(*a, kRoom, roles, 0, std::nullopt));
      must(tx.commit());
    }
    // Declared outside the block because both readers need its welcome and its commit after the
    // transaction has ended.
    rooms::SealedChange added;
    {
      auto tx = must(store::Transaction::begin(a->connection()));
      // Adds both readers in a single change, so one welcome serves them both and they start from
      // the same group state.
      added = must(rooms::seal_room_change(*a, kRoom, {key_package_of(*b), key_package_of(*c)}, {}));
      // Brings A into the epoch the readers join in. Posts sealed before this step would belong to
      // the earlier one, which a member who joined by welcome cannot read.
      must(rooms::apply_own_key_change(*a, kRoom));
      must(tx.commit());
    }
    const Bytes account = *must(store::account_public_key(*a));
    // Each benchmark gets a reader of its own, b for applying and c for the anchor. MLS drops a
    // message key once it has been used, so a shared store would meet posts already opened.
    for (store::Store* reader : {&*b, &*c}) {
      must(rooms::join_room_from_welcome(*reader, kRoom, kRoom, *added.welcome, 1, added.commit,
                                         [](std::string_view, BytesView, bool) { return true; }));
      must(store::put_room_roles(*reader, kRoom, roles, 0, std::nullopt));
      must(store::remember_person(*reader, a_person, account, std::nullopt));
      fill(*reader);
    }
    for (int i = 0; i < kPosts; ++i) {
      const records::MessageContent post{
          records::MessageContent::Post{"p" + std::to_string(i), text_of(i), {}, {}, {}, {}}};
      // Sealing moves A's sending state forward, and the commit saves that before the next post is
      // sealed.
      auto tx = must(store::Transaction::begin(a->connection()));
      net::RoomEntry entry;
      entry.seq = static_cast<std::uint64_t>(i) + 1;
      // Read once and handed to the sealing as well, so the entry and the sealed message carry the
      // same time.
      entry.at = now();
      entry.from = a_person + "/desk";
      entry.bytes = must(rooms::seal_message_checked(*a, kRoom, post, entry.at));
      must(tx.commit());
      entries.push_back(std::move(entry));
    }
  }
  ~Fixture() {
    // All three stores are closed before the folder with their files is removed.
    a.reset();
    b.reset();
    c.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The first caller pays for the whole setup, which both benchmarks trigger ahead of their loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ApplyRoomEntries(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto changes = outbox::apply_room_entries(*f.b, kRoom, f.entries,
                                              [](std::string_view, BytesView, bool) { return true; });
    // One change is expected for each entry. Fewer would mean that posts were passed over, and the
    // rate would count work that was not done.
    if (!changes || changes->size() != f.entries.size()) {
      state.SkipWithError(changes ? "not every entry was applied" : changes.error().message().c_str());
      return;
    }
  }
  state.counters["entries/s"] = benchmark::Counter(kPosts, benchmark::Counter::kIsRate);
}
// A single iteration, as a second would hand the store entries it has already applied. The rate
// counter relies on this too: kPosts is the work of one pass, so 0.5 s would show as 2,000
// entries/s.
BENCHMARK(BM_ApplyRoomEntries)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Anchor(benchmark::State& state) {
  Fixture& f = fixture();
  store::Store& s = *f.c;
  store::Connection& conn = s.connection();
  for (auto _ : state) {
    // Loaded once and then carried in memory; inside the loop the group state is written for each
    // message but not read back.
    mls::GroupState group = must(rooms::open_room_group_of(s, kRoom));
    for (const net::RoomEntry& entry : f.entries) {
      auto tx = must(store::Transaction::begin(conn));
      mls::StoredPsks psks(s.mls().storage());
      auto processed = mls::process_message(group, entry.bytes, psks.lookup());
      if (!processed) {
        state.SkipWithError(processed.error().text.c_str());
        return;
      }
      // The next message is opened from this advanced state, and the save below stores the same
      // one.
      group = std::move(processed->state);
      must(rooms::save_room_group(s, group, "anchor"));
      // Stores a fixed word in place of the decrypted text, so decoding the post is not part of
      // the anchor. The sequence number keeps the ids distinct: "r1:1" to "r1:1000".
      insert_message(conn, "r1:" + std::to_string(entry.seq), std::string(kRoom), entry.at, "decrypted");
      must(tx.commit());
    }
  }
  state.counters["entries/s"] = benchmark::Counter(kPosts, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Anchor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
