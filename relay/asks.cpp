/*
 * Lets one device of a person ask the person's other devices for files or a stretch of a room's
 * history, and brings the answer back. ask stores the question and sends it to the others;
 * answer_ask marks it answered and either sends the reply to a live asker or queues it. For
 * devices that were away, a mark function gives the upper row id and the matching batch function
 * reads stored rows up to it. Each row holds the byte size of its notice, so the caps are checked
 * with a sum and no notice is built again.
 */
#include "relay/asks.h"

#include "base/encoding.h"
#include "crypto/random.h"
#include "relay/ids.h"
#include "relay/person_scope.h"
#include "relay/room_state.h"

namespace nolvane::relay {
namespace {

using Fail = std::unexpected<Refusal>;

// One type serves both kinds: refs matters for files, from and to for history, and kind says which
// to read. The unused part keeps its default.
struct AskRow {
  std::string id;
  std::string asker;
  std::string room;
  std::string kind;
  std::string refs;  // the refs as a JSON array text, files asks
  std::uint64_t from = 0, to = 0;
};

// The members both notices copy from the ask: kind, then refs or the range.
void put_what(json::Value& notice, const AskRow& ask) {
  // asked_notice writes these same members by hand, so a change to their names or form has to be
  // made in both places.
  notice.set("kind", ask.kind);
  if (ask.kind == "files") {
    auto refs = json::parse(ask.refs);
    // Stored text that does not parse becomes an empty list, so the notice still has its refs
    // member.
    notice.set("refs", refs ? std::move(*refs) : json::Value(json::Array()));
  } else {
    notice.set("from", ask.from);
    notice.set("to", ask.to);
  }
}

// The refs are spliced in as the JSON text they were written as when the ask
// was checked: a catch-up makes megabytes of these, and reading them again
// only to write them out the same would cost more than the rest.
std::string asked_notice(const AskRow& ask) {
  // Text goes through the JSON writer for its quotes and escapes, while numbers and the stored
  // refs are added as they are. A history ask from 5 to 9 begins
  // {"t":"asked","kind":"history","from":5,"to":9 and ends with id, by and room.
  auto text = [](const std::string& s) { return json::write(json::Value(s)); };
  std::string out = R"({"t":"asked","kind":)" + text(ask.kind);
  if (ask.kind == "files") {
    out += R"(,"refs":)" + ask.refs;
  } else {
    out += R"(,"from":)" + std::to_string(ask.from) + R"(,"to":)" + std::to_string(ask.to);
  }
  out += R"(,"id":)" + text(ask.id) + R"(,"by":)" + text(ask.asker) + R"(,"room":)" + text(ask.room) + "}";
  return out;
}

std::expected<json::Array, Refusal> refs_member(Relay& relay, const Json& request) {
  const auto* v = request.find("refs");
  const json::Array* refs = v ? v->if_array() : nullptr;
  if (!refs) return Fail(refuse("malformed request: refs is not a list"));
  if (refs->empty()) return Fail(refuse("malformed request: refs is empty"));
  // The count is tested before the entries are looked at, so an overlong list is refused without
  // walking it. Repeated references are kept and count towards the limit.
  if (refs->size() > relay.settings().max_ask_refs) return Fail(refuse("an ask names at most 1000 files"));
  for (const auto& ref : *refs) {
    if (!ref.if_string() || !is_file_ref(*ref.if_string()))
      return Fail(refuse("malformed request: refs holds something that is not a file reference"));
  }
  return *refs;
}

// id, asker, room, kind, refs, from_place, to_place from column `first` on.
expected<AskRow, sqlite::Error> read_ask(const sqlite::Row& r, int first) {
  // find_ask reads from column 0; open_asks_batch passes 1 because the rowid stands in front. A
  // history ask has NULL refs and a files ask NULL places, which become [] and 0 here.
  AskRow a;
  NV_TRY(a.id, r.text(first));
  NV_TRY(a.asker, r.text(first + 1));
  NV_TRY(a.room, r.text(first + 2));
  NV_TRY(a.kind, r.text(first + 3));
  NV_TRY(std::optional<std::string> refs, r.opt_text(first + 4));
  NV_TRY(std::optional<std::int64_t> from, r.opt_integer(first + 5));
  NV_TRY(std::optional<std::int64_t> to, r.opt_integer(first + 6));
  a.refs = refs.value_or("[]");
  a.from = static_cast<std::uint64_t>(from.value_or(0));
  a.to = static_cast<std::uint64_t>(to.value_or(0));
  return a;
}

// An ask past its keep time is gone, whether or not the sweep has run.
std::optional<AskRow> find_ask(Relay& relay, std::string_view id, std::string_view person) {
  // The person is part of the lookup, so an id alone does not open someone else's ask. Asks
  // already answered are found too, so a second device can still send its own answer.
  return must(relay.db().query_optional<AskRow>(
      "SELECT id, asker, room, kind, refs, from_place, to_place FROM asks WHERE id = ?1 AND person = ?2 AND "
      "created >= ?3",
      {id, person, relay.now() - relay.settings().ask_keep_ms},
      [](const sqlite::Row& r) { return read_ask(r, 0); }));
}

// What the person's open asks take as asked notices: each is sent to every
// other device after each ready, so the total is capped.
std::int64_t open_ask_bytes(Relay& relay, std::string_view person) {
  // SUM over no rows is NULL, which COALESCE turns into 0. Answered asks and those past their keep
  // time no longer count, so either event makes room for new ones.
  return must(relay.db().query_one<std::int64_t>(
      "SELECT COALESCE(SUM(notice_bytes), 0) FROM asks WHERE person = ?1 AND answered = 0 AND created >= ?2",
      {person, relay.now() - relay.settings().ask_keep_ms},
      [](const sqlite::Row& r) { return r.integer(0); }));
}

// The answered notices waiting for `asker`, in bytes.
std::int64_t queued_answer_bytes(Relay& relay, std::string_view asker) {
  return must(relay.db().query_one<std::int64_t>(
      "SELECT COALESCE(SUM(notice_bytes), 0) FROM answered_queue WHERE identity = ?1 AND created >= ?2",
      {asker, relay.now() - relay.settings().answered_keep_ms},
      [](const sqlite::Row& r) { return r.integer(0); }));
}

// The files of a files answer: a list of {ref, blob}.
std::expected<json::Array, Refusal> answered_files(Relay& relay, const Json& request) {
  const auto* v = request.find("files");
  const json::Array* files = v ? v->if_array() : nullptr;
  if (!files) return Fail(refuse("malformed request: files is not a list"));
  // An empty list passes here, unlike in refs_member, so a device can answer without naming a
  // file.
  if (files->size() > relay.settings().max_ask_refs)
    return Fail(refuse("an answer names at most 1000 files"));
  json::Array out;
  for (const auto& file : *files) {
    if (!file.if_object())
      return Fail(refuse("malformed request: files holds something that is not an object"));
    NV_TRY(std::string ref, member_text(file, "ref"));
    NV_TRY(std::string blob, member_text(file, "blob"));
    if (!is_file_ref(ref)) return Fail(refuse("malformed request: ref is not a file reference"));
    if (!is_url_safe_id(blob)) return Fail(refuse("malformed request: blob is not a blob id"));
    // Each entry is built anew from the two checked members, so anything else the answering device
    // put in the object is not passed on.
    out.push_back(json::Object{{"ref", ref}, {"blob", blob}});
  }
  return out;
}

}  // namespace

Outcome ask(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_person_device(sender, "ask"));
  NV_TRY(std::string kind, member_text(request, "kind"));
  NV_TRY(std::string room_id, member_text(request, "room"));
  if (!is_room_id(room_id)) return Fail(refuse("malformed request: room is not a room id"));
  AskRow ask;
  ask.kind = kind;
  ask.asker = sender.identity;
  if (kind == "files") {
    NV_TRY(json::Array refs, refs_member(relay, request));
    // The checked list is turned into text once; the same text is stored in the row and spliced
    // into each asked notice.
    ask.refs = json::write(json::Value(std::move(refs)));
  } else if (kind == "history") {
    NV_TRY(ask.from, member_u64(request, "from"));
    NV_TRY(ask.to, member_u64(request, "to"));
    // Equal ends are allowed: 5 to 5 passes, 5 to 4 is refused.
    if (ask.to < ask.from) return Fail(refuse("malformed request: to is before from"));
  } else {
    return Fail(refuse("malformed request: kind is neither files nor history"));
  }
  NV_TRY(RoomRow room, require_member(relay, room_id, sender.identity));
  ask.room = room.room;
  // Sixteen random bytes give an id of 32 hex characters. It has to be set before the notice is
  // measured below, as it is part of that text.
  ask.id = hex_encode(crypto::random_bytes_or_throw(16, "the relay's random source failed"));
  // Open asks come again after every ready, to each of the person's devices.
  const auto notice_bytes = static_cast<std::int64_t>(asked_notice(ask).size());
  // A total exactly at the cap still passes: with 900 bytes open and a cap of 1000, a notice of
  // 100 is taken and one of 101 refused.
  if (open_ask_bytes(relay, sender.person) + notice_bytes >
      static_cast<std::int64_t>(relay.settings().max_open_ask_bytes))
    return Fail(rate_limited());
  NV_TRY_VOID(take_person_write(relay, sender, "ask"));
  auto tx = begin_write(relay.db());
  // What does not belong to the kind stays unset and is stored as NULL, which read_ask expects.
  std::optional<std::int64_t> from, to;
  std::optional<std::string> refs;
  if (kind == "files") {
    refs = ask.refs;
  } else {
    from = stored(ask.from);
    to = stored(ask.to);
  }
  run(relay.db(),
      "INSERT INTO asks (id, person, asker, room, kind, refs, from_place, to_place, created, notice_bytes) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {ask.id, sender.person, sender.identity, ask.room, kind, refs, from, to, relay.now(), notice_bytes});
  commit(tx);
  // Sent after the commit, so a device that answers at once finds the ask. Devices that are away
  // get the same text from open_asks_batch.
  std::string notice = asked_notice(ask);
  for (const auto& device : person_devices(relay.db(), sender.person)) {
    if (device != sender.identity) relay.hub().send(device, notice);
  }
  // The asker needs this id to match the answered notice, which carries it too.
  return json::write(json::Object{{"id", ask.id}});
}

Outcome answer_ask(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_person_device(sender, "answer"));
  NV_TRY(std::string id, member_text(request, "ask"));
  // Another person's ask is not shown to exist.
  auto ask = find_ask(relay, id, sender.person);
  if (!ask) return Fail(refuse("no such ask"));
  if (ask->asker == sender.identity)
    return Fail(refuse("an ask is answered by another device than the asker"));
  json::Value notice;
  notice.set("t", "answered");
  put_what(notice, *ask);
  if (ask->kind == "files") {
    NV_TRY(json::Array files, answered_files(relay, request));
    notice.set("files", std::move(files));
  } else {
    NV_TRY(std::string blob, member_text(request, "blob"));
    if (!is_url_safe_id(blob)) return Fail(refuse("malformed request: blob is not a blob id"));
    notice.set("blob", blob);
    if (has_member(request, "key")) {
      // Decoding and encoding again refuses a key that is not base64, and passes it on in this
      // encoder's own form.
      NV_TRY(Bytes key, member_base64(request, "key"));
      notice.set("key", base64_encode(key));
    }
  }
  notice.set("id", ask->id);
  notice.set("room", ask->room);
  std::string text = json::write(notice);
  // Read once and used for the cap, the queue and the send, so the answer takes exactly one of the
  // two roads even if the asker connects or leaves meanwhile.
  bool live = relay.hub().is_live(ask->asker);
  // The queue keeps its oldest answers; a newer one past the cap is refused.
  if (!live && queued_answer_bytes(relay, ask->asker) + static_cast<std::int64_t>(text.size()) >
                   static_cast<std::int64_t>(relay.settings().max_queued_answer_bytes))
    return Fail(rate_limited());
  // Marking the ask and queueing the reply share a transaction, so an ask is not closed while the
  // reply for an absent asker is missing from the queue.
  auto tx = begin_write(relay.db());
  // From here on the ask is left out of catch-up batches and of the open byte total.
  run(relay.db(), "UPDATE asks SET answered = 1 WHERE id = ?1", {ask->id});
  // An asker away gets the answer after its next ready.
  if (!live) {
    run(relay.db(),
        "INSERT INTO answered_queue (identity, notice, created, notice_bytes) VALUES (?1, ?2, ?3, ?4)",
        {ask->asker, text, relay.now(), static_cast<std::int64_t>(text.size())});
  }
  commit(tx);
  if (live) relay.hub().send(ask->asker, text);
  return std::string();
}

std::int64_t open_asks_mark(Relay& relay, const Sender& sender) {
  // The mark takes in the person's answered asks and the sender's own as well. It is just an upper
  // bound; open_asks_batch does the filtering.
  return newest_catch_up_id(relay, "SELECT COALESCE(MAX(rowid), 0) FROM asks WHERE person = ?1",
                            {sender.person});
}

CatchUpBatch open_asks_batch(Relay& relay, const Sender& sender, std::int64_t after, std::int64_t up_to,
                             std::size_t max_bytes) {
  // The range leaves out after and includes up_to, so a batch can go on from the last row of the
  // one before without repeating it. Asks stored after the mark was taken stay out.
  return gather_catch_up(
      relay,
      "SELECT rowid, id, asker, room, kind, refs, from_place, to_place FROM asks WHERE person = ?1 AND "
      "asker != ?2 AND answered = 0 AND created >= ?3 AND rowid > ?4 AND rowid <= ?5 ORDER BY rowid",
      {sender.person, sender.identity, relay.now() - relay.settings().ask_keep_ms, after, up_to}, max_bytes,
      [](const sqlite::Row& r) -> CatchUpRow {
        NV_TRY(std::int64_t rowid, r.integer(0));
        NV_TRY(AskRow ask, read_ask(r, 1));
        // The rowid travels with the notice because the place to go on from is a row id, which the
        // notice itself does not hold.
        return std::pair{rowid, asked_notice(ask)};
      });
}

std::int64_t queued_answers_mark(Relay& relay, const Sender& sender) {
  return newest_catch_up_id(relay, "SELECT COALESCE(MAX(id), 0) FROM answered_queue WHERE identity = ?1",
                            {sender.identity});
}

CatchUpBatch queued_answers_batch(Relay& relay, const Sender& sender, std::int64_t after, std::int64_t up_to,
                                  std::size_t max_bytes) {
  CatchUpBatch batch = gather_catch_up(
      relay,
      "SELECT id, notice FROM answered_queue WHERE identity = ?1 AND created >= ?2 AND id > ?3 AND id <= ?4 "
      "ORDER BY id",
      {sender.identity, relay.now() - relay.settings().answered_keep_ms, after, up_to}, max_bytes,
      [](const sqlite::Row& r) -> CatchUpRow {
        NV_TRY(std::int64_t id, r.integer(0));
        NV_TRY(std::string notice, r.text(1));
        return std::pair{id, std::move(notice)};
      });
  // With nothing to hand over, no write transaction is opened.
  if (batch.frames.empty()) return batch;
  // Handed over once: they leave the queue as the batch is queued to go out.
  auto tx = begin_write(relay.db());
  // Rows are read in id order, so everything up to batch.last was handed over or is past its keep
  // time. If 4, 7 and 9 wait and the batch ends at 7, then 4 and 7 go and 9 stays for the next
  // one.
  run(relay.db(), "DELETE FROM answered_queue WHERE identity = ?1 AND id <= ?2",
      {sender.identity, batch.last});
  commit(tx);
  return batch;
}

void sweep_asks(Relay& relay, std::int64_t now) {
  auto tx = begin_write(relay.db());
  // The cut-off matches the reads, which ask for created at or after it: at now = 10000 with a
  // keep time of 4000, a row from 6000 stays and one from 5999 goes. The sweep frees space without
  // changing what readers see, and takes answered and open asks alike.
  run(relay.db(), "DELETE FROM asks WHERE created < ?1", {now - relay.settings().ask_keep_ms});
  run(relay.db(), "DELETE FROM answered_queue WHERE created < ?1", {now - relay.settings().answered_keep_ms});
  commit(tx);
}

}  // namespace nolvane::relay
