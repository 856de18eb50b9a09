// A room between real stores for the entry application tests: A owns it and
// has added B at place 0, which A has read back; pages of entries are made
// from the room log or crafted place by place.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/entries.h"
#include "core/outbox/apply_entries.h"
#include "core/rooms/groups.h"
#include "core/rooms/room_log_test_support.h"
#include "core/rooms/seal.h"
#include "core/store/db.h"
#include "core/store/test_support.h"
#include "proto/identity.h"

namespace nolvane::core::outbox::testing {

using rooms::testing::Peer;

inline bool seen_all(std::string_view, BytesView, bool) { return true; }

class EntryPageTest : public rooms::testing::RoomLogTest {
 protected:
  static constexpr std::int64_t kFirstAt = 1'700'000'000'000;

  // Reading goes through apply_room_entries here, not the log's reader.
  std::optional<Step> read_next(Peer&) override { return std::nullopt; }

  void SetUp() override {
    RoomLogTest::SetUp();
    add_member(*a_, *b_, rooms::testing::key_package_of(b_->s()));  // place 0
    outbox_row(*a_, "k0", "change", log_[0].bytes, 0);
    auto changes = apply(*a_, page(0, 1));
    ASSERT_TRUE(changes) << changes.error().message();
  }

  // An entry at `seq`, timed kFirstAt + seq by the relay.
  static net::RoomEntry entry(std::uint64_t seq, std::string from, Bytes bytes) {
    net::RoomEntry e;
    e.seq = seq;
    e.at = kFirstAt + static_cast<std::int64_t>(seq);
    e.from_agent = proto::is_agent_identity(from);
    e.from = std::move(from);
    e.bytes = std::move(bytes);
    return e;
  }

  // The log's places [from, to) as the relay serves them.
  std::vector<net::RoomEntry> page(std::size_t from, std::size_t to) const {
    std::vector<net::RoomEntry> out;
    for (std::size_t i = from; i < to; ++i) {
      net::RoomEntry e = entry(i, log_[i].sender, log_[i].bytes);
      e.change = log_[i].room_change;
      if (log_[i].repair_at) e.repair = static_cast<std::uint64_t>(*log_[i].repair_at);
      out.push_back(std::move(e));
    }
    return out;
  }

  static expected<std::vector<RoomChange>, store::StoreError> apply(
      Peer& peer, const std::vector<net::RoomEntry>& entries) {
    return apply_room_entries(peer.s(), kRoom, entries, seen_all);
  }

  static void exec(Peer& peer, std::string_view sql, store::Params params = {}) {
    store::testing::exec(peer.s().connection(), sql, params);
  }

  // An outbox row as the queueing and the relay's answer leave it.
  static void outbox_row(Peer& peer, std::string_view local_id, std::string_view kind, const Bytes& bytes,
                         std::optional<std::int64_t> accepted, const std::optional<Bytes>& welcome = {},
                         const std::optional<std::string>& added = {},
                         const std::optional<Bytes>& content = {}) {
    exec(
        peer,
        "INSERT INTO outbox (local_id, room, kind, bytes, welcome, created_at, accepted_seq, added, content) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7, ?8)",
        {local_id, kRoom, kind, bytes, welcome, accepted, added, content});
  }

  static Bytes content_bytes(const records::MessageContent& content) {
    auto text = content.to_json();
    if (!text) throw std::runtime_error(text.error().message());
    return Bytes(text->begin(), text->end());
  }

  // The id of a new post the change reports, else "".
  static std::string new_post_id(const RoomChange& change) {
    const auto* received = std::get_if<rooms::Received>(&change);
    if (!received) return "";
    const auto* message = std::get_if<rooms::Received::Message>(&received->value);
    return message ? message->message.id : "";
  }

  // A repair entry's bytes: the GroupInfo of a new group whose one member is
  // `identity`.
  Bytes repair_group_info(const std::string& identity) {
    auto other = rooms::testing::open_store(dir_, fmt::format("repair{}", ++repairs_), identity);
    auto tx = store::Transaction::begin(other.connection());
    if (!tx) throw std::runtime_error(tx.error().message());
    auto info = rooms::create_room_group(other, "elsewhere");
    if (!info) throw std::runtime_error(info.error().message());
    if (auto done = tx->commit(); !done) throw std::runtime_error(done.error().message());
    return *info;
  }

  static void merge_own_change(Peer& peer) {
    auto tx = store::Transaction::begin(peer.s().connection());
    ASSERT_TRUE(tx);
    auto merged = rooms::apply_own_key_change(peer.s(), kRoom);
    ASSERT_TRUE(merged) << merged.error().message();
    ASSERT_TRUE(tx->commit());
  }

  static void expect_rejoin_refusal(Peer& peer) {
    auto refused = apply(peer, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "store: this device must be added to room r1 again before it reads on (it was away too long)");
  }

  int repairs_ = 0;
};

}  // namespace nolvane::core::outbox::testing
