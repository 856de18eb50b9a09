/*
 * Checks the exact bytes of snapshot lines, the splitting of a source back into lines, and the
 * JSON forms of a position. Writers run against a string in memory or a sink that refuses each
 * write. The line reader runs against sources that hand out small pieces, report interruptions or
 * fail outright. Most cases are tables of rows with a traced name, so a failure shows which row it
 * came from. Error texts of the line writer and reader are compared word for word, so changing one
 * means changing it here.
 */
#include "core/snapshot/record_line.h"

#include <gtest/gtest.h>

#include <deque>

namespace nolvane::core::snapshot {
namespace {

// Compares whole lines, line feed included, so a change in spacing, key order or escaping shows
// up. The records list their keys out of order where sorting is under test.
TEST(RecordLine, WritesCompactSortedEscapedLines) {
  struct Row {
    const char* name;
    json::Value record;
    std::string line;
  };
  const Row rows[] = {
      {"keys come out in byte order",
       json::Value(json::Object{{"t", "room"}, {"name", nullptr}, {"id", "r1"}}),
       R"({"id":"r1","name":null,"t":"room"})"
       "\n"},
      {"short escapes and \\u00xx in lower case",
       json::Value(json::Object{{"text", std::string("a\"b\\c\n\r\t\b\f\x01\x1f", 12)}}),
       R"({"text":"a\"b\\c\n\r\t\b\f\u0001\u001f"})"
       "\n"},
      // DEL, '/' and non-ASCII stay raw.
      {"U+007F and non-ASCII raw", json::Value(json::Object{{"text", "\x7f/\xc3\xa9\xf0\x9f\x98\x80"}}),
       "{\"text\":\"\x7f/\xc3\xa9\xf0\x9f\x98\x80\"}\n"},
      {"negative and large integers", json::Value(json::Object{{"b", -1}, {"a", INT64_MAX}}),
       "{\"a\":9223372036854775807,\"b\":-1}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    MemorySink sink(out);
    ASSERT_TRUE(write_record_line(sink, row.record));
    EXPECT_EQ(out, row.line);
  }
}

// The failure reason is set on purpose: the full comparison would show it if it reached the
// record. The optional fields are left unset and must appear as null, not be left out.
TEST(RecordLine, MessageRecordHasAllFourteenKeys) {
  store::StoredMessage m;
  m.id = "m1";
  m.room = "r1";
  m.author = "p/d";
  m.sent_at = 0;
  m.text = "two\nlines";
  m.delivery = store::Delivery::Failed;
  m.failed_reason = "the relay said no";
  std::string out;
  MemorySink sink(out);
  ASSERT_TRUE(write_message_record(sink, m));
  EXPECT_EQ(
      out,
      R"({"author":"p/d","authorKind":"person","deleted":false,"delivery":"failed","firstText":null,)"
      R"("hiddenSuspicious":false,"id":"m1","needsNewer":false,"replyTo":null,"review":null,"room":"r1",)"
      R"("sentAt":0,"t":"message","text":"two\nlines"})"
      "\n");

  // The second pass takes the other branch of each choice: agent for person, a review word for
  // null, and a delivery state that is not a failure.
  m.author_kind = store::AuthorKind::Agent;
  m.review = store::ReviewKind::Automatic;
  m.delivery = store::Delivery::Waiting;
  // The sink goes on writing into this same string, so it is emptied to keep the searches below
  // from matching the first record.
  out.clear();
  ASSERT_TRUE(write_message_record(sink, m));
  EXPECT_NE(out.find(R"("authorKind":"agent")"), std::string::npos);
  EXPECT_NE(out.find(R"("review":"automatic")"), std::string::npos);
  EXPECT_NE(out.find(R"("delivery":null)"), std::string::npos);
}

// Refuses each write with a fixed text, which lets the test see that text carried into the store
// error.
class FailingSink final : public ByteSink {
 public:
  expected<void, std::string> write(std::string_view) override {
    return unexpected(std::string("disk full"));
  }
};

// The record is a proper object, so it gets past the first check and the error can come only from
// the sink.
TEST(RecordLine, SinkFailureNamesItsReason) {
  FailingSink sink;
  auto written = write_record_line(sink, json::Value(json::Object{{"t", "end"}}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), store::StoreError::Kind::Db);
  EXPECT_EQ(written.error().detail(), "writing the snapshot failed: disk full");
}

// Gives its pieces one read at a time, failing as interrupted between them.
class ChoppySource final : public ByteSource {
 public:
  explicit ChoppySource(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  expected<std::size_t, SourceError> read(std::span<char> out) override {
    // Flipped before use, so the first read is interrupted and then every second one, the read
    // that reports the end included. A reader that did not repeat would fail in each row.
    interrupt_ = !interrupt_;
    if (interrupt_) return unexpected(SourceError{"Interrupted system call", true});
    if (pieces_.empty()) return std::size_t{0};
    const std::string& p = pieces_.front();
    // A piece larger than the reader's buffer is given out over several reads, with at_ marking
    // how far it got. The 16777216 byte line takes 2048 reads of 8192 bytes, and one more for its
    // line feed.
    const std::size_t n = std::min(out.size(), p.size() - at_);
    std::copy_n(p.data() + at_, n, out.data());
    at_ += n;
    // The piece is dropped only after its bytes are copied, as p refers into the deque. Pieces
    // must not be empty: a read of zero bytes means the end.
    if (at_ == p.size()) {
      pieces_.pop_front();
      at_ = 0;
    }
    return n;
  }

 private:
  std::deque<std::string> pieces_;
  std::size_t at_ = 0;
  bool interrupt_ = false;
};

// Each row is read until the end or the first error. Bad rows also list the lines expected before
// the error, so good lines ahead of a bad one must still come out.
TEST(LineReader, SplitsStripsAndRefuses) {
  struct Row {
    const char* name;
    std::deque<std::string> pieces;
    std::vector<std::string> lines;
    std::string error;  // empty: reads to the end
  };
  // Exactly as long as a line may be. One row passes with it, and another adds a single "x" in a
  // second piece, so the limit must hold across reads.
  const std::string at_limit(kMaxLineBytes, 'x');
  const Row rows[] = {
      {"LF lines", {"a\nb\n"}, {"a", "b"}, ""},
      {"last line without LF", {"a\nb"}, {"a", "b"}, ""},
      {"CRLF and several trailing CRs", {"a\r\nb\r\r\n"}, {"a", "b"}, ""},
      {"a CR inside stays", {"a\rb\n"}, {"a\rb"}, ""},
      {"line split across reads", {"ab", "c\nd", "e\n"}, {"abc", "de"}, ""},
      {"nothing at all", {}, {}, ""},
      // Bad rows: where reading stops.
      {"blank line at the end", {"a\n\n"}, {"a"}, "the snapshot has an empty line"},
      {"a line of CRs only", {"a\n\r\r\nb\n"}, {"a"}, "the snapshot has an empty line"},
      {"invalid UTF-8",
       {"a\n\xc3(\n"},
       {"a"},
       "reading the snapshot failed: stream did not contain valid UTF-8"},
      {"a line at the limit passes", {at_limit + "\n"}, {at_limit}, ""},
      {"one byte over the limit", {at_limit, "x\n"}, {}, "a snapshot line is longer than 16777216 bytes"},
  };
  // A fresh source and reader per row, since both keep their place and the reader remembers that
  // it has ended.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChoppySource source(row.pieces);
    LineReader reader(source);
    std::vector<std::string> got;
    std::string line, error;
    while (true) {
      auto more = reader.next(line);
      if (!more) {
        error = more.error();
        break;
      }
      if (!*more) break;
      got.push_back(line);
    }
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(got, row.lines);
  }
}

// The error is not marked as interrupted, so fill must return it at once; repeating the read would
// loop forever here.
TEST(LineReader, ReadFailureIsReported) {
  class Broken final : public ByteSource {
    expected<std::size_t, SourceError> read(std::span<char>) override {
      return unexpected(SourceError{"Input/output error", false});
    }
  } source;
  LineReader reader(source);
  std::string line;
  auto more = reader.next(line);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "reading the snapshot failed: Input/output error");
}

// The table covers what is accepted and refused, then one position is written, compared as text
// and read back. 2^63 is one more than a signed 64-bit number holds, so it must fail, not wrap.
TEST(SnapshotSince, ReadsItsJsonForms) {
  struct Row {
    const char* name;
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"four numbers, maps empty", R"({"pins":5,"key_changes":0,"unaccepted":0,"rooms":2})", true},
      {"extra key ignored", R"({"pins":0,"key_changes":0,"unaccepted":0,"rooms":0,"other":"x"})", true},
      {"negative map value", R"({"pins":0,"key_changes":0,"unaccepted":0,"rooms":0,"messages":{"r":-1}})",
       true},
      {"array form", R"([1,2,3,4,{"r":5}])", true},
      // Bad rows.
      {"no rooms", R"({"pins":0,"key_changes":0,"unaccepted":0})", false},
      {"fraction in a map", R"({"pins":0,"key_changes":0,"unaccepted":0,"rooms":0,"seen":{"r":1.5}})", false},
      {"2^63 in a map",
       R"({"pins":0,"key_changes":0,"unaccepted":0,"rooms":0,"seen":{"r":9223372036854775808}})", false},
      {"a map that is no object", R"({"pins":0,"key_changes":0,"unaccepted":0,"rooms":0,"drafts":[1]})",
       false},
      {"duplicate key", R"({"pins":0,"pins":1,"key_changes":0,"unaccepted":0,"rooms":0})", false},
      {"duplicate room", R"({"pins":0,"key_changes":0,"unaccepted":0,"rooms":0,"seen":{"r":1,"r":2}})",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto since = snapshot_since_from_text(row.text);
    EXPECT_EQ(since.has_value(), row.ok) << (since ? "" : since.error());
  }

  // Room "b" is put in before "a", yet the text must list "a" first. The maps left empty must
  // appear as {}.
  SnapshotSince s;
  s.pins = 5;
  s.rooms = 2;
  s.messages["b"] = 7;
  s.messages["a"] = 3;
  s.drafts["a"] = 1;
  EXPECT_EQ(json::write(snapshot_since_to_value(s), json::KeyOrder::sorted),
            R"({"drafts":{"a":1},"key_changes":0,"messages":{"a":3,"b":7},"pins":5,"profiles":{},"rooms":2,)"
            R"("seen":{},"unaccepted":0})");
  auto back = snapshot_since_from_value(snapshot_since_to_value(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  // A state with other members but no position must read as all zeros, not as an error.
  auto state = json::parse(R"({"other":1})");
  ASSERT_TRUE(state);
  auto zero = snapshot_since_of_state(*state);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, SnapshotSince{});
}

}  // namespace
}  // namespace nolvane::core::snapshot
