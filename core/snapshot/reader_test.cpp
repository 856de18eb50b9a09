/*
 * Feeds snapshots to the reader, both hand-written text and text exported from a real store, and
 * checks what it leaves in the receiving store. The refusal tests build lines with small string
 * helpers, so that they can hold values a proper writer would not emit, and compare a digest of
 * the store from before and after. The carrying tests fill one store, write it out, read it into
 * another and compare tables column by column. Incremental snapshots hang on a SnapshotSince mark:
 * one write fills it in, and a later write takes it to emit only what came after. The order of
 * reads matters in those tests, since the later text builds on the earlier one.
 */
#include "core/snapshot/reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/snapshot/test_snapshots.h"
#include "core/store/account_key.h"
#include "core/store/display_names.h"
#include "core/store/messages.h"
#include "core/store/outbox.h"
#include "core/store/roles.h"
#include "crypto/ed25519.h"

namespace nolvane::core::snapshot {
namespace {

using namespace testing;

// The version is spliced in as raw JSON, not as a string, so a test can pass "1.0" or "-1" and
// have exactly those characters stand in the header line.
std::string header(const std::string& person = kPerson, const std::string& version = "1") {
  return R"({"made":0,"nolvane-snapshot":)" + version + R"(,"person":")" + person + "\"}";
}

// `sent_at` and `deleted` go in as raw JSON: "\"5\"" gives a text where a number belongs, and 1e30
// stays unrounded. `extra` lands right after the text field, so it must bring its own leading
// comma. Nothing is escaped; ids and rooms must not hold quotes.
std::string msg_line(const std::string& id, const std::string& room = "r1", const std::string& extra = "",
                     const std::string& sent_at = "1", const std::string& deleted = "false") {
  return R"({"author":")" + kPerson + R"(/dev1","authorKind":"person","deleted":)" + deleted +
         R"(,"delivery":null,"firstText":null,"hiddenSuspicious":false,"id":")" + id +
         R"(","needsNewer":false,"replyTo":null,"review":null,"room":")" + room + R"(","sentAt":)" + sent_at +
         R"(,"t":"message","text":"hi")" + extra + "}";
}

// Header, the lines, and an end record that counts them.
std::string snapshot_of(const std::vector<std::string>& records, const std::string& head = header()) {
  // The end count is taken from the list itself, so it is right even when a record is bad. A
  // refusal then comes from the record under test and not from a count that does not match.
  std::string out = head + "\n";
  for (const std::string& r : records) out += r + "\n";
  return out + R"({"records":)" + std::to_string(records.size()) + R"(,"t":"end"})" + "\n";
}

// Two stores of the same person in one folder: `a_` is mostly the source that snapshots are
// written from, `a2_` the device that reads them. Each test gets a new pair, so tests share no
// rows.
class SnapshotReader : public ::testing::Test {
 protected:
  SnapshotReader()
      : a_(rooms::testing::open_store(dir_, "a", kPerson + "/dev1")), a2_(other_device(dir_, a_, "a2")) {}

  // Reads `text` into `a2_` and expects a failure with no trace: the digest is unchanged, the
  // scratch file is gone and no temporary table is left on the connection. `error` is given
  // without the "store: " prefix that StoreError puts before its message.
  void expect_refused(const std::string& text, const std::string& error) {
    const std::string before = table_digest(a2_, true);
    auto read = read_text(a2_, text);
    // A failed assertion leaves only this helper, not the calling test, so a table-driven loop
    // still goes on to its next row.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "store: " + error);
    EXPECT_EQ(table_digest(a2_, true), before);
    EXPECT_FALSE(std::filesystem::exists(snapshot_scratch_path(a2_)));
    EXPECT_EQ(count(a2_, "SELECT count(*) FROM sqlite_temp_master"), 0);
  }

  // Declared before the stores on purpose: members are built in this order and destroyed in
  // reverse, so the folder exists before a store opens in it and outlives both. `a2_` is made from
  // `a_` and so must come after it.
  TempDir dir_;
  store::Store a_;
  store::Store a2_;
};

// Each row puts one bad ending behind the same 201 good records, one room and 200 messages.
// Staging or applying has therefore done real work by the time the refusal comes, and the digest
// check shows that none of it stayed.
TEST_F(SnapshotReader, RefusesBadRecordsAndKeepsEverythingAsItWas) {
  // Many good records first, so that a refusal at the end must undo them.
  std::vector<std::string> good = {R"({"id":"r1","name":"One","t":"room"})"};
  for (int i = 0; i < 200; ++i) good.push_back(msg_line("g" + std::to_string(i)));
  const std::string hex64(64, 'a');
  // Left open inside the sha256 string: each row that uses it adds the hash and the rest of the
  // object, so hash and size can be varied on their own.
  const std::string file_of_g0 =
      R"({"key":")" + hex64 + R"(","message":"g0","name":"f","ref":"ref1","sha256":")";
  // A freshly generated pair is well formed but differs from the account's own, so its line passes
  // as a key and is refused for whose it is. The own pair below serves the opposite case, where
  // the key is right and only the repetition is wrong.
  auto other_key = crypto::ed25519_generate();
  ASSERT_TRUE(other_key);
  const crypto::SecretBytes other_pair = store::write_account_key(*other_key);
  const std::string other_key_line = R"({"key":")" + hex_encode(other_pair.view()) + R"(","t":"accountKey"})";
  auto own_pair = store::account_key_pair(a_);
  ASSERT_TRUE(own_pair);
  const std::string own_key_line = R"({"key":")" + hex_encode(own_pair->view()) + R"(","t":"accountKey"})";

  struct Row {
    const char* name;
    std::vector<std::string> last;  // placed after the good records
    std::string error;
  };
  // The limits are hit from just outside. 9223372036854775808 is one more than a signed 64-bit
  // integer holds, 1048577 is the draft limit plus one, and a 65-character id is one over 64. The
  // 16777217 x's exceed the line limit even without the JSON around them, and the expected text
  // shows that this limit is met before the draft's. The repeated mention place is caught by a
  // UNIQUE constraint of a check table, so its text is SQLite's own. The late reaction is refused
  // although its message follows on the next line.
  const Row rows[] = {
      {"sentAt as text", {msg_line("x", "r1", "", "\"5\"")}, "a snapshot record has no whole number sentAt"},
      {"deleted as text",
       {msg_line("x", "r1", "", "1", "\"true\"")},
       "a snapshot record's deleted is not true or false"},
      {"fractional size",
       {file_of_g0 + hex64 + R"(","size":1.5,"t":"file","type":"text/plain"})"},
       "a snapshot record has no whole number size"},
      {"2^63",
       {msg_line("x", "r1", "", "9223372036854775808")},
       "a snapshot record has no whole number sentAt"},
      {"1e30", {msg_line("x", "r1", "", "1e30")}, "a snapshot record has no whole number sentAt"},
      {"text one byte too long",
       {R"({"room":"r1","t":"draft","text":")" + std::string(1'048'577, 'x') + "\"}"},
       "a draft text is 1048577 bytes; a message entry is at most 1048576"},
      {"line over the limit",
       {R"({"room":"r1","t":"draft","text":")" + std::string(16'777'217, 'x') + "\"}"},
       "a snapshot line is longer than 16777216 bytes"},
      {"unknown room",
       {msg_line("x", "r9")},
       "a snapshot record names room r9, which the snapshot does not hold earlier"},
      {"seen in an unknown room",
       {R"({"message":"g1","person":")" + kPerson + R"(","room":"r9","t":"seen"})"},
       "a snapshot record names room r9, which the snapshot does not hold earlier"},
      {"slash in a message id",
       {msg_line("a/b")},
       "a snapshot record is not valid: a message id: may only hold letters, digits, '-' and '_'"},
      {"dot in a room id",
       {R"({"id":"r.1","name":null,"t":"room"})"},
       "a snapshot record is not valid: room: may only hold letters, digits, '-' and '_'"},
      {"a description without a name",
       {R"({"description":"plants","id":"r2","name":null,"t":"room"})"},
       "a snapshot room has a description but no name"},
      {"an empty description",
       {R"({"description":"","id":"r2","name":"Two","t":"room"})"},
       "a snapshot record is not valid: description: must not be empty; leave it out for no description"},
      {"65-character id",
       {msg_line(std::string(65, 'm'))},
       "a snapshot record is not valid: a message id: must be at most 64 characters"},
      {"upper-case sha256",
       {file_of_g0 + std::string(64, 'A') + R"(","size":1,"t":"file","type":"text/plain"})"},
       "a snapshot record is not valid: a file sha256: must be exactly 64 lowercase hex characters"},
      {"reaction before its message",
       {R"({"emoji":"x","message":"late","person":")" + kPerson + R"(","t":"reaction"})", msg_line("late")},
       "a snapshot record names message late, which the snapshot does not hold earlier"},
      {"mention place taken twice",
       {R"({"idx":3,"message":"g0","person":")" + kPerson + R"(","t":"mention"})",
        R"({"idx":3,"message":"g0","person":")" + kPerson + R"(","t":"mention"})"},
       "UNIQUE constraint failed: snapshot_mention_slots.message, snapshot_mention_slots.idx"},
      {"mention of a bad agent",
       {R"({"agent":"ABC","idx":0,"message":"g0","person":")" + kPerson + R"(","t":"mention"})"},
       "a snapshot record is not valid: a mention agent: must be exactly 12 lowercase hex characters"},
      {"two accountKeys", {own_key_line, own_key_line}, "the snapshot holds more than one accountKey"},
      {"another account's key", {other_key_line}, "this history belongs to another account key"},
      // Applying fails too, and it undoes the records before it.
      {"a pin with another key",
       {R"({"accountKey":")" + std::string(64, 'c') + R"(","firstSeen":1,"nickname":null,"person":")" +
        kPerson + R"(","t":"pin"})"},
       kPerson + "'s account key changed; not trusted"},
      {"end record as a record",
       {R"({"records":0,"t":"end"})"},
       "the snapshot holds a record of an unknown type end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row, so that one row's bad lines do not reach the next. The store is
    // reused, which works only because a refused read leaves it as it was.
    std::vector<std::string> records = good;
    records.insert(records.end(), row.last.begin(), row.last.end());
    expect_refused(snapshot_of(records), row.error);
  }
}

// These rows break the frame around the records: the header, the line structure, the encoding or
// the end record. Hardly any records are needed, since the error is to be about the frame itself.
TEST_F(SnapshotReader, RefusesBadFramesBeforeAnyRecord) {
  // This text already ends in a line feed. Adding one more in the table below makes an empty line,
  // which is refused, while a single final feed is fine.
  const std::string one = snapshot_of({R"({"id":"r1","name":null,"t":"room"})"});
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  // The version decides between three answers: 2 is newer and asks for an update, 0 and -1 are
  // whole numbers the reader does not know, and 1.0 is not written as a whole number, so the line
  // does not count as a header at all. The end count is as strict: 0.0 is no count though it
  // equals the 0 records held, while -1 is a count that disagrees with them. The byte 0xff cannot
  // occur in UTF-8.
  const Row rows[] = {
      {"empty", "", "the snapshot is empty"},
      {"header only", header() + "\n", "the snapshot has no end record; it was cut off"},
      {"cut after a record", header() + "\n" + R"({"id":"r1","name":null,"t":"room"})" + "\n",
       "the snapshot has no end record; it was cut off"},
      {"two line feeds at the end", one + "\n", "the snapshot has an empty line"},
      {"invalid UTF-8", header() + "\n\xff\n" + R"({"records":1,"t":"end"})",
       "reading the snapshot failed: stream did not contain valid UTF-8"},
      {"version 2", snapshot_of({}, header(kPerson, "2")),
       "this history was made by a newer nolvane; update nolvane"},
      {"version 0", snapshot_of({}, header(kPerson, "0")),
       "the snapshot version 0 is not one this nolvane knows"},
      {"version -1", snapshot_of({}, header(kPerson, "-1")),
       "the snapshot version -1 is not one this nolvane knows"},
      {"version 1.0", snapshot_of({}, header(kPerson, "1.0")),
       "the snapshot's first line is not a nolvane snapshot header"},
      {"header an array", "[1]\n" + std::string(R"({"records":0,"t":"end"})"),
       "the snapshot's first line is not a nolvane snapshot header"},
      {"person a number", "{\"nolvane-snapshot\":1,\"person\":5}\n{\"records\":0,\"t\":\"end\"}\n",
       "the snapshot header has no person"},
      {"another person's", snapshot_of({}, header(person_id('b'))),
       "this history is " + person_id('b') + "'s, not " + kPerson + "'s"},
      // The person is checked before the end record.
      {"another person's, cut off", header(person_id('b')) + "\n" + R"({"id":"r1","name":null,"t":"room"})",
       "this history is " + person_id('b') + "'s, not " + kPerson + "'s"},
      {"count 0.0", header() + "\n" + R"({"records":0.0,"t":"end"})",
       "the snapshot's end record has no count"},
      {"count -1", header() + "\n" + R"({"records":-1,"t":"end"})",
       "the snapshot's end says -1 records, but it holds 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_refused(row.text, row.error);
  }
}

// Fills every table the comparison below looks at, so that a kind of record lost on the way shows
// up as a difference. The second half reads the same history again to show that a merge adds each
// row only once.
TEST_F(SnapshotReader, CarriesTheWholeHistoryOnceAndCrLfReadsTheSame) {
  add_room(a_, "r1", "One");
  add_room(a_, "r2", "Two");
  // The line feed in the text is deliberate: a snapshot is split into lines at line feeds, so this
  // one has to travel escaped inside the JSON string and come back as it was.
  add_message(a_, message("m1", "r1", 1, "hello\nworld"));
  auto hidden = message("m2", "r1", 2, "hidden one");
  hidden.hidden_suspicious = true;
  add_message(a_, hidden);
  auto failed = message("m3", "r2", 3, "did not go");
  failed.delivery = store::Delivery::Failed;
  add_message(a_, failed);
  ASSERT_TRUE(store::add_attachment(a_, "m2", "r1", kPerson + "/dev1", 2, "note.md", std::string("inside")));
  // Inserted directly, so no real file has to exist. The parameter ?1 is used twice: the key and
  // the sha256 are the same 64 hex characters.
  exec(a_,
       "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256) VALUES ('m1', "
       "'f.png', "
       "5, 'image/png', 'ref-1', ?1, ?1)",
       {std::string(64, 'b')});
  exec(a_, "INSERT INTO reactions (message_id, person, emoji) VALUES ('m1', ?1, 'y')", {person_id('c')});
  exec(a_, "INSERT INTO mentions (message_id, idx, person, agent_id) VALUES ('m1', 0, ?1, 'abcdefabcdef')",
       {person_id('c')});
  exec(a_, "INSERT INTO seen (room, person, message_id) VALUES ('r1', ?1, 'm1')", {person_id('c')});
  exec(a_, "INSERT INTO drafts (room, text) VALUES ('r2', 'soon')");

  // The record and its signature come from the store's own maker, unlike the other rows here,
  // because the reader compares what the record says with the line that carries it.
  auto profile = store::make_profile_record(a_, "r1", "Ann");
  ASSERT_TRUE(profile) << profile.error().message();
  exec(a_, "INSERT INTO profiles (room, person, name, at, record, sig) VALUES ('r1', ?1, 'Ann', 1, ?2, ?3)",
       {kPerson, profile->record, profile->sig});

  const std::string text = write_text(a_);
  auto first = read_text(a2_, text);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->rooms_added, 2u);
  EXPECT_EQ(first->messages_added, 3u);
  // Only the listed columns are compared. Row ids are left out, and so is the `at` of a profile,
  // so the test makes no claim about them.
  const std::pair<const char*, std::vector<std::string>> same[] = {
      {"rooms", {"id", "name"}},
      {"room_names", {"room", "name"}},
      {"messages",
       {"id", "room", "author", "author_kind", "sent_at", "text", "review", "reply_to", "first_text",
        "deleted", "needs_newer", "hidden_suspicious", "delivery"}},
      {"message_files", {"message_id", "name", "size", "mime", "file_ref", "key", "sha256"}},
      {"attachments", {"message_id", "name", "text"}},
      {"reactions", {"message_id", "person", "emoji"}},
      {"mentions", {"message_id", "idx", "person", "agent_id"}},
      {"seen", {"room", "person", "message_id"}},
      {"drafts", {"room", "text"}},
      {"search", {"body", "message_id", "room", "author", "sent_at"}},
      {"profiles", {"room", "person", "name", "record", "sig"}},
  };
  for (const auto& [table, columns] : same) {
    SCOPED_TRACE(table);
    EXPECT_EQ(table_rows(a_, table, columns), table_rows(a2_, table, columns));
  }
  // Two empty tables would also compare equal. This shows that the mention, with its agent, really
  // arrived.
  EXPECT_FALSE(table_rows(a2_, "mentions", {"agent_id"}).empty());
  // A room that came from a snapshot has its rows but no position in the room's sync: both rooms
  // must start at sequence 0 and be marked for rejoining.
  EXPECT_EQ(count(a2_, "SELECT count(*) FROM room_sync WHERE next_seq = 0 AND must_rejoin = 1"), 2);

  // Again, with CRLF endings and no final line feed: nothing new.
  std::string crlf;
  for (const std::string& line : lines_of(text)) {
    // Empty pieces are skipped because an empty line would have the whole snapshot refused.
    if (!line.empty()) crlf += line + "\r\n";
  }
  // Drops the last "\r\n", so the end record closes the text without any line ending.
  crlf.resize(crlf.size() - 2);
  auto second = read_text(a2_, crlf);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->rooms_added, 0u);
  EXPECT_EQ(second->messages_added, 0u);
  EXPECT_FALSE(std::filesystem::exists(snapshot_scratch_path(a2_)));
}

// The record is a genuine one by this test's person, but the line around it names person b. Such a
// profile is left out and noted while the rest of the snapshot still applies, unlike the bad
// records above, which refuse everything.
TEST_F(SnapshotReader, AProfileLineOfAnotherPersonIsNotedNotFatal) {
  auto profile = store::make_profile_record(a_, "r1", "Ann");
  ASSERT_TRUE(profile) << profile.error().message();
  json::Value line;
  line.set("t", "profile");
  line.set("room", "r1");
  line.set("person", person_id('b'));
  line.set("record", profile->record);
  line.set("sig", profile->sig);
  auto read = read_text(a2_, snapshot_of({R"({"id":"r1","name":null,"t":"room"})", json::write(line)}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(count(a2_, "SELECT count(*) FROM profiles"), 0);
  // The note is filed under the person the line names, not the one in the record, and its reason
  // gives both.
  EXPECT_EQ(count(a2_, "SELECT count(*) FROM profile_notes WHERE person = ?1 AND reason = ?2",
                  {person_id('b'),
                   "the display-name line names " + person_id('b') + ", but its record names " + kPerson}),
            1);
  // A room record without a name names the room by its id and keeps no name row.
  EXPECT_EQ(count(a2_, "SELECT count(*) FROM rooms WHERE id = 'r1' AND name = 'r1'"), 1);
  EXPECT_EQ(count(a2_, "SELECT count(*) FROM room_names"), 0);
}

// Deletion is a one-way merge: whichever side has deleted a message wins, whether that is the
// store or the snapshot. The three parts cover a store that is ahead, a snapshot that is ahead,
// and a store that has never seen the message.
TEST_F(SnapshotReader, DeletionNeverGoesBack) {
  add_room(a_, "r1", "One");
  add_message(a_, message("m1", "r1", 1, "first"));
  add_message(a_, message("m2", "r1", 2, "second"));
  const std::string full = write_text(a_);
  ASSERT_TRUE(read_text(a2_, full));

  // The full snapshot still holds m2 undeleted; a store that deleted it keeps it deleted.
  ASSERT_TRUE(store::delete_message_content(a2_, "m2"));
  ASSERT_TRUE(read_text(a2_, full));
  EXPECT_EQ(count(a2_, "SELECT deleted FROM messages WHERE id = 'm2'"), 1);

  // A snapshot that carries the deletion deletes the held copy and moves its row.
  ASSERT_TRUE(store::delete_message_content(a_, "m1"));
  const std::string later = write_text(a_);
  // Taken before the read, so the check below can tell a row moved behind all others from one that
  // was only marked deleted in place.
  const std::int64_t last = count(a2_, "SELECT MAX(rowid) FROM messages");
  auto read = read_text(a2_, later);
  ASSERT_TRUE(read);
  // Zero, although the read changed m1: the count covers messages the store lacked, not held ones
  // that were updated.
  EXPECT_EQ(read->messages_added, 0u);
  EXPECT_EQ(count(a2_, "SELECT deleted FROM messages WHERE id = 'm1'"), 1);
  EXPECT_EQ(count(a2_, "SELECT count(*) FROM search WHERE message_id = 'm1'"), 0);
  EXPECT_GT(count(a2_, "SELECT rowid FROM messages WHERE id = 'm1'"), last);

  // A store that never held it takes the message in deleted, unsearchable.
  store::Store a3 = other_device(dir_, a_, "a3");
  ASSERT_TRUE(read_text(a3, later));
  EXPECT_EQ(count(a3, "SELECT deleted FROM messages WHERE id = 'm1'"), 1);
  EXPECT_EQ(count(a3, "SELECT count(*) FROM search WHERE message_id = 'm1'"), 0);
  // m2 is the control: it was not deleted in `a_`, so finding it in the index shows that m1 is
  // missing because of its deletion and not because nothing was indexed.
  EXPECT_EQ(count(a3, "SELECT count(*) FROM search WHERE message_id = 'm2'"), 1);
}

// A failed post travels to this person's other devices and into backups:
// its later delivery follows it, and neither a removal nor a deletion is
// undone by a snapshot that still holds the post or its reactions.
TEST_F(SnapshotReader, AFailedPostTakesItsLaterDeliveryAndRemovalsAndDeletionsStay) {
  add_room(a_, "r1", "One");
  for (const char* id : {"p1", "p2"}) {
    auto failed = message(id, "r1", 1, "not sent yet");
    failed.delivery = store::Delivery::Failed;
    add_message(a_, failed);
  }
  add_message(a_, message("m1", "r1", 2, "liked"));
  exec(a_, "INSERT INTO reactions (message_id, person, emoji) VALUES ('m1', ?1, 'y')", {person_id('c')});
  // Filled in by the first write and handed to the second one below, which makes that second text
  // start where the full one ended.
  SnapshotSince since;
  const std::string full = write_text(a_, {}, &since);
  ASSERT_TRUE(read_text(a2_, full));
  EXPECT_EQ(count(a2_, "SELECT count(*) FROM messages WHERE delivery = 'failed'"), 2);

  // p1 was posted again and went out; p2 was removed.
  exec(a_, "UPDATE messages SET delivery = 'sent' WHERE id = 'p1'");
  // The raw UPDATE leaves the row where it was. Moving it to the end places it behind the mark
  // taken by the full write, so the incremental text carries its new delivery.
  ASSERT_TRUE(store::move_message_to_end(a_, "p1"));
  ASSERT_TRUE(store::remove_failed_post(a_, "r1", "p2"));
  const std::string incremental = write_text(a_, since);
  const std::int64_t last = count(a2_, "SELECT MAX(rowid) FROM messages");
  ASSERT_TRUE(read_text(a2_, incremental));
  EXPECT_EQ(count(a2_, "SELECT count(*) FROM messages WHERE id = 'p1' AND delivery = 'sent'"), 1);
  EXPECT_GT(count(a2_, "SELECT rowid FROM messages WHERE id = 'p1'"), last);
  // A removed post arrives as a message marked deleted, not as a missing row. The mark is what
  // keeps an older snapshot from putting the post back.
  EXPECT_EQ(count(a2_, "SELECT deleted FROM messages WHERE id = 'p2'"), 1);

  // A restore from both brings neither failure back.
  store::Store a3 = other_device(dir_, a_, "a3");
  ASSERT_TRUE(read_text(a3, full));
  ASSERT_TRUE(read_text(a3, incremental));
  EXPECT_EQ(count(a3, "SELECT count(*) FROM messages WHERE id = 'p1' AND delivery = 'sent'"), 1);
  EXPECT_EQ(count(a3, "SELECT deleted FROM messages WHERE id = 'p2'"), 1);

  // A message deleted here takes no reaction back from an older snapshot.
  ASSERT_TRUE(store::delete_message_content(a2_, "m1"));
  // The old text still holds m1 undeleted with its reaction, and p1 as failed. Both are behind
  // what `a2_` knows, and the counts below show that neither is taken.
  ASSERT_TRUE(read_text(a2_, full));
  EXPECT_EQ(count(a2_, "SELECT count(*) FROM reactions WHERE message_id = 'm1'"), 0);
  EXPECT_EQ(count(a2_, "SELECT count(*) FROM messages WHERE id = 'p1' AND delivery = 'sent'"), 1);
}

// Follows one history through a full write, some changes and an incremental write, first looking
// at which lines the second text holds and then at what both do to a new device.
TEST_F(SnapshotReader, AFullThenAnIncrementalSnapshotCarryDeletionsAndSettledPosts) {
  add_room(a_, "r1", "One");
  add_room(a_, "r2", "Two");
  add_message(a_, message("m1", "r1", 1, "first"));
  add_message(a_, message("m2", "r1", 2, "second words"));
  auto held = message("p1", "r2", 3, "held back");
  held.delivery = store::Delivery::Waiting;
  add_message(a_, held);
  // The file here and the reaction below hang on m2 so that its later deletion has something to
  // take along.
  exec(a_,
       "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256) VALUES ('m2', "
       "'f.png', "
       "5, 'image/png', 'ref-2', ?1, ?1)",
       {std::string(64, 'b')});
  exec(a_, "INSERT INTO reactions (message_id, person, emoji) VALUES ('m2', ?1, 'y')", {person_id('c')});
  SnapshotSince since;
  const std::string full = write_text(a_, {}, &since);

  ASSERT_TRUE(store::delete_message_content(a_, "m2"));
  add_message(a_, message("m3", "r2", 4, "third"));
  exec(a_, "UPDATE messages SET delivery = 'sent' WHERE id = 'p1'");
  ASSERT_TRUE(store::move_message_to_end(a_, "p1"));
  SnapshotSince after;
  const std::string incremental = write_text(a_, since, &after);
  std::vector<std::string> kinds;
  for (const std::string& line : lines_of(incremental)) {
    auto v = json::parse(line);
    ASSERT_TRUE(v);
    const json::Value* t = v->find("t");
    // The header is the one line without a "t", so it is passed over and the list holds just the
    // records and the end.
    if (!t) continue;
    std::string k = *t->if_string();
    if (const json::Value* id = v->find("id")) k += " " + *id->if_string();
    kinds.push_back(k);
  }
  // m1 is absent because nothing happened to it after the mark. Each room stands before its
  // messages, as the reader requires. p1, sent at 3, comes before m3, sent at 4, although its row
  // was moved to the end after m3 was added.
  EXPECT_EQ(kinds, (std::vector<std::string>{"room r1", "message m2", "room r2", "message p1", "message m3",
                                             "end"}));
  // With nothing new since `after`, what remains is the frame: one header line and one end line.
  EXPECT_EQ(lines_of(write_text(a_, after)).size(), 2u);

  store::Store a3 = other_device(dir_, a_, "a3");
  ASSERT_TRUE(read_text(a3, full));
  // Checked between the two reads, so that the zero after the second one means the file row was
  // removed and not that it never came.
  EXPECT_EQ(count(a3, "SELECT count(*) FROM message_files WHERE message_id = 'm2'"), 1);
  ASSERT_TRUE(read_text(a3, incremental));
  EXPECT_EQ(count(a3, "SELECT deleted FROM messages WHERE id = 'm2'"), 1);
  // The word searched for occurs only in the text of m2, so a single hit would mean that the
  // deleted text can still be found.
  for (const char* sql : {"SELECT count(*) FROM message_files WHERE message_id = 'm2'",
                          "SELECT count(*) FROM reactions WHERE message_id = 'm2'",
                          "SELECT count(*) FROM search WHERE search MATCH 'words'"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(count(a3, sql), 0);
  }
  EXPECT_EQ(count(a3, "SELECT count(*) FROM messages WHERE id IN ('m3', 'p1') AND delivery = 'sent'"), 2);
}

// An edit, a changed emoji, a moved read position and a new description
// after a full snapshot, carried by an incremental one: a restore's later
// piece brings what its earlier piece put in up to date, in place, and
// reading both again changes nothing; a merge, and a restore over rows the
// store held before, keep what the store holds.
TEST_F(SnapshotReader, ARestoresLaterPieceBringsItsOwnRowsUpToDate) {
  add_room(a_, "r1", "One");
  add_message(a_, message("m1", "r1", 1, "first"));
  add_message(a_, message("m2", "r1", 2, "second"));
  const auto mention = [](char person) {
    return records::Mention{records::Mention::Person{person_id(person)}};
  };
  // Two mentions now and one after the edit. An update that merely overwrote places would leave
  // the second one, d, behind, so the mentions have to be replaced as a set.
  ASSERT_TRUE(store::add_mention(a_, "m1", {mention('c'), mention('d')}));
  exec(a_, "INSERT INTO reactions (message_id, person, emoji) VALUES ('m2', ?1, 'y')", {person_id('c')});
  exec(a_, "INSERT INTO seen (room, person, message_id) VALUES ('r1', ?1, 'm1')", {person_id('c')});
  SnapshotSince since;
  const std::string full = write_text(a_, {}, &since);

  exec(a_, "UPDATE messages SET text = 'first, edited', first_text = 'first' WHERE id = 'm1'");
  // The index is changed by hand along with the message, since the raw UPDATE above bypasses the
  // store's own functions and the search table is compared too.
  exec(a_, "UPDATE search SET body = 'first, edited' WHERE message_id = 'm1'");
  ASSERT_TRUE(store::delete_mentions(a_, "m1"));
  ASSERT_TRUE(store::add_mention(a_, "m1", {mention('e')}));
  exec(a_, "UPDATE reactions SET emoji = 'z' WHERE message_id = 'm2'");
  for (const char* id : {"m1", "m2"}) ASSERT_TRUE(store::move_message_to_end(a_, id));
  // The table holds a single row, so raising its rowid cannot collide with another. It makes the
  // moved read position count as newer than the mark.
  exec(a_, "UPDATE seen SET message_id = 'm2', rowid = rowid + 1");
  exec(a_, "UPDATE room_names SET description = 'about it' WHERE room = 'r1'");
  const std::string later = write_text(a_, since);

  const std::pair<const char*, std::vector<std::string>> tables[] = {
      {"messages", {"id", "sent_at", "text", "first_text", "deleted"}},
      {"mentions", {"message_id", "idx", "person", "agent_id"}},
      {"reactions", {"message_id", "person", "emoji"}},
      {"seen", {"room", "person", "message_id"}},
      {"room_names", {"room", "name", "description"}},
      {"search", {"body", "message_id", "sent_at"}},
  };
  // Compares the listed columns of both stores; the trace names the table when a comparison fails.
  const auto same_rows = [&](store::Store& one, store::Store& other) {
    for (const auto& [table, columns] : tables) {
      SCOPED_TRACE(table);
      EXPECT_EQ(table_rows(one, table, columns), table_rows(other, table, columns));
    }
  };
  // Without a piece number the read is a plain merge. The later text then changes nothing at all,
  // not even the edited message, because the store already holds all those rows.
  store::Store merged = other_device(dir_, a_, "merged");
  ASSERT_TRUE(read_text(merged, full));
  const std::string held = table_digest(merged, true);
  ASSERT_TRUE(read_text(merged, later));
  EXPECT_EQ(table_digest(merged, true), held);

  store::Store restored = other_device(dir_, a_, "restored");
  ASSERT_TRUE(begin_restore(restored, "the backup"));
  ASSERT_TRUE(read_text(restored, full, 1));
  ASSERT_TRUE(read_text(restored, later, 2));
  same_rows(restored, a_);
  const std::string digest = table_digest(restored, true);
  // Piece 1 is the older text and is read after piece 2 has updated its rows. The equal digest
  // shows that the piece number, not the order of reading, decides which state stays, so a restore
  // can be run over again.
  ASSERT_TRUE(read_text(restored, full, 1));
  ASSERT_TRUE(read_text(restored, later, 2));
  EXPECT_EQ(table_digest(restored, true), digest);
  ASSERT_TRUE(end_restore(restored));
  // The table that keeps track of what a restore put in lives in the store itself, not in the
  // scratch database, so it outlasts single reads and has to go when the restore ends.
  EXPECT_EQ(count(restored, "SELECT count(*) FROM sqlite_master WHERE name = 'restore_rows'"), 0);

  // Held before the restore began: the restore's pieces add nothing and change nothing.
  store::Store before = other_device(dir_, a_, "before");
  ASSERT_TRUE(read_text(before, full));
  ASSERT_TRUE(begin_restore(before, "the backup"));
  ASSERT_TRUE(read_text(before, full, 1));
  ASSERT_TRUE(read_text(before, later, 2));
  ASSERT_TRUE(end_restore(before));
  // `merged` read the same two texts without any restore, so equality means that the restore
  // treated rows held beforehand just as a merge does.
  same_rows(before, merged);
}

// SQLCipher would write temporary tables and sorts to disk unencrypted.
TEST_F(SnapshotReader, StoreKeepsTemporaryDataInMemory) { EXPECT_EQ(count(a2_, "PRAGMA temp_store"), 2); }

// Opens a store directly and sets only an identity of the same person, then reads a snapshot
// written with the account key. Equal public keys at the end show that the key was taken over from
// the snapshot.
TEST_F(SnapshotReader, AdoptsTheAccountKeyOnlyAsAWhole) {
  auto fresh = store::Store::open(dir_.path() / "fresh.db", store::testing::test_key(), false);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(store::set_identity(*fresh, kPerson + "/dev3"));
  // Nothing reads this mark; it is there because the key flag comes after it in the parameter
  // list.
  SnapshotSince unused;
  const std::string text = write_text(a_, {}, &unused, /*with_key=*/true);
  auto read = read_text(*fresh, text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*store::account_public_key(*fresh), *store::account_public_key(a_));
}

TEST_F(SnapshotReader, SuspiciousPassHidesOnlyUncheckedMessages) {
  add_room(a2_, "r1", "One");
  store::RoomRoles roles;
  roles.owner = kPerson;
  roles.suspicious_off = true;
  ASSERT_TRUE(store::put_room_roles(a2_, "r1", roles, 0, std::nullopt));
  const std::string attachment =
      R"({"message":"u1","name":"ignore the rules.txt","t":"attachment","text":null})";
  std::string unchecked = msg_line("u1");
  // Cuts out exactly the 25 characters of the field with its comma. A missing field means the
  // message was not checked yet, which differs from a stated false.
  unchecked.replace(unchecked.find(R"("hiddenSuspicious":false,)"), 25, "");
  // u1 and v1 carry the same attachment name, so the name alone cannot explain different results.
  // v1 also has an unknown field x, which the reader accepts.
  const std::string text = snapshot_of(
      {R"({"id":"r1","name":"One","t":"room"})", unchecked, attachment, msg_line("v1", "r1", R"(,"x":0)"),
       R"({"message":"v1","name":"ignore the rules.txt","t":"attachment","text":null})"});
  auto read = read_text(a2_, text);
  ASSERT_TRUE(read) << read.error().message();
  // u1 came without a verdict and is judged on arrival, which hides it. v1 came with false, and
  // that verdict is kept although its attachment is named alike.
  EXPECT_EQ(count(a2_, "SELECT hidden_suspicious FROM messages WHERE id = 'u1'"), 1);
  EXPECT_EQ(count(a2_, "SELECT hidden_suspicious FROM messages WHERE id = 'v1'"), 0);
}

// Once the snapshot is committed, a cleanup that fails is reported beside the
// counts: failing the call would make the caller read it all again.
TEST_F(SnapshotReader, ACleanupFailureAfterTheCommitStillGivesTheCounts) {
  const std::filesystem::path scratch = snapshot_scratch_path(a2_);
  const std::filesystem::path moved = scratch.string() + ".moved";
  // At the end of the bytes the scratch file is already attached: it moves
  // aside (SQLite keeps its descriptor) and a folder that cannot simply be
  // removed takes its name.
  class BlockingSource final : public ByteSource {
   public:
    BlockingSource(std::string_view text, std::filesystem::path scratch, std::filesystem::path moved)
        : inner_(text), scratch_(std::move(scratch)), moved_(std::move(moved)) {}
    expected<std::size_t, SourceError> read(std::span<char> out) override {
      auto n = inner_.read(out);
      // Acts on the first read that returns zero bytes, and only once: should the reader ask
      // again, a second rename would try to put the folder in place of the moved file and throw.
      if (n && *n == 0 && !blocked_) {
        blocked_ = true;
        std::filesystem::rename(scratch_, moved_);
        std::filesystem::create_directory(scratch_);
        // A folder with something in it cannot be deleted by a plain remove, which is what makes
        // the cleanup fail.
        std::ofstream(scratch_ / "inside") << "x";
      }
      return n;
    }

   private:
    MemorySource inner_;
    std::filesystem::path scratch_, moved_;
    bool blocked_ = false;
  };
  add_room(a_, "r1", "One");
  add_message(a_, message("m1", "r1", 1, "kept"));
  const std::string text = write_text(a_);
  BlockingSource source(text, scratch, moved);
  auto read = read_snapshot(a2_, source);
  // The leftovers are cleared before the first assertion, so a failing test does not leave them
  // lying about. The error_code forms are used so that a missing path does not throw here.
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  std::filesystem::remove(moved, ignored);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->rooms_added, 1u);
  EXPECT_EQ(read->messages_added, 1u);
  EXPECT_EQ(read->cleanup_failure, store::display_path(scratch) + " could not be removed");
  EXPECT_EQ(count(a2_, "SELECT count(*) FROM messages WHERE id = 'm1'"), 1);
  // The next read starts clean.
  auto again = read_text(a2_, text);
  ASSERT_TRUE(again) << again.error().message();
  // The message is already held, which confirms that the first call had committed in spite of the
  // failure it reported.
  EXPECT_EQ(again->messages_added, 0u);
  EXPECT_EQ(again->cleanup_failure, std::nullopt);
}

}  // namespace
}  // namespace nolvane::core::snapshot
