// Queueing posts and settling them with the relay's answer: 1,000 posts
// through enqueue_message and record_post_answer, beside an anchor of the
// same 1,000 seals alone (one transaction each, the ratchet step saved).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/scratch.h"
#include "core/outbox/outbox.h"
#include "core/rooms/groups.h"
#include "core/rooms/seal.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/roles.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;
using namespace nolvane::core;

// Times a thousand posts per iteration in two ways: queued and then settled with an accepted
// answer, or only sealed, each in its own transaction. Each benchmark function builds its own
// fixture before its loop, so the two do not share a store. Post numbers keep climbing across
// iterations, which keeps ids distinct while the same store is used on.
constexpr int kPosts = 1000;
constexpr std::string_view kRoom = "r1";

// Turns a failed step into an exception naming it, so that failed work is not timed as if it had
// succeeded.
void check(const auto& done, std::string_view step) {
  if (!done) throw std::runtime_error(std::string(step) + ": " + done.error().message());
}

std::filesystem::path temp_dir() { return nolvane::bench::temp_dir("nolvane-outbox-bench"); }

// A store with an identity and one room it owns alone.
struct Fixture {
  std::filesystem::path dir = temp_dir();
  std::optional<store::Store> store;

  Fixture() {
    auto s = store::Store::open(dir / "a.db", Bytes(32, 0x5a), false);
    check(s, "open");
    store.emplace(std::move(*s));
    check(store::make_account_key(*store), "account key");
    check(store::set_identity(*store, std::string(32, 'a') + "/desk"), "identity");
    store::Connection& conn = store->connection();
    auto tx = store::Transaction::begin(conn);
    check(tx, "begin");
    check(rooms::create_room_group(*store, kRoom), "group");
    // The single bound value serves both columns, so the room's name is its id, "r1".
    check(conn.execute("INSERT INTO rooms (id, name) VALUES (?1, ?1)", {kRoom}), "room");
    check(conn.execute("INSERT INTO room_sync (room, next_seq) VALUES (?1, 0)", {kRoom}), "position");
    store::RoomRoles roles;
    // The same 32 characters as the identity's part before "/desk", which makes this store's own
    // person the owner.
    roles.owner = std::string(32, 'a');
    check(store::put_room_roles(*store, kRoom, roles, 0, std::nullopt), "roles");
    check(tx->commit(), "commit");
  }
  ~Fixture() {
    // Destroys the store before its directory is removed. The error_code overload then reports a
    // failed removal without throwing, since an exception leaving a destructor would end the
    // process.
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

records::MessageContent post(int i) {
  return records::MessageContent{records::MessageContent::Post{
      "p" + std::to_string(i), "message number " + std::to_string(i), {}, {}, {}, {}}};
}

void BM_EnqueueAndSettlePosts(benchmark::State& state) {
  Fixture f;
  int next = 0;
  // Like next, not reset between iterations: the second one starts with post p1000 at place 1001.
  std::int64_t place = 1;
  for (auto _ : state) {
    for (int i = 0; i < kPosts; ++i, ++next) {
      const records::MessageContent content = post(next);
      check(outbox::enqueue_message(*f.store, kRoom, content, 1'765'000'000'000 + next), "enqueue");
      // Each post is answered before the next is queued, so this does not measure a long backlog.
      check(outbox::record_post_answer(*f.store, kRoom, content.id(), outbox::outcome::Accepted{place++}),
            "answer");
    }
  }
  state.SetItemsProcessed(state.iterations() * kPosts);
}
BENCHMARK(BM_EnqueueAndSettlePosts)->Unit(benchmark::kMillisecond);

// Anchor: the same seals with their saved ratchet steps, one transaction each.
void BM_SealOnly(benchmark::State& state) {
  Fixture f;
  int next = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPosts; ++i, ++next) {
      // Building the JSON lies inside the timed loop, so the anchor includes it as well as the
      // seal and the commit.
      auto text = post(next).to_json();
      auto tx = store::Transaction::begin(f.store->connection());
      check(tx, "begin");
      check(rooms::seal_room_message(*f.store, kRoom, to_bytes(*text)), "seal");
      check(tx->commit(), "commit");
    }
  }
  state.SetItemsProcessed(state.iterations() * kPosts);
}
BENCHMARK(BM_SealOnly)->Unit(benchmark::kMillisecond);

}  // namespace
