// Two people with three devices against a real nolvane-relay: person A with
// devices A1 and A2, person B with B1, each a store behind its own relay
// client. Devices move only through sync passes; posts go through
// deliver_post, other messages through the outbox that the next pass
// flushes, and membership through the relay operations a command calls.
//
// Test code: every step throws std::runtime_error naming the step when the
// relay, a pass or a store fails. One thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/directory.h"
#include "core/net/fixtures/live_relay.h"
#include "core/net/sync_report.h"
#include "core/records/message.h"
#include "core/store/test_support.h"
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
  // millisecond after the one before, so that every store orders them alike.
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

 private:
  core::store::testing::TempDir dir_;  // outlives the stores in it

 public:
  Member a1_, a2_, b1_;

 private:
  std::unique_ptr<core::net::live::RelayProcess> relay_;  // stopped before the members it served go
  std::string server_;
};

}  // namespace nolvane::e2e
