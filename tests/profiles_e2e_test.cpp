// Display names against a real nolvane-relay: A's signed record goes out in
// a profile message through the outbox, B reads the room through the entry
// application and lists it among the room's names; rows that do not check
// out against the account key B holds for their person are left out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "core/outbox/apply_entries.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/records/profile.h"
#include "core/store/display_names.h"
#include "core/store/helpers.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/queries.h"
#include "core/store/test_support.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;

// Reads the room to the end of the log; nobody here is ever away.
void read_room(Member& m) {
  Reading reading = e2e::read_room(m, kRoom);
  ASSERT_FALSE(reading.away) << "away";
}

std::optional<store::ProfileRow> profile_of(const std::vector<store::ProfileRow>& rows,
                                            std::string_view person) {
  auto it = std::ranges::find(rows, person, &store::ProfileRow::person);
  if (it == rows.end()) return std::nullopt;
  return *it;
}

class ProfilesLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    a_ = new_person_device(server_, dir_.path(), "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    b_ = new_person_device(server_, dir_.path(), "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    roles_.owner = a_.person_id();
    roles_.admins = {b_.person_id()};
    open_room(a_, kRoom, roles_);

    // A adds B; reading its change back queues B's Welcome.
    publish_key_packages(b_, 1);
    ASSERT_TRUE(outbox::enqueue_change(a_.store(), kRoom, "add-b", {take_key_package(a_, b_.identity)}, {},
                                       now_of(a_)));
    ASSERT_EQ(flush_outbox(a_, kRoom).taken, std::vector<std::string>{"add-b"});
    read_room(a_);
    ASSERT_EQ(send_welcomes(a_), 1);
    join_from_welcome(b_, wait_for_welcome(b_, kRoom), roles_, a_);
  }

  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  Member a_;
  Member b_;
  store::RoomRoles roles_;
};

TEST_F(ProfilesLive, ASignedNameSentInAProfileMessageIsListedAndRowsSignedWithAnotherKeyAreNot) {
  auto record = store::make_profile_record(a_.store(), kRoom, "Ann Example");
  ASSERT_TRUE(record) << record.error().message();
  records::MessageContent content{records::MessageContent::Profile{records::new_message_id(), {*record}}};
  ASSERT_TRUE(outbox::enqueue_message(a_.store(), kRoom, content, now_of(a_)));
  ASSERT_EQ(flush_outbox(a_, kRoom).taken.size(), 1u);

  read_room(b_);
  auto listed = store::room_profiles(b_.store(), kRoom);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().person, a_.person_id());
  EXPECT_EQ(listed->front().name, "Ann Example");
  EXPECT_EQ(listed->front().record, record->record);
  EXPECT_EQ(listed->front().sig, record->sig);

  // Rows written into B's store by hand, later than A's record so that one
  // replaces it. C's and D's account keys are pinned on B; E's is not.
  const net::live::Person c = net::live::sign_up(server_, "cat@example.org", "cat.042");
  const net::live::Person d = net::live::sign_up(server_, "dan@example.org", "dan.042");
  const net::live::Person e = net::live::sign_up(server_, "eve@example.org", "eve.042");
  for (const net::live::Person* p : {&c, &d}) {
    ASSERT_TRUE(store::remember_person(b_.store(), p->person, p->account.public_key, std::nullopt));
  }
  const auto other = crypto::ed25519_generate();
  ASSERT_TRUE(other);
  const std::int64_t later = now_of(b_) + 1000;
  struct HandRow {
    std::string name;
    std::string person;
    const crypto::Ed25519KeyPair* signer;
    bool kept;
  };
  const HandRow rows[] = {
      // The control: a hand-written row that checks out is listed.
      {"signed with the person's own account key", c.person, &c.account, true},
      {"signed with another key", d.person, &*other, false},
      // Replaces A's good row: a record is judged by its signature, not by who was listed before.
      {"A's person signed with another key", a_.person_id(), &*other, false},
      // E's own key signed it, but B holds no key for E.
      {"a person whose key is not held", e.person, &e.account, false},
  };
  for (const auto& row : rows) {
    const records::RecordIn rec =
        records::sign_display_name_record(*row.signer, row.person, kRoom, "Someone", later);
    auto put = store::put_profile(b_.store(), kRoom, row.person, "Someone", later, rec.record, rec.sig);
    ASSERT_TRUE(put) << put.error().message();
    ASSERT_TRUE(*put) << row.name;
  }
  ASSERT_EQ(store::room_profile_rows(b_.store(), kRoom)->size(), std::size(rows));
  listed = store::room_profiles(b_.store(), kRoom);
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(profile_of(*listed, row.person).has_value(), row.kept);
  }
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace nolvane::e2e
