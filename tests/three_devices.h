// Two people with three devices against a real nolvane-relay: person A with
// devices A1 and A2, person B with B1, each a store behind its own relay
// client. Devices move only through sync passes; posts go through
// deliver_post, other messages through the outbox that the next pass
// flushes, and membership through the relay operations a command calls.
//
// Test code: every step throws std::runtime_error naming the step when the
// relay, a pass or a store fails. One thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "core/net/channels.h"
#include "core/net/client.h"
#include "core/net/fixtures/live_relay.h"
#include "core/net/notices.h"
#include "core/ops/directory.h"
#include "core/ops/sync_report.h"
#include "core/records/message.h"
#include "core/rooms/groups.h"
#include "core/store/helpers.h"
#include "core/store/test_support.h"
#include "core/store/types.h"
#include "tests/relay_driver.h"

namespace nolvane::e2e {

class ThreeDevices {
 public:
  // Starts a relay with `relay_flags` and signs A and B up; A1, A2 and B1
  // are published and connected, each with its own folder under the test's.
  explicit ThreeDevices(std::vector<std::string> relay_flags = {});
  ~ThreeDevices();
  ThreeDevices(const ThreeDevices&) = delete;
  ThreeDevices& operator=(const ThreeDevices&) = delete;

  const std::string& server() const { return server_; }
  core::net::live::RelayProcess& relay() { return *relay_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // ---- passes ----
  // One sync pass of `m`; a failed pass throws with its error.
  core::net::SyncReport pass(Member& m);
  // One pass of each device in turn.
  void passes(const std::vector<Member*>& devices);
  // Rounds of passes of `devices` until `done` holds; throws naming `what`
  // after `rounds` rounds. Notices travel while the others pass.
  void pass_until(const std::vector<Member*>& devices, const std::function<bool()>& done,
                  std::string_view what, int rounds = 10);
  // Drops the connection and connects again, as after a network break.
  void reconnect(Member& m);
  // The member's client from now on speaks to the relay at `address` (a
  // proxy), made with `options`.
  void speak_through(Member& m, const std::string& address, core::net::ClientOptions options = {});

  // ---- rooms and members ----
  // Makes the room on the owner's store (Store::create_room) and opens it on
  // the relay with the signed opening record, as the room command does.
  void open_room(Member& owner, std::string_view room, std::string_view name);
  // The person's devices as the directory gives them, checked with `by`'s store.
  std::vector<core::net::DirectoryDevice> devices_of(Member& by, std::string_view person);
  // `by` adds the listed devices from the directory (add_devices).
  void add(Member& by, std::string_view room, const std::vector<const Member*>& devices);
  // True once the member's store holds the room and has read it past place 0.
  bool joined(Member& m, std::string_view room);

  // ---- messages ----
  // A post through deliver_post; gives its id. Each post is at least a
  // millisecond after the one before, so that the relay's times, which order
  // the room on every store, follow the order of the calls.
  std::string post(Member& m, std::string_view room, std::string_view text,
                   std::optional<std::string> reply_to = std::nullopt,
                   std::vector<core::records::FileIn> files = {});
  // Queues an edit, deletion, reaction or read mark; the next pass sends it.
  std::string queue(Member& m, std::string_view room, core::records::MessageContent content);

  // One line per message of the room in the store's order (id, author, text,
  // reply, first text, deleted, reactions), then one per read mark.
  std::vector<std::string> room_view(Member& m, std::string_view room);
  // Empty when every listed store holds the same messages in the same order,
  // each once (no id twice, no text twice among the live ones), and `count`
  // of them; else what differs.
  std::string differences(std::string_view room, const std::vector<Member*>& devices, std::size_t count);

  // B starts over: a new account key (POST /account/reset), and B's device
  // back under `device` with a fresh store holding that key, published and
  // connected; the caller puts it in B1's place.
  Member start_over_b(std::string_view device);

  // A third person, C, signed up with the device C1, published and
  // connected; the caller keeps it no longer than this fixture.
  Member third_person();

 private:
  core::store::testing::TempDir dir_;  // outlives the stores in it

 public:
  Member a1_, a2_, b1_;

 private:
  std::unique_ptr<core::net::live::RelayProcess> relay_;  // stopped before the members it served go
  std::string server_;
};

// ---- Shared by the live tests ----
// Defined once here: the test files are compiled a few to a unit, where a
// copy in each file's anonymous namespace would clash.

// The room most live tests use, and the others some of them name.
inline constexpr std::string_view kRoom = "kitchen";
inline constexpr std::string_view kGarden = "garden";
inline constexpr std::string_view kPorch = "porch";
inline constexpr std::string_view kWorkshop = "workshop";
// The agent id of the tests' agents.
inline constexpr std::string_view kAgent = "0123456789ab";

inline std::int64_t now_of(Member& m) { return *core::store::now_ms(m.store()); }

// Starts the relay this build made for a fixture; a fatal failure when it is
// not there or prints no address. Call it under ASSERT_NO_FATAL_FAILURE.
inline void start_relay(std::unique_ptr<core::net::live::RelayProcess>& relay, std::string& server,
                        const std::vector<std::string>& flags = {}) {
  const std::string binary = relay_binary();
  ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary << " is not an executable nolvane-relay";
  relay = std::make_unique<core::net::live::RelayProcess>(binary, flags);
  ASSERT_FALSE(relay->address().empty()) << "the relay did not print its address";
  server = relay->address();
}

// A post with its files, the message it answers and its mentions.
inline core::records::MessageContent post_of(std::string id, std::string text,
                                             std::vector<core::records::FileIn> files = {},
                                             std::optional<std::string> reply_to = std::nullopt,
                                             std::vector<core::records::Mention> mentions = {}) {
  return core::records::MessageContent{
      core::records::MessageContent::Post{std::move(id), std::move(text), std::move(reply_to),
                                          std::move(files), std::move(mentions), std::nullopt}};
}

inline std::int64_t count(Member& m, std::string_view sql, core::store::Params params = {}) {
  return core::store::testing::count(m.store().connection(), sql, params);
}

inline core::store::MessageFile message_file_of(const core::records::FileIn& in) {
  return {in.name, static_cast<std::int64_t>(in.size), in.type, in.ref, in.key, in.sha256};
}

// In byte order, as role records list people.
inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

inline void write_file(const std::filesystem::path& path, BytesView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// None when the file cannot be opened.
inline std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every newcomer's signature key counts as seen.
inline const core::rooms::SeenPairCheck kSeen = [](std::string_view, BytesView, bool) { return true; };

// The events of one kind in the queue, oldest first.
template <typename Event>
std::vector<Event> queued(const core::net::EventQueue& events) {
  std::vector<Event> out;
  for (const core::net::RelayEvent& e : events) {
    if (const auto* x = std::get_if<Event>(&e)) out.push_back(*x);
  }
  return out;
}

// Reads the member's connection until `found` holds of its queue; the
// relay has at most a few seconds.
template <typename Found>
void wait_for(Member& m, const Found& found, std::string_view what) {
  for (int round = 0; round < 50; ++round) {
    if (found(m.client->events())) return;
    RelayClient::Next next = m.client->next_incoming(std::chrono::milliseconds(100));
    if (auto* item = std::get_if<core::net::Incoming>(&next)) m.client->handle_notice(std::move(*item));
  }
  throw std::runtime_error("nothing came for " + std::string(what));
}

// Waits until `count` asked events are queued.
inline void wait_for_asks(Member& m, std::size_t count) {
  wait_for(
      m, [&](const core::net::EventQueue& q) { return queued<core::net::event::Asked>(q).size() >= count; },
      "the asks");
}

// The relay's Welcome notice of `room` at `seq` to `member`; earlier notices
// of the room stay queued and are passed over.
inline core::net::event::Welcome wait_for_welcome_at(Member& member, std::string_view room,
                                                     std::uint64_t seq) {
  for (int round = 0; round < 50; ++round) {
    for (const auto& event : member.client->events()) {
      const auto* welcome = std::get_if<core::net::event::Welcome>(&event);
      if (welcome && welcome->room == room && welcome->seq == seq) return *welcome;
    }
    RelayClient::Next next = member.client->next_incoming(std::chrono::milliseconds(200));
    if (auto* item = std::get_if<core::net::Incoming>(&next)) member.client->handle_notice(std::move(*item));
  }
  throw std::runtime_error("no Welcome came for " + std::string(room) + " at " + std::to_string(seq));
}

// The `confirmed` flag of `room` in a `rooms` command's answer; none when
// the answer does not list the room.
std::optional<bool> confirmed_in_rooms(std::string_view rooms_answer, std::string_view room);

}  // namespace nolvane::e2e
