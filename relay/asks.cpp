#include "relay/asks.h"

#include "base/encoding.h"
#include "crypto/random.h"
#include "relay/ids.h"
#include "relay/person_scope.h"
#include "relay/room_state.h"

namespace nolvane::relay {
namespace {

using Fail = std::unexpected<Refusal>;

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
  notice.set("kind", ask.kind);
  if (ask.kind == "files") {
    auto refs = json::parse(ask.refs);
    notice.set("refs", refs ? std::move(*refs) : json::Value(json::Array()));
  } else {
    notice.set("from", ask.from);
    notice.set("to", ask.to);
  }
}

std::string asked_notice(const AskRow& ask) {
  json::Value notice;
  notice.set("t", "asked");
  put_what(notice, ask);
  notice.set("id", ask.id);
  notice.set("by", ask.asker);
  notice.set("room", ask.room);
  return json::write(notice);
}

std::expected<json::Array, Refusal> refs_member(Relay& relay, const Json& request) {
  const auto* v = request.find("refs");
  const json::Array* refs = v ? v->if_array() : nullptr;
  if (!refs) return Fail(refuse("malformed request: refs is not a list"));
  if (refs->empty()) return Fail(refuse("malformed request: refs is empty"));
  if (refs->size() > relay.settings().max_ask_refs) return Fail(refuse("an ask names at most 1000 files"));
  for (const auto& ref : *refs) {
    if (!ref.if_string() || !is_file_ref(*ref.if_string()))
      return Fail(refuse("malformed request: refs holds something that is not a file reference"));
  }
  return *refs;
}

// An ask past its keep time is gone, whether or not the sweep has run.
std::optional<AskRow> find_ask(Relay& relay, std::string_view id, std::string_view person) {
  return must(relay.db().query_optional<AskRow>(
      "SELECT id, asker, room, kind, refs, from_place, to_place FROM asks WHERE id = ?1 AND person = ?2 AND "
      "created >= ?3",
      {id, person, relay.now() - relay.settings().ask_keep_ms},
      [](const sqlite::Row& r) -> expected<AskRow, sqlite::Error> {
        AskRow a;
        NV_TRY(a.id, r.text(0));
        NV_TRY(a.asker, r.text(1));
        NV_TRY(a.room, r.text(2));
        NV_TRY(a.kind, r.text(3));
        NV_TRY(std::optional<std::string> refs, r.opt_text(4));
        NV_TRY(std::optional<std::int64_t> from, r.opt_integer(5));
        NV_TRY(std::optional<std::int64_t> to, r.opt_integer(6));
        a.refs = refs.value_or("[]");
        a.from = static_cast<std::uint64_t>(from.value_or(0));
        a.to = static_cast<std::uint64_t>(to.value_or(0));
        return a;
      }));
}

// The files of a files answer: a list of {ref, blob}.
std::expected<json::Array, Refusal> answered_files(Relay& relay, const Json& request) {
  const auto* v = request.find("files");
  const json::Array* files = v ? v->if_array() : nullptr;
  if (!files) return Fail(refuse("malformed request: files is not a list"));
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
    ask.refs = json::write(json::Value(std::move(refs)));
  } else if (kind == "history") {
    NV_TRY(ask.from, member_u64(request, "from"));
    NV_TRY(ask.to, member_u64(request, "to"));
    if (ask.to < ask.from) return Fail(refuse("malformed request: to is before from"));
  } else {
    return Fail(refuse("malformed request: kind is neither files nor history"));
  }
  NV_TRY(RoomRow room, require_member(relay, room_id, sender.identity));
  ask.room = room.room;
  NV_TRY_VOID(take_person_write(relay, sender, "ask"));
  ask.id = hex_encode(crypto::random_bytes_or_throw(16, "the relay's random source failed"));
  auto tx = begin_write(relay.db());
  std::optional<std::int64_t> from, to;
  std::optional<std::string> refs;
  if (kind == "files") {
    refs = ask.refs;
  } else {
    from = stored(ask.from);
    to = stored(ask.to);
  }
  run(relay.db(),
      "INSERT INTO asks (id, person, asker, room, kind, refs, from_place, to_place, created) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {ask.id, sender.person, sender.identity, ask.room, kind, refs, from, to, relay.now()});
  commit(tx);
  std::string notice = asked_notice(ask);
  for (const auto& device : person_devices(relay.db(), sender.person)) {
    if (device != sender.identity) relay.hub().send(device, notice);
  }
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
      NV_TRY(Bytes key, member_base64(request, "key"));
      notice.set("key", base64_encode(key));
    }
  }
  notice.set("id", ask->id);
  notice.set("room", ask->room);
  std::string text = json::write(notice);
  bool live = relay.hub().is_live(ask->asker);
  auto tx = begin_write(relay.db());
  run(relay.db(), "UPDATE asks SET answered = 1 WHERE id = ?1", {ask->id});
  // An asker away gets the answer after its next ready.
  if (!live) {
    run(relay.db(), "INSERT INTO answered_queue (identity, notice, created) VALUES (?1, ?2, ?3)",
        {ask->asker, text, relay.now()});
  }
  commit(tx);
  if (live) relay.hub().send(ask->asker, text);
  return std::string();
}

std::vector<std::string> ask_catch_up_frames(Relay& relay, const Sender& sender) {
  std::vector<std::string> frames;
  std::int64_t open_since = relay.now() - relay.settings().ask_keep_ms;
  for (const auto& id : texts(relay.db(),
                              "SELECT id FROM asks WHERE person = ?1 AND asker != ?2 AND answered = 0 AND "
                              "created >= ?3 ORDER BY created, id",
                              {sender.person, sender.identity, open_since})) {
    if (auto ask = find_ask(relay, id, sender.person)) frames.push_back(asked_notice(*ask));
  }
  auto tx = begin_write(relay.db());
  for (auto& notice : texts(
           relay.db(), "SELECT notice FROM answered_queue WHERE identity = ?1 AND created >= ?2 ORDER BY id",
           {sender.identity, relay.now() - relay.settings().answered_keep_ms})) {
    frames.push_back(std::move(notice));
  }
  run(relay.db(), "DELETE FROM answered_queue WHERE identity = ?1", {sender.identity});
  commit(tx);
  return frames;
}

void sweep_asks(Relay& relay, std::int64_t now) {
  auto tx = begin_write(relay.db());
  run(relay.db(), "DELETE FROM asks WHERE created < ?1", {now - relay.settings().ask_keep_ms});
  run(relay.db(), "DELETE FROM answered_queue WHERE created < ?1", {now - relay.settings().answered_keep_ms});
  commit(tx);
}

}  // namespace nolvane::relay
