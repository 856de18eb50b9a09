// The check pass over snapshot records.
#include "core/snapshot/checks.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "core/records/message.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "proto/identity.h"

namespace nolvane::core::snapshot {
namespace {

using store::Row;
using store::StoreError;

// Refuses a snapshot whose records are malformed, out of order or for another account, before the
// apply pass changes the store. check_snapshot_records walks the staged lines in order and hands
// each parsed record to check_record, which picks its branch by the record's type and reads fields
// through the small readers. Rooms and messages leave their ids in scratch tables as they pass,
// and later records are tested against those tables, so a parent has to come before whatever names
// it. The accountKey record is set aside and compared with the store's own key once the walk is
// done.
expected<void, StoreError> rule(const records::FieldCheck& check) {
  if (!check) return invalid_snapshot("a snapshot record is not valid: " + check.error().text);
  return {};
}

expected<void, StoreError> entry_size(std::string_view label, std::string_view text) {
  // The size is counted in bytes, not characters, and the limit itself passes: 1048576 bytes is
  // accepted, 1048577 is refused.
  if (text.size() > kMaxEntryBytes) {
    return invalid_snapshot(
        fmt::format("{} is {} bytes; a message entry is at most {}", label, text.size(), kMaxEntryBytes));
  }
  return {};
}

expected<void, StoreError> held_earlier(store::Connection& conn, std::string_view id) {
  // The table holds only the ids check_record has inserted so far, so a message that stands
  // further down the snapshot counts as not held.
  NV_TRY(bool held, conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM snapshot_stage.snapshot_message_ids "
                                         "WHERE id = ?1)",
                                         {id}, [](const Row& r) { return r.flag(0); }));
  if (!held)
    return invalid_snapshot(
        fmt::format("a snapshot record names message {}, which the snapshot does not hold earlier", id));
  return {};
}

expected<void, StoreError> room_held_earlier(store::Connection& conn, std::string_view room) {
  // Works like held_earlier, but over the room ids. Messages, profiles, seen marks and drafts all
  // go through it, so their room record must come first.
  NV_TRY(bool held, conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM snapshot_stage.snapshot_room_ids "
                                         "WHERE id = ?1)",
                                         {room}, [](const Row& r) { return r.flag(0); }));
  if (!held)
    return invalid_snapshot(
        fmt::format("a snapshot record names room {}, which the snapshot does not hold earlier", room));
  return {};
}

// Reads a required text and applies the id rule to it. The key appears in the error for an absent
// field, the label in the error for a badly formed one.
expected<std::string, StoreError> id_field(const json::Value& record, std::string_view key,
                                           std::string_view label) {
  NV_TRY(std::string value, snapshot_text(record, key));
  NV_TRY_VOID(rule(records::check_id_text(label, value)));
  return value;
}

}  // namespace

unexpected<StoreError> invalid_snapshot(std::string text) {
  return unexpected(StoreError::invalid(std::move(text)));
}

expected<std::string, StoreError> snapshot_text(const json::Value& record, std::string_view key) {
  // An absent key and a value that is not a string end in the same error. An empty string passes
  // here; a caller that needs more applies its own rule.
  const json::Value* v = record.find(key);
  const std::string* s = v ? v->if_string() : nullptr;
  if (!s) return invalid_snapshot(fmt::format("a snapshot record has no text {}", key));
  return *s;
}

expected<std::optional<std::string>, StoreError> snapshot_optional_text(const json::Value& record,
                                                                        std::string_view key) {
  const json::Value* v = record.find(key);
  // Absent and null both mean "no value", while a value of another type is still an error and is
  // not taken as absent.
  if (!v || v->is_null()) return std::optional<std::string>();
  const std::string* s = v->if_string();
  if (!s) return invalid_snapshot(fmt::format("a snapshot record's {} is not text", key));
  return std::optional<std::string>(*s);
}

expected<std::int64_t, StoreError> snapshot_whole_number(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  // An absent key and a value that does not read as a 64-bit integer share one error. Negative
  // numbers pass, so callers with a lower bound test it themselves.
  std::optional<std::int64_t> n = v ? v->if_int64() : std::nullopt;
  if (!n) return invalid_snapshot(fmt::format("a snapshot record has no whole number {}", key));
  return *n;
}

expected<bool, StoreError> snapshot_flag(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  // The flag is required: absent or null is refused and does not count as false.
  // snapshot_key_change_flags is the lenient counterpart.
  if (!v || v->is_null())
    return invalid_snapshot(fmt::format("a snapshot record has no true-or-false {}", key));
  auto b = v->if_bool();
  if (!b) return invalid_snapshot(fmt::format("a snapshot record's {} is not true or false", key));
  return *b;
}

expected<std::pair<bool, bool>, StoreError> snapshot_key_change_flags(const json::Value& record) {
  // Both flags are optional here, and absent or null reads as false. A value of another type is
  // still refused.
  auto read = [&](std::string_view key) -> expected<bool, StoreError> {
    const json::Value* v = record.find(key);
    if (!v || v->is_null()) return false;
    auto b = v->if_bool();
    if (!b) return invalid_snapshot(fmt::format("a snapshot key change's {} is not true or false", key));
    return *b;
  };
  NV_TRY(bool accepted, read("accepted"));
  NV_TRY(bool taken_back, read("takenBack"));
  // Taking back presupposes accepting, so three of the four combinations pass. A record with only
  // takenBack set to true reads as (false, true) and is refused.
  if (taken_back && !accepted)
    return invalid_snapshot("a snapshot key change is taken back but not accepted");
  return std::pair{accepted, taken_back};
}

expected<Bytes, StoreError> snapshot_key32(const json::Value& record, std::string_view key) {
  NV_TRY(std::string text, snapshot_text(record, key));
  auto bytes = hex_decode(text);
  if (!bytes) return invalid_snapshot(fmt::format("the snapshot's {} is not hex", key));
  // The length is tested after decoding, so 64 hex digits pass, while 62 digits are reported as 31
  // bytes.
  if (bytes->size() != 32) {
    return invalid_snapshot(
        fmt::format("the snapshot's {} is {} bytes; an account key is 32", key, bytes->size()));
  }
  return std::move(*bytes);
}

// Checks only that the text is hex and sets no length. Whether the bytes form an account key is
// decided by parse_account_key in check_snapshot_records.
expected<Bytes, StoreError> snapshot_account_key_hex(const json::Value& record) {
  NV_TRY(std::string text, snapshot_text(record, "key"));
  auto bytes = hex_decode(text);
  if (!bytes) return invalid_snapshot("the snapshot's accountKey is not hex");
  return std::move(*bytes);
}

// Each field is checked right after it is read, so the first bad one in this order decides which
// error is shown. Nothing is looked up in the store or the scratch tables; that the room came
// earlier is tested by check_record.
expected<store::StoredMessage, StoreError> read_snapshot_message(const json::Value& record) {
  store::StoredMessage m;
  NV_TRY(m.id, id_field(record, "id", "a message id"));
  NV_TRY(m.room, id_field(record, "room", "a message room"));
  NV_TRY(m.author, snapshot_text(record, "author"));
  NV_TRY_VOID(rule(records::check_author(m.author)));
  NV_TRY(std::string kind, snapshot_text(record, "authorKind"));
  if (kind == "person") {
    m.author_kind = store::AuthorKind::Person;
  } else if (kind == "agent") {
    m.author_kind = store::AuthorKind::Agent;
  } else {
    return invalid_snapshot(fmt::format("a snapshot message is from {}, not person or agent", kind));
  }
  NV_TRY(m.sent_at, snapshot_whole_number(record, "sentAt"));
  NV_TRY(m.text, snapshot_text(record, "text"));
  NV_TRY_VOID(entry_size("a message text", m.text));
  // Without a review the field keeps its default. The three known words are matched exactly, and
  // any other word is refused, so an unfamiliar review never turns into "no review".
  NV_TRY(auto review, snapshot_optional_text(record, "review"));
  if (review) {
    if (*review == "reviewed") {
      m.review = store::ReviewKind::Reviewed;
    } else if (*review == "edited") {
      m.review = store::ReviewKind::Edited;
    } else if (*review == "automatic") {
      m.review = store::ReviewKind::Automatic;
    } else {
      return invalid_snapshot("a snapshot message has an unknown review " + *review);
    }
    // This relies on author_kind having been set above, so authorKind has to be read before the
    // review.
    if (m.author_kind == store::AuthorKind::Person) {
      return invalid_snapshot("a snapshot message from a person carries a review; only an agent's post does");
    }
  }
  // Only the form of the id is checked. A reply may name a message the snapshot does not hold,
  // since held_earlier is not asked about it.
  NV_TRY(m.reply_to, snapshot_optional_text(record, "replyTo"));
  if (m.reply_to) NV_TRY_VOID(rule(records::check_id_text("a reply_to", *m.reply_to)));
  NV_TRY(m.first_text, snapshot_optional_text(record, "firstText"));
  if (m.first_text) NV_TRY_VOID(entry_size("a first text", *m.first_text));
  NV_TRY(m.deleted, snapshot_flag(record, "deleted"));
  NV_TRY(m.needs_newer, snapshot_flag(record, "needsNewer"));
  // The flag and the text exclude each other: a message marked as needing a newer program is
  // accepted only with an empty text.
  if (m.needs_newer && !m.text.empty())
    return invalid_snapshot("a snapshot message that needs a newer nolvane must carry no text");
  // Unlike deleted and needsNewer, this flag may be absent or null, and the message then keeps its
  // default value.
  if (const json::Value* v = record.find("hiddenSuspicious"); v && !v->is_null()) {
    auto b = v->if_bool();
    if (!b) return invalid_snapshot("a snapshot message's hiddenSuspicious is not a boolean");
    m.hidden_suspicious = *b;
  }
  // Sent is the assumed state, and "failed" is the one word that changes it. Even an explicit
  // "sent" is refused, so each state has a single spelling.
  m.delivery = store::Delivery::Sent;
  if (const json::Value* v = record.find("delivery"); v && !v->is_null()) {
    const std::string* s = v->if_string();
    if (!s || *s != "failed") {
      return invalid_snapshot(
          fmt::format("a snapshot message's delivery is {}, not \"failed\" or absent", json::write(*v)));
    }
    m.delivery = store::Delivery::Failed;
  }
  return m;
}

namespace {

// One record of the check pass; `account_key` collects the accountKey record.
expected<void, StoreError> check_record(store::Connection& conn, std::int64_t n, const json::Value& record,
                                        std::optional<Bytes>& account_key) {
  // A record that is not an object, has no "t", or has a "t" that is not text ends in the same
  // error. Testing for an object first keeps find from being called on other JSON values.
  const json::Value* tv = record.if_object() ? record.find("t") : nullptr;
  const std::string* t = tv ? tv->if_string() : nullptr;
  if (!t) return invalid_snapshot("a snapshot record has no type");
  if (*t == "accountKey") {
    // The key is decoded before the test for a second one, so a second accountKey that is not hex
    // is reported as such. Two equal keys are refused as well.
    NV_TRY(Bytes key, snapshot_account_key_hex(record));
    if (account_key) return invalid_snapshot("the snapshot holds more than one accountKey");
    account_key = std::move(key);
  } else if (*t == "pin") {
    NV_TRY_VOID(id_field(record, "person", "a pin person"));
    NV_TRY_VOID(snapshot_key32(record, "accountKey"));
    NV_TRY_VOID(snapshot_optional_text(record, "nickname"));
    NV_TRY(std::int64_t first_seen, snapshot_whole_number(record, "firstSeen"));
    // Times count from 1970, so zero is the earliest one accepted.
    if (first_seen < 0) return invalid_snapshot("a snapshot pin has a time before 1970");
  } else if (*t == "keyChange") {
    NV_TRY_VOID(id_field(record, "person", "a keyChange person"));
    NV_TRY_VOID(snapshot_key32(record, "oldKey"));
    NV_TRY_VOID(snapshot_key32(record, "newKey"));
    NV_TRY(std::int64_t first_seen, snapshot_whole_number(record, "firstSeen"));
    if (first_seen < 0) return invalid_snapshot("a snapshot key change has a time before 1970");
    NV_TRY_VOID(snapshot_key_change_flags(record));
  } else if (*t == "unaccepted") {
    NV_TRY(std::string identity, snapshot_text(record, "identity"));
    NV_TRY_VOID(rule(records::check_author(identity)));
    NV_TRY_VOID(id_field(record, "person", "an unaccepted person"));
    NV_TRY_VOID(snapshot_key32(record, "accountKey"));
  } else if (*t == "room") {
    NV_TRY(std::string id, id_field(record, "id", "room"));
    NV_TRY(auto name, snapshot_optional_text(record, "name"));
    if (name) NV_TRY_VOID(rule(records::check_room_name(*name)));
    NV_TRY(auto description, snapshot_optional_text(record, "description"));
    if (description) {
      // The name is read first because a description is accepted only together with one. A room
      // with neither passes.
      if (!name) return invalid_snapshot("a snapshot room has a description but no name");
      NV_TRY_VOID(rule(records::check_room_description(*description)));
    }
    // IGNORE lets the same room id appear on several lines without failing on the table's primary
    // key.
    NV_TRY_VOID(
        conn.execute("INSERT OR IGNORE INTO snapshot_stage.snapshot_room_ids (id) VALUES (?1)", {id}));
  } else if (*t == "message") {
    NV_TRY(store::StoredMessage m, read_snapshot_message(record));
    NV_TRY_VOID(room_held_earlier(conn, m.room));
    // Rows are keyed by line number, not by id, so a repeated message id does not fail here. The
    // id goes in after the message's own checks and is then visible to the file, attachment,
    // mention and reaction records below it.
    NV_TRY_VOID(
        conn.execute("INSERT INTO snapshot_stage.snapshot_message_ids (n, id) VALUES (?1, ?2)", {n, m.id}));
  } else if (*t == "file") {
    NV_TRY(std::string message, snapshot_text(record, "message"));
    // The message is looked up before the other fields are read, so a file under an unknown
    // message is reported as that, whatever else is wrong with it.
    NV_TRY_VOID(held_earlier(conn, message));
    NV_TRY(std::string name, snapshot_text(record, "name"));
    NV_TRY_VOID(rule(records::check_file_name("a file name", name)));
    NV_TRY(std::int64_t size, snapshot_whole_number(record, "size"));
    if (size < 0) return invalid_snapshot("a snapshot file is a negative number of bytes");
    NV_TRY(std::string type, snapshot_text(record, "type"));
    NV_TRY_VOID(rule(records::check_file_type("a file type", type)));
    NV_TRY(std::string ref, snapshot_text(record, "ref"));
    NV_TRY_VOID(rule(records::check_ref_text("a file ref", ref)));
    NV_TRY(std::string key, snapshot_text(record, "key"));
    NV_TRY_VOID(rule(records::check_sha256_text("a file key", key)));
    NV_TRY(std::string sha, snapshot_text(record, "sha256"));
    NV_TRY_VOID(rule(records::check_sha256_text("a file sha256", sha)));
  } else if (*t == "attachment") {
    NV_TRY(std::string message, snapshot_text(record, "message"));
    NV_TRY_VOID(held_earlier(conn, message));
    NV_TRY(std::string name, snapshot_text(record, "name"));
    NV_TRY_VOID(rule(records::check_file_name("an attachment name", name)));
    NV_TRY(auto text, snapshot_optional_text(record, "text"));
    if (text) NV_TRY_VOID(entry_size("an attachment text", *text));
  } else if (*t == "mention") {
    NV_TRY(std::string message, snapshot_text(record, "message"));
    NV_TRY_VOID(held_earlier(conn, message));
    NV_TRY(std::int64_t idx, snapshot_whole_number(record, "idx"));
    // Places run from 0 to 31, since kMaxMentions is 32 and place 32 would be the 33rd mention.
    if (idx < 0 || idx >= kMaxMentions) {
      return invalid_snapshot(
          fmt::format("a snapshot mention has place {}; a message holds at most {}", idx, kMaxMentions));
    }
    NV_TRY(std::string person, snapshot_text(record, "person"));
    NV_TRY_VOID(rule(records::check_account_id("a mention person", person)));
    NV_TRY(auto agent, snapshot_optional_text(record, "agent"));
    // The agent is optional, but one that is given must be a full agent id. The error text is
    // written out in the same form rule gives, because is_agent_id yields only yes or no.
    if (agent && !proto::is_agent_id(*agent)) {
      return invalid_snapshot(
          "a snapshot record is not valid: a mention agent: must be exactly 12 lowercase hex characters");
    }
    // The primary key over message and place makes a second mention in the same place fail. That
    // failure comes from the SQL layer, not from invalid_snapshot.
    NV_TRY_VOID(conn.execute(
        "INSERT INTO snapshot_stage.snapshot_mention_slots (message, idx) VALUES (?1, ?2)", {message, idx}));
  } else if (*t == "reaction") {
    NV_TRY(std::string message, snapshot_text(record, "message"));
    NV_TRY_VOID(held_earlier(conn, message));
    NV_TRY_VOID(id_field(record, "person", "a reaction person"));
    NV_TRY(std::string emoji, snapshot_text(record, "emoji"));
    NV_TRY_VOID(rule(records::check_emoji(emoji)));
  } else if (*t == "profile") {
    NV_TRY(std::string room, id_field(record, "room", "a profile room"));
    NV_TRY_VOID(id_field(record, "person", "a profile person"));
    // Record and signature need only be text at this point. Whether the record names the same
    // person as the line is judged when it is applied, where a mismatch is noted and does not fail
    // the snapshot.
    NV_TRY_VOID(snapshot_text(record, "record"));
    NV_TRY_VOID(snapshot_text(record, "sig"));
    NV_TRY_VOID(room_held_earlier(conn, room));
  } else if (*t == "seen") {
    NV_TRY(std::string room, id_field(record, "room", "a seen room"));
    NV_TRY_VOID(id_field(record, "person", "a seen person"));
    // The message id is checked for its form only, so a read position may name a message the
    // snapshot does not hold. Only its room has to come earlier.
    NV_TRY_VOID(id_field(record, "message", "a seen message"));
    NV_TRY_VOID(room_held_earlier(conn, room));
  } else if (*t == "draft") {
    NV_TRY(std::string room, id_field(record, "room", "a draft room"));
    NV_TRY(std::string text, snapshot_text(record, "text"));
    NV_TRY_VOID(entry_size("a draft text", text));
    NV_TRY_VOID(room_held_earlier(conn, room));
  } else {
    // Unknown types are refused, not skipped, so a snapshot is never applied with some of its
    // records silently left out.
    return invalid_snapshot("the snapshot holds a record of an unknown type " + *t);
  }
  return {};
}

}  // namespace

expected<std::optional<Bytes>, StoreError> check_snapshot_records(store::Store& store,
                                                                  std::int64_t line_count) {
  store::Connection& conn = store.connection();
  // The tables are made afresh on each call, so ids from an earlier check cannot satisfy a
  // held-earlier test in this one.
  NV_TRY_VOID(conn.execute_batch(
      "DROP TABLE IF EXISTS snapshot_stage.snapshot_message_ids;"
      "CREATE TABLE snapshot_stage.snapshot_message_ids (n INTEGER PRIMARY KEY, id TEXT NOT NULL);"
      // Every held-earlier test looks an id up; unindexed it would scan.
      "CREATE INDEX snapshot_stage.snapshot_message_ids_id ON snapshot_message_ids (id);"
      "DROP TABLE IF EXISTS snapshot_stage.snapshot_mention_slots;"
      "CREATE TABLE snapshot_stage.snapshot_mention_slots (message TEXT NOT NULL, idx INTEGER NOT NULL, "
      "PRIMARY KEY (message, idx));"
      "DROP TABLE IF EXISTS snapshot_stage.snapshot_room_ids;"
      "CREATE TABLE snapshot_stage.snapshot_room_ids (id TEXT PRIMARY KEY);"));

  std::optional<Bytes> account_key;
  NV_TRY_VOID(
      conn.for_each_row("SELECT n, line FROM snapshot_stage.snapshot_lines WHERE n > 1 AND n < ?1 ORDER BY n",
                        {line_count}, [&](const Row& r) -> expected<bool, StoreError> {
                          NV_TRY(std::int64_t n, r.integer(0));
                          NV_TRY(std::string line, r.text(1));
                          auto record = json::parse(line);
                          if (!record)
                            return invalid_snapshot("a snapshot record is not JSON: " + record.error());
                          NV_TRY_VOID(check_record(conn, n, *record, account_key));
                          return true;
                        }));

  if (account_key) {
    // The bytes are parsed even when the store has no key of its own, so a malformed key fails
    // here and not while it is being adopted.
    auto pair = store::parse_account_key(crypto::SecretBytes(BytesView(*account_key)));
    if (!pair) return invalid_snapshot(pair.error());
    NV_TRY(auto own, store::account_public_key(store));
    // A store without an account key accepts the snapshot's key. One that has a key compares
    // public keys, and a difference fails the whole snapshot.
    if (own && *own != pair->public_key)
      return invalid_snapshot("this history belongs to another account key");
  }
  return account_key;
}

}  // namespace nolvane::core::snapshot
