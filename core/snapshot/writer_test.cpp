/*
 * Runs the snapshot writer against a store in a temporary directory and checks the text that
 * reaches the sink. Tests fill the tables through helpers or plain SQL, write once, and in the
 * incremental cases change the store and write again from the position the first write gave.
 * Several compare the output as short "type id" entries, which show order and omissions together;
 * others look at the returned position, the raw text or the error.
 */
#include "core/snapshot/writer.h"

#include <gtest/gtest.h>

#include "core/snapshot/test_snapshots.h"
#include "core/store/display_names.h"
#include "core/store/welcomes.h"

namespace nolvane::core::snapshot {
namespace {

using namespace testing;

class SnapshotWriter : public ::testing::Test {
 protected:
  SnapshotWriter() : a_(rooms::testing::open_store(dir_, "a", kPerson + "/dev1")) {}

  // Records between header and end, as JSON values.
  std::vector<json::Value> records_of(const std::string& text) {
    // The first and last lines are dropped by position, not by their content, so a text of two
    // lines gives an empty list. The bound is written as `i + 1 < size` because `size - 1` would
    // wrap around for an empty list.
    std::vector<std::string> lines = lines_of(text);
    EXPECT_GE(lines.size(), 2u);
    std::vector<json::Value> out;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) out.push_back(*json::parse(lines[i]));
    return out;
  }
  std::vector<std::string> types_and_ids(const std::string& text) {
    std::vector<std::string> out;
    for (const json::Value& v : records_of(text)) {
      std::string entry = *v.find("t")->if_string();
      // A record contributes whichever of the two keys it has: a message gives "message m1" from
      // `id`, a reaction gives "reaction m1" from `message`, and a draft, which has neither, stays
      // "draft".
      for (const char* key : {"id", "message"}) {
        if (const json::Value* id = v.find(key)) entry += " " + *id->if_string();
      }
      out.push_back(entry);
    }
    return out;
  }
  // The position past the pins, key changes and unaccepted devices only.
  SnapshotSince now_position_without_rooms() {
    SnapshotSince since = now_position();
    // Filled by position, so this line depends on the field order of SnapshotSince. The zero and
    // the empty maps start the room tables from the beginning, which keeps rows added before the
    // call in the output while the pins stay out of it.
    return SnapshotSince{since.pins, since.key_changes, since.unaccepted, 0, {}, {}, {}, {}};
  }
  // A position past everything now in the store.
  SnapshotSince now_position() {
    SnapshotSince since;
    // Only the position matters here; the text of this full write is dropped.
    write_text(a_, {}, &since);
    return since;
  }

  // Declared before the store because members are built in this order and destroyed in reverse: a_
  // is opened from dir_ and must be gone before it.
  TempDir dir_;
  store::Store a_;
};

TEST_F(SnapshotWriter, NoIdentityWritesNothing) {
  auto bare = store::Store::open(dir_.path() / "bare.db", store::testing::test_key(), false);
  ASSERT_TRUE(bare);
  std::string out;
  MemorySink sink(out);
  auto written = write_snapshot(*bare, sink, false, std::nullopt, {});
  ASSERT_FALSE(written);
  // The missing identity is found before the header is written, so the sink stays empty instead of
  // holding a truncated snapshot.
  EXPECT_EQ(written.error().detail(), "this store has no identity yet; there is nothing to write");
  EXPECT_EQ(out, "");
}

TEST_F(SnapshotWriter, NothingNewGivesHeaderAndEnd) {
  const SnapshotSince since = now_position();
  SnapshotSince again;
  const std::string text = write_text(a_, since, &again);
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // value of `made` is left unchecked; the next line picks up after it.
  EXPECT_EQ(lines[0].rfind(R"({"made":)", 0), 0u);
  EXPECT_NE(lines[0].find(R"(,"nolvane-snapshot":1,"person":")" + kPerson + "\"}"), std::string::npos);
  EXPECT_EQ(lines[1], R"({"records":0,"t":"end"})");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(again, since);
}

TEST_F(SnapshotWriter, MessagesBySentAtThenIdEachWithItsRows) {
  add_room(a_, "r1", "One");
  // Added out of order on purpose. m2 was sent at 1 and comes first; m1 and m3 were both sent at
  // 5, so the id decides, and m1 goes before m3 although it was added later.
  add_message(a_, message("m3", "r1", 5, "third"));
  add_message(a_, message("m1", "r1", 5, "second"));
  add_message(a_, message("m2", "r1", 1, "first"));
  exec(a_, "INSERT INTO reactions (message_id, person, emoji) VALUES ('m1', ?1, 'x')", {kPerson});
  ASSERT_TRUE(store::add_attachment(a_, "m1", "r1", kPerson + "/dev1", 5, "a.txt", std::string("body")));
  exec(a_, "INSERT INTO seen (room, person, message_id) VALUES ('r1', ?1, 'm3')", {kPerson});
  exec(a_, "INSERT INTO drafts (room, text) VALUES ('r1', 'later')");
  const std::string text = write_text(a_, now_position_without_rooms());
  // Attachments, reactions and seen marks follow the message they refer to, not the end of the
  // room; the draft refers to no message and closes the room.
  EXPECT_EQ(types_and_ids(text),
            (std::vector<std::string>{"room r1", "message m2", "message m1", "attachment m1", "reaction m1",
                                      "message m3", "seen m3", "draft"}));
}

TEST_F(SnapshotWriter, IncrementalHoldsOnlyWhatIsNewWithItsRoomRecord) {
  add_room(a_, "r1", "One");
  add_room(a_, "r2", "Two");
  add_message(a_, message("m1", "r1", 1, "one"));
  SnapshotSince since;
  write_text(a_, {}, &since);
  EXPECT_EQ(types_and_ids(write_text(a_, since)), std::vector<std::string>{});

  add_message(a_, message("m2", "r2", 2, "two"));
  SnapshotSince next;
  const std::string text = write_text(a_, since, &next);
  // The room record comes again so that a reader never meets rows of an unknown room.
  EXPECT_EQ(types_and_ids(text), (std::vector<std::string>{"room r2", "message m2"}));
  // Nothing of r1 was written the second time, yet its position must still be carried over; `at`
  // throws if the entry was lost.
  EXPECT_EQ(next.messages.at("r1"), since.messages.at("r1"));
  EXPECT_GT(next.messages.at("r2"), 0);
  // Repeating the record of r2 is not a new room row, so the rooms position stays where it was.
  EXPECT_EQ(next.rooms, since.rooms);
}

TEST_F(SnapshotWriter, OnlyRoomsLeavesOtherRoomsPositionsAlone) {
  add_room(a_, "r1", "One");
  add_room(a_, "r2", "Two");
  add_message(a_, message("m1", "r1", 1, "one"));
  add_message(a_, message("m2", "r2", 2, "two"));
  std::string out;
  MemorySink sink(out);
  auto written = write_snapshot(a_, sink, false, std::vector<std::string>{"r2"}, {});
  ASSERT_TRUE(written);
  // The write started from an empty position, so a room left out has no entry at all, not one of
  // zero.
  EXPECT_EQ(written->since.messages.count("r1"), 0u);
  EXPECT_EQ(written->since.messages.count("r2"), 1u);
  auto kinds = types_and_ids(out);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "message m1"), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "message m2"), 1);
  // Pins do not belong to a room and are written whatever the rooms.
  EXPECT_GE(
      std::count_if(kinds.begin(), kinds.end(), [](const std::string& k) { return k.starts_with("pin"); }),
      1);
}

// A sink that takes a fixed number of writes and fails every later one. Only accepted bytes reach
// `out`, so a test can see exactly what was written before the failure.
class FailAfter final : public ByteSink {
 public:
  explicit FailAfter(int writes) : left_(writes) {}
  expected<void, std::string> write(std::string_view bytes) override {
    // Tested before the decrement takes effect: with 2, the calls see 2, 1 and 0, and the third is
    // the first to fail.
    if (left_-- <= 0) return unexpected(std::string("No space left on device"));
    out.append(bytes);
    return {};
  }
  std::string out;

 private:
  int left_;
};

TEST_F(SnapshotWriter, SinkFailingMidRoomLeavesNoEnd) {
  add_room(a_, "r1", "One");
  for (int i = 0; i < 5; ++i) add_message(a_, message("m" + std::to_string(i), "r1", i, "text"));
  const std::size_t pins = static_cast<std::size_t>(count(a_, "SELECT count(*) FROM person_keys"));
  // The limit counts on one write call per line. With one pin it is 5: header, pin, room, m0 and
  // m1 pass, and m2 fails in the middle of the room.
  FailAfter sink(static_cast<int>(pins) + 4);  // header, pins, room, two messages
  auto written = write_snapshot(a_, sink, false, std::nullopt, {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().detail(), "writing the snapshot failed: No space left on device");
  EXPECT_EQ(sink.out.find("\"end\""), std::string::npos);
  EXPECT_EQ(lines_of(sink.out).size(), pins + 4);
}

TEST_F(SnapshotWriter, UnacceptedAuthorKeepsTextLosesMentions) {
  add_room(a_, "r1", "One");
  const std::string stranger = person_id('b') + "/dev9";
  add_message(a_, message("m1", "r1", 1, "hello", stranger));
  add_message(a_, message("m2", "r1", 2, "hi", kPerson + "/dev1"));
  // Both messages get the same mention, so the author's device is the only thing that can explain
  // why one mention is missing.
  for (const char* id : {"m1", "m2"}) {
    exec(a_, "INSERT INTO mentions (message_id, idx, person) VALUES (?1, 0, ?2)", {id, person_id('c')});
  }
  exec(a_, "INSERT INTO unaccepted_devices (identity, person, account_key) VALUES (?1, ?2, zeroblob(32))",
       {stranger, person_id('b')});
  const std::string text = write_text(a_, now_position_without_rooms());
  auto kinds = types_and_ids(text);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "mention m1"), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "mention m2"), 1);
  EXPECT_NE(text.find(R"("text":"hello")"), std::string::npos);
}

TEST_F(SnapshotWriter, BadProfileSignatureGivesNoRecordYetMovesThePosition) {
  add_room(a_, "r1", "One");
  auto good = store::make_profile_record(a_, "r1", "Ann");
  ASSERT_TRUE(good) << good.error().message();
  exec(a_, "INSERT INTO profiles (room, person, name, at, record, sig) VALUES ('r1', ?1, 'Ann', 1, ?2, ?3)",
       {kPerson, good->record, good->sig});
  // The signature is well-formed hex, so it decodes and the row is left out by the check itself,
  // not by a decoding failure.
  exec(a_,
       "INSERT INTO profiles (room, person, name, at, record, sig) VALUES ('r1', ?1, 'Bo', 1, ?2, 'abcd')",
       {person_id('b'), good->record});
  SnapshotSince since;
  const std::string text = write_text(a_, {}, &since);
  auto kinds = types_and_ids(text);
  EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(), [](const std::string& k) { return k == "profile"; }),
            1);
  // The position counts the second row although it gave no record; otherwise each later write
  // would read and reject it again.
  EXPECT_EQ(since.profiles.at("r1"), 2);
}

TEST_F(SnapshotWriter, WaitingPostsWaitAndSettledOrDeletedRowsComeAgain) {
  add_room(a_, "r1", "One");
  auto post = message("p1", "r1", 1, "pending");
  post.delivery = store::Delivery::Waiting;
  add_message(a_, post);
  post.id = "p2";
  add_message(a_, post);
  add_message(a_, message("m1", "r1", 2, "kept"));
  add_message(a_, message("m2", "r1", 3, "gone"));
  SnapshotSince since;
  auto kinds = types_and_ids(write_text(a_, {}, &since));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "message p1"), 0);

  // Plain SQL changes the state but leaves the row in its old place, so the move below is needed
  // to bring it past the saved position.
  exec(a_, "UPDATE messages SET delivery = 'sent' WHERE id = 'p1'");
  ASSERT_TRUE(store::move_message_to_end(a_, "p1"));
  ASSERT_TRUE(store::delete_message_content(a_, "m2"));
  ASSERT_TRUE(store::mark_outbox_failed(a_, "p2", "refused", 9));
  const std::string text = write_text(a_, since);
  // The order is again by sent time and then id, not by when the rows changed: p1 and p2 were sent
  // at 1, m2 at 3. m1 did not change and is absent.
  EXPECT_EQ(types_and_ids(text),
            (std::vector<std::string>{"room r1", "message p1", "message p2", "message m2"}));
  EXPECT_NE(text.find(R"("delivery":"failed")"), std::string::npos);
  EXPECT_NE(text.find(R"("deleted":true)"), std::string::npos);
}

}  // namespace
}  // namespace nolvane::core::snapshot
