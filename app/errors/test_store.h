// Test helper: a store with rooms, people, display names, members and
// message files written as rows, on the MLS double of core/store's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "core/store/profiles.h"
#include "core/store/roles.h"
#include "core/store/test_support.h"

namespace nolvane::app::testing {

// Helpers that write rows straight into the fixture's store, so a test can set up just the state
// it needs. They use plain SQL or the store's put functions, and a failed write is reported as a
// test failure.
class ErrorsStoreTest : public core::store::testing::FakeStoreTest {
 protected:
  // ASSERT_TRUE only leaves this function, and needs it to return void; the calling helper or test
  // carries on after a failure.
  void run(std::string_view sql, core::store::Params params) {
    auto done = conn().execute(sql, std::move(params));
    ASSERT_TRUE(done) << done.error().message();
  }
  // The rooms row gets the id as its name, and a given name goes to room_names. An empty name
  // writes no such row, which gives a room without a chosen name.
  void add_room(std::string_view room, std::string_view name, std::vector<std::string> members = {}) {
    run("INSERT INTO rooms (id, name) VALUES (?1, ?2)", {room, room});
    if (!name.empty()) run("INSERT INTO room_names (room, name) VALUES (?1, ?2)", {room, name});
    mls_->groups[to_bytes(room)] = core::store::MlsGroupView{std::move(members), true};
  }
  // Expressed through roles alone: both people become admins and the other roles keep their
  // defaults.
  void make_private(std::string_view room, std::string_view a, std::string_view b) {
    core::store::RoomRoles roles;
    roles.admins = {std::string(a), std::string(b)};
    auto done = core::store::put_room_roles(*store_, room, roles, 0, std::nullopt);
    ASSERT_TRUE(done) << done.error().message();
  }
  void add_person(std::string_view person, std::string_view nickname) {
    // Each person gets the same key, 32 bytes of 7, so people differ here by id and nickname only.
    run("INSERT INTO person_keys (person, account_key, first_seen, nickname) VALUES (?1, ?2, 0, ?3)",
        {person, Bytes(32, 7), nickname});
  }
  void add_profile(std::string_view room, std::string_view person, std::string_view name) {
    auto done = core::store::put_profile(*store_, room, person, name, 1, "{}", "00");
    ASSERT_TRUE(done) << done.error().message();
  }
  // The value is stored as given, so it must already be JSON text. Setting a name again replaces
  // its value.
  void set_setting(std::string_view name, std::string_view json) {
    run("INSERT OR REPLACE INTO settings (name, counter, value, at) VALUES (?1, 1, ?2, 0)", {name, json});
  }
  void set_local(std::string_view name, std::string_view json) {
    run("INSERT OR REPLACE INTO local_settings (name, value) VALUES (?1, ?2)", {name, json});
  }
  void set_own_identity(std::string_view identity) {
    run("INSERT INTO own_identity (id, identity, signature_key) VALUES (1, ?1, ?2)",
        {identity, Bytes(32, 1)});
  }
  void add_file(std::string_view room, std::string_view message, std::string_view name) {
    // OR IGNORE keeps a message that is already there, so calling this again with the same message
    // adds a second file to it.
    run("INSERT OR IGNORE INTO messages (id, room, author, author_kind, sent_at, text) VALUES (?1, ?2, "
        "'p/d', "
        "'person', 1, '')",
        {message, room});
    run("INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256) VALUES (?1, ?2, 1, "
        "'text/plain', 'ref', 'key', 'sha')",
        {message, name});
  }
};

}  // namespace nolvane::app::testing
