// A room between several stores in one process, with a small room log in
// place of the relay: entries are numbered and every store reads them in
// order, one transaction per entry, opening the others' entries inside a
// savepoint. Each test says how one store reads one entry.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/rooms/groups.h"
#include "core/rooms/open.h"
#include "core/rooms/seal.h"
#include "core/rooms/test_rooms.h"
#include "core/rooms/welcome_join.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/roles.h"
#include "proto/identity.h"

namespace nolvane::core::rooms::testing {

// One device (or agent) with its store.
struct Peer {
  std::string identity;
  std::optional<store::Store> store;
  bool reading = false;
  // Where it reads on, for a test that keeps that here rather than in the store.
  std::int64_t next = 0;

  std::string person() const { return std::string(proto::person_of(identity)); }
  store::Store& s() { return *store; }
};

struct Entry {
  std::string sender;
  Bytes bytes;
  bool key_change = false;
  bool room_change = false;
  // What the sender's outbox keeps: the content of a message, for reading it back.
  std::optional<records::MessageContent> content;
  // The relay would not take this change; its sender drops it instead of merging.
  bool not_taken = false;
  // The repair mark: the place a repair entry continues from.
  std::optional<std::int64_t> repair_at;
  // What some readers get in place of `bytes` (a copy damaged on the way).
  std::map<std::string, Bytes> copies;
};

// What one store made of one entry.
struct Outcome {
  bool own = false;
  std::optional<Received> received;
  std::string refusal;
  std::int64_t place = 0;
  bool stuck = false;     // a key change it cannot follow, and no repair of it yet
  bool waiting = false;   // a repair entry this store now waits to join
  bool left_out = false;  // a repair without this store; it must be added again

  bool operator==(const Outcome&) const = default;
};

inline void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << (outcome.own ? "own" : outcome.received ? "received" : "refused: " + outcome.refusal);
}

void must(const auto& done, std::string_view what) {
  if (!done) FAIL() << what << ": " << done.error().message();
}

inline records::MessageContent post_content(std::string id, std::string text) {
  return records::MessageContent{
      records::MessageContent::Post{std::move(id), std::move(text), {}, {}, {}, {}}};
}

// A, B and C with a room that A owns and only A reads so far.
class RoomLogTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kRoom = "r1";

  // What reading one entry did, and whether reading stops after it.
  struct Step {
    Outcome outcome;
    bool stop = false;
  };

  // Reads the next entry for `peer` inside the transaction `read` began;
  // nullopt when there is nothing it may read.
  virtual std::optional<Step> read_next(Peer& peer) = 0;

  void SetUp() override {
    a_ = add_peer("a", person_id('a') + "/desk");
    a_->reading = true;
    b_ = add_peer("b", person_id('b') + "/laptop");
    c_ = add_peer("c", person_id('c') + "/phone");
    roles_.owner = a_->person();
    make_room(a_->s(), kRoom, roles_);
  }

  // A store that reads the room once it has joined; `same_person_as` lends
  // its account key.
  Peer* add_peer(std::string_view name, std::string identity, Peer* same_person_as = nullptr) {
    auto peer = std::make_unique<Peer>();
    peer->identity = std::move(identity);
    std::optional<Bytes> account;
    if (same_person_as) account = account_key_pair(same_person_as->s())->reveal();
    peer->store.emplace(open_store(dir_, name, peer->identity, account));
    peers_.push_back(std::move(peer));
    return peers_.back().get();
  }

  // Seals a key change of `by` in its own transaction and places it.
  SealedChange change(Peer& by, const std::vector<Bytes>& packages, const std::vector<std::string>& remove,
                      bool not_taken = false) {
    auto tx = store::Transaction::begin(by.s().connection());
    EXPECT_TRUE(tx);
    auto sealed = seal_room_change(by.s(), kRoom, packages, remove);
    if (!sealed) {
      ADD_FAILURE() << sealed.error().message();
      return {};
    }
    EXPECT_TRUE(tx->commit());
    log_.push_back(
        Entry{.sender = by.identity, .bytes = sealed->commit, .key_change = true, .not_taken = not_taken});
    return *sealed;
  }

  // `by` adds `joiner`'s device, which joins from the Welcome. In place of
  // the role chain and the directory it is given the room's roles and the
  // owner's account key.
  void add_member(Peer& by, Peer& joiner, const Bytes& package) {
    const SealedChange sealed = change(by, {package}, {});
    ASSERT_TRUE(sealed.welcome);
    auto joined = rooms::join_room_from_welcome(joiner.s(), kRoom, kRoom, *sealed.welcome,
                                                static_cast<std::int64_t>(log_.size()), sealed.commit,
                                                [](std::string_view, BytesView, bool) { return true; });
    ASSERT_TRUE(joined) << joined.error().message();
    joiner.next = static_cast<std::int64_t>(log_.size());
    joiner.reading = true;
    must(put_room_roles(joiner.s(), kRoom, roles_, 0, std::nullopt), "roles");
    auto account = account_public_key(a_->s());
    must(remember_person(joiner.s(), a_->person(), **account, std::nullopt), "pin the owner's account key");
  }

  // Seals a message as the queueing step does (checked, in a transaction);
  // places it when the check passes, else gives the refusal.
  std::optional<std::string> post(Peer& by, const records::MessageContent& content,
                                  bool room_change = false) {
    auto tx = store::Transaction::begin(by.s().connection());
    EXPECT_TRUE(tx);
    auto sealed = seal_message_checked(by.s(), kRoom, content, now_ms());
    if (!sealed) return sealed.error().message();
    EXPECT_TRUE(tx->commit());
    log_.push_back(
        Entry{.sender = by.identity, .bytes = *sealed, .room_change = room_change, .content = content});
    return std::nullopt;
  }

  // Opens `bytes` as `entry` at `place` inside a savepoint, which a refusal
  // rolls back so that it leaves no row and no ratchet step. Notes the
  // result in `outcome`; false on a failure other than a refusal.
  bool open_entry(Peer& peer, std::int64_t place, const Entry& entry, const Bytes& bytes, Outcome& outcome) {
    auto step = store::Savepoint::begin(peer.s().connection(), "entry");
    if (!step) {
      ADD_FAILURE() << "savepoint: " << step.error().message();
      return false;
    }
    const std::string received_id = fmt::format("{}:{}", kRoom, place);
    EntryToOpen open{
        kRoom,    received_id,      std::nullopt, entry.sender, bytes, proto::is_agent_identity(entry.sender),
        now_ms(), entry.room_change};
    auto received = open_room_message(peer.s(), open, [](const Newcomer&) { return true; });
    bool opened = true;
    if (received) {
      outcome.received = std::move(*received);
    } else if (received.error().kind() == StoreError::Kind::Refused) {
      outcome.refusal = received.error().detail();
      must(step->rollback(), "rollback to the savepoint");
      return opened;
    } else {
      ADD_FAILURE() << peer.identity << " at " << place << ": " << received.error().message();
      opened = false;
    }
    must(step->commit(), "release");
    return opened;
  }

  // The entry application of one store over the entries it may read, a
  // transaction per entry.
  std::vector<Outcome> read(Peer& peer) {
    std::vector<Outcome> out;
    for (;;) {
      auto tx = store::Transaction::begin(peer.s().connection());
      if (!tx) {
        ADD_FAILURE() << tx.error().message();
        return out;
      }
      std::optional<Step> step = read_next(peer);
      if (!step) return out;
      must(tx->commit(), "commit");
      out.push_back(std::move(step->outcome));
      if (step->stop) return out;
    }
  }

  std::map<Peer*, std::vector<Outcome>> read_all() {
    std::map<Peer*, std::vector<Outcome>> out;
    for (auto& peer : peers_) {
      if (peer->reading) out[peer.get()] = read(*peer);
    }
    return out;
  }

  // Reads the one new entry on every reading store but its sender's and
  // gives each one's outcome; `joiner` came in by that entry's Welcome.
  std::map<Peer*, Outcome> read_one(const Peer& sender, const Peer* joiner = nullptr) {
    std::map<Peer*, Outcome> out;
    for (auto& [peer, outcomes] : read_all()) {
      if (peer == &sender || peer == joiner) continue;
      EXPECT_EQ(outcomes.size(), 1u) << peer->identity;
      if (!outcomes.empty()) out[peer] = outcomes.back();
    }
    return out;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<Entry> log_;
  store::RoomRoles roles_;
  Peer* a_ = nullptr;
  Peer* b_ = nullptr;
  Peer* c_ = nullptr;
};

}  // namespace nolvane::core::rooms::testing
