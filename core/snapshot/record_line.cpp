// Snapshot lines and the snapshot position.
#include "core/snapshot/record_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "base/unicode.h"

namespace nolvane::core::snapshot {
namespace {

using store::StoreError;

// Automatic breaks out of the switch to the last return, which also gives a value outside the
// enumerators a word instead of running off the end of the function.
std::string_view review_word(store::ReviewKind kind) {
  switch (kind) {
    case store::ReviewKind::Reviewed:
      return "reviewed";
    case store::ReviewKind::Edited:
      return "edited";
    case store::ReviewKind::Automatic:
      break;
  }
  return "automatic";
}

}  // namespace

// An empty string that is present stays "" and does not become null, so a record keeps "no text"
// apart from "empty text".
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// A value that is not an object is refused before anything reaches the sink. Otherwise the line is
// built whole and handed over in one write, with its line feed.
expected<void, StoreError> write_record_line(ByteSink& out, const json::Value& record) {
  if (!record.if_object()) {
    return unexpected(StoreError::db("writing a snapshot record failed: a record is a JSON object"));
  }
  // The JSON writer escapes exactly ", \ and bytes below 0x20, lower-case.
  std::string text = json::write(record, json::KeyOrder::sorted);
  // Line feeds inside the record's texts are escaped by then, so this raw one is the only one in
  // the line, and a reader can split on it.
  text.push_back('\n');
  if (auto written = out.write(text); !written) {
    return unexpected(StoreError::db("writing the snapshot failed: " + written.error()));
  }
  return {};
}

// The order of the set calls has no effect on the output, because the line writer sorts the keys.
json::Value message_record(const store::StoredMessage& m) {
  json::Value v;
  v.set("t", "message");
  v.set("id", m.id);
  v.set("room", m.room);
  v.set("author", m.author);
  v.set("authorKind", m.author_kind == store::AuthorKind::Agent ? "agent" : "person");
  v.set("sentAt", m.sent_at);
  v.set("text", m.text);
  // Null means no review was stored, which is not the same as the word "automatic".
  v.set("review", m.review ? json::Value(review_word(*m.review)) : json::Value());
  v.set("replyTo", text_or_null(m.reply_to));
  v.set("firstText", text_or_null(m.first_text));
  v.set("deleted", m.deleted);
  v.set("needsNewer", m.needs_newer);
  v.set("hiddenSuspicious", m.hidden_suspicious);
  // Only Failed leaves a mark. Any other state, Waiting for one, is written as null, so the record
  // cannot tell those states apart.
  v.set("delivery", m.delivery == store::Delivery::Failed ? json::Value("failed") : json::Value());
  return v;
}

expected<void, StoreError> write_message_record(ByteSink& out, const store::StoredMessage& message) {
  return write_record_line(out, message_record(message));
}

// Overwrites the buffer, so it may be called only once pos_ has reached end_; unread bytes would
// be lost. True means at least one new byte is there.
expected<bool, std::string> LineReader::fill() {
  // Both positions go back to zero first, so the buffer counts as empty if the read fails or the
  // source has ended.
  pos_ = 0;
  end_ = 0;
  while (true) {
    auto n = source_.read(buffer_);
    if (!n) {
      if (n.error().interrupted) continue;
      return unexpected("reading the snapshot failed: " + n.error().text);
    }
    if (*n == 0) {
      // Remembered so that a call after the end does not read the source again.
      ended_ = true;
      return false;
    }
    end_ = *n;
    return true;
  }
}

// Appends stretches of the buffer to the line until a line feed turns up. For reads of "ab",
// "c\nd" and "e\n", the first call joins "ab" and "c" and leaves pos_ at "d"; the second gives
// "de".
expected<bool, std::string> LineReader::next(std::string& line) {
  line.clear();
  // Tells the end of the source from an empty line. After "a\n" the second call sees no byte and
  // returns false; after "a\n\n" it sees a line feed and fails.
  bool any = false;
  bool complete = false;
  while (!complete) {
    if (pos_ == end_) {
      if (ended_) break;
      NV_TRY(bool more, fill());
      if (!more) break;
    }
    any = true;
    const char* from = buffer_.data() + pos_;
    const char* stop = buffer_.data() + end_;
    const char* lf = std::find(from, stop, '\n');
    const auto take = static_cast<std::size_t>(lf - from);
    // Refused before it is held: a line without end would fill memory.
    if (line.size() + take > kMaxLineBytes) {
      return unexpected(fmt::format("a snapshot line is longer than {} bytes", kMaxLineBytes));
    }
    line.append(from, take);
    pos_ += take;
    // With no line feed found, lf equals stop and the buffer is used up, so the loop refills it.
    // Otherwise the line feed is stepped over and the next call starts behind it.
    if (lf != stop) {
      ++pos_;
      complete = true;
    }
  }
  if (!any) return false;
  while (!line.empty() && line.back() == '\r') line.pop_back();
  // Checked on the joined line, not on each read, because a character of several bytes may be
  // split between two reads.
  if (!is_valid_utf8(line))
    return unexpected(std::string("reading the snapshot failed: stream did not contain valid UTF-8"));
  // Comes after the carriage returns are dropped, so a line made only of them is refused too.
  if (line.empty()) return unexpected(std::string("the snapshot has an empty line"));
  return true;
}

// ---- the position ----

namespace {

json::Value map_value(const std::map<std::string, std::int64_t>& map) {
  // Starts as an object explicitly, so that an empty map is written as {} and not as null.
  json::Value v{json::Object{}};
  for (const auto& [room, rowid] : map) v.set(room, rowid);
  return v;
}

expected<std::int64_t, std::string> whole(const json::Value* v, std::string_view key) {
  if (!v) return unexpected(fmt::format("a snapshot position has no {}", key));
  auto n = v->if_int64();
  if (!n) return unexpected(fmt::format("a snapshot position's {} is not a whole number", key));
  return *n;
}

// Needed although parsing text already refuses duplicates, since a caller may pass a value it
// built itself. The set holds views of the keys, not copies.
expected<void, std::string> no_duplicates(const json::Object& object, std::string_view what) {
  std::set<std::string_view> keys;
  for (const json::Member& m : object) {
    if (!keys.insert(m.key).second) {
      return unexpected(fmt::format("a snapshot position holds {} twice in {}", m.key, what));
    }
  }
  return {};
}

expected<std::map<std::string, std::int64_t>, std::string> read_map(const json::Value* v,
                                                                    std::string_view key) {
  std::map<std::string, std::int64_t> out;
  if (!v) return out;
  const json::Object* object = v->if_object();
  if (!object) return unexpected(fmt::format("a snapshot position's {} is not an object", key));
  NV_TRY_VOID(no_duplicates(*object, key));
  for (const json::Member& m : *object) {
    // The label names the room: a value of 1.5 for "r" in seen fails as "a snapshot position's
    // seen of r is not a whole number".
    NV_TRY(std::int64_t n, whole(&m.value, fmt::format("{} of {}", key, m.key)));
    out.emplace(m.key, n);
  }
  return out;
}

}  // namespace

// These keys must stay the same as kKeys in snapshot_since_from_value, or a written position
// cannot be read back.
json::Value snapshot_since_to_value(const SnapshotSince& s) {
  json::Value v;
  v.set("pins", s.pins);
  v.set("key_changes", s.key_changes);
  v.set("unaccepted", s.unaccepted);
  v.set("rooms", s.rooms);
  v.set("messages", map_value(s.messages));
  v.set("profiles", map_value(s.profiles));
  v.set("seen", map_value(s.seen));
  v.set("drafts", map_value(s.drafts));
  return v;
}

expected<SnapshotSince, std::string> snapshot_since_from_value(const json::Value& value) {
  // The order is part of the array form: entry i names both array value i and fields[i], and the
  // reads below rely on those indexes.
  static constexpr std::string_view kKeys[] = {"pins",     "key_changes", "unaccepted", "rooms",
                                               "messages", "profiles",    "seen",       "drafts"};
  // Starts as all null, and null stands for a missing value. [1,2,3,4,{"r":5}] fills five entries,
  // and read_map turns the three null ones into empty maps.
  std::array<const json::Value*, 8> fields{};
  if (const json::Array* array = value.if_array()) {
    // Four is the count of required numbers. The upper bound also keeps the copy loop inside
    // fields.
    if (array->size() < 4 || array->size() > 8) {
      return unexpected(
          fmt::format("a snapshot position is an array of {} values, not 4 to 8", array->size()));
    }
    for (std::size_t i = 0; i < array->size(); ++i) fields[i] = &(*array)[i];
  } else if (const json::Object* object = value.if_object()) {
    NV_TRY_VOID(no_duplicates(*object, "the position"));
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = value.find(kKeys[i]);
  } else {
    return unexpected(std::string("a snapshot position is not a JSON object"));
  }
  SnapshotSince s;
  NV_TRY(s.pins, whole(fields[0], kKeys[0]));
  NV_TRY(s.key_changes, whole(fields[1], kKeys[1]));
  NV_TRY(s.unaccepted, whole(fields[2], kKeys[2]));
  NV_TRY(s.rooms, whole(fields[3], kKeys[3]));
  NV_TRY(s.messages, read_map(fields[4], kKeys[4]));
  NV_TRY(s.profiles, read_map(fields[5], kKeys[5]));
  NV_TRY(s.seen, read_map(fields[6], kKeys[6]));
  NV_TRY(s.drafts, read_map(fields[7], kKeys[7]));
  return s;
}

expected<SnapshotSince, std::string> snapshot_since_from_text(std::string_view text) {
  NV_TRY(json::Value value, json::parse(text, json::DuplicateKeys::refuse));
  return snapshot_since_from_value(value);
}

// Only a missing member gives the zero position. One that is present but malformed is an error, so
// a damaged state does not pass for a fresh start.
expected<SnapshotSince, std::string> snapshot_since_of_state(const json::Value& state) {
  const json::Value* since = state.find("since");
  if (!since) return SnapshotSince{};
  return snapshot_since_from_value(*since);
}

}  // namespace nolvane::core::snapshot
