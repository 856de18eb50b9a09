/*
 * Turns the relay's JSON for room entries, role records, key resets and invites into typed values,
 * or into an "unexpected answer" error that says what was wrong. Parsing is strict: the list
 * readers stop at the first bad element and return no partial list. A role record has its shape
 * checked here, while whether its text can be read is left to the check the caller passes in.
 * Entries and role chains share that path, so both keep the record text and signature exactly as
 * they were sent.
 */
#include "core/net/entries.h"

#include <fmt/format.h>

#include "core/net/answer.h"
#include "proto/identity.h"

namespace nolvane::core::net {

namespace {

// Treats a member that is null like one that is missing, and finds nothing in a value that is not
// an object. The pointer leads into the given JSON, so it is valid only as long as that is.
const json::Value* present(const json::Value& object, std::string_view name) {
  const json::Value* v = object.if_object() ? object.find(name) : nullptr;
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

}  // namespace

// Checks only that both members are strings. Callers here run check_record on the text afterwards.
expected<records::SignedRoleRecord, NetError> parse_signed_role_record(const json::Value& value) {
  const json::Value* record = value.if_object() ? value.find("record") : nullptr;
  if (record == nullptr || record->if_string() == nullptr)
    return unexpected_answer("a signed role record has no record");
  const json::Value* sig = value.find("sig");
  if (sig == nullptr || sig->if_string() == nullptr)
    return unexpected_answer("a signed role record has no signature");
  return records::SignedRoleRecord{*record->if_string(), *sig->if_string()};
}

// Reads what both kinds of entry share first, then splits: an entry with a record is a role entry,
// any other must carry bytes. The room is used only in error texts.
expected<RoomEntry, NetError> RoomEntry::parse(const json::Value& entry, std::string_view room,
                                               const RoleRecordCheck& check_record) {
  RoomEntry e;
  NV_TRY(e.seq, answer_whole_number(entry, "seq"));
  const json::Value* at = entry.find("at");
  // A missing time and one that is not a whole number get the same error. The value is signed, and
  // no range is checked here.
  std::optional<std::int64_t> at_value = at ? at->if_int64() : std::nullopt;
  if (!at_value) return unexpected_answer("an entry has no time");
  e.at = *at_value;
  NV_TRY(e.from, answer_text(entry, "from"));
  auto identity = proto::parse_identity(e.from);
  // A sender that cannot be parsed as an identity is no error: the text is kept and the entry
  // simply does not count as an agent's.
  e.from_agent = identity && identity->is_agent();

  if (const json::Value* record = present(entry, "record")) {
    // A record excludes bytes and a change mark, so an entry is never both a role entry and a
    // message. Null members do not count, so "bytes": null beside a record is accepted.
    if (present(entry, "bytes")) return unexpected_answer("a role entry also carries bytes");
    NV_TRY(records::SignedRoleRecord signed_record, parse_signed_role_record(*record));
    if (auto readable = check_record(signed_record.record); !readable) {
      return unexpected_answer(
          fmt::format("room {} sent a role entry whose record cannot be read: {}", room, readable.error()));
    }
    if (present(entry, "change")) return unexpected_answer("a role entry also carries a room-change mark");
    e.record = std::move(signed_record);
    // Returning here leaves bytes, repair and change at their defaults for a role entry.
    return e;
  }

  NV_TRY(e.bytes, answer_base64(entry, "bytes"));
  if (e.bytes.empty()) return unexpected_answer("an entry has no bytes");
  // {"at":7} sets repair to 7. A mark that is there but has no usable number fails the entry, so
  // it cannot pass for an ordinary one.
  if (const json::Value* repair = present(entry, "repair")) {
    const json::Value* place = repair->if_object() ? repair->find("at") : nullptr;
    std::optional<std::uint64_t> n = place ? place->if_unsigned() : std::nullopt;
    if (!n) return unexpected_answer("a repair entry has no place");
    e.repair = *n;
  }
  if (const json::Value* change = present(entry, "change")) {
    // The only mark known is the word "room". Any other value, true included, is refused and not
    // skipped.
    const std::string* word = change->if_string();
    if (word == nullptr || *word != "room")
      return unexpected_answer("an entry's change mark is not \"room\"");
    e.change = true;
  }
  return e;
}

expected<std::vector<RoomEntry>, NetError> read_entries(const json::Array& list, std::string_view room,
                                                        const RoleRecordCheck& check_record) {
  std::vector<RoomEntry> out;
  out.reserve(list.size());
  for (const json::Value& element : list) {
    NV_TRY(RoomEntry entry, RoomEntry::parse(element, room, check_record));
    out.push_back(std::move(entry));
  }
  return out;
}

// Here each element is the signed record itself, not an entry around it. The order of the list is
// kept.
expected<std::vector<records::SignedRoleRecord>, NetError> read_roles_chain(
    const json::Array& list, std::string_view room, const RoleRecordCheck& check_record) {
  std::vector<records::SignedRoleRecord> out;
  out.reserve(list.size());
  for (const json::Value& element : list) {
    NV_TRY(records::SignedRoleRecord record, parse_signed_role_record(element));
    if (auto readable = check_record(record.record); !readable) {
      return unexpected_answer(
          fmt::format("room {} sent a role record that cannot be read: {}", room, readable.error()));
    }
    out.push_back(std::move(record));
  }
  return out;
}

// The second argument only picks the error text. Every list is read alike: each element must be a
// string, and its form is not looked at.
expected<std::vector<std::string>, NetError> read_text_list(const json::Array& list, TextList which) {
  const char* text = "";
  switch (which) {
    case TextList::Rejoins:
      text = "a read answer's rejoins holds something that is not an identity";
      break;
    case TextList::Removals:
      text = "a read answer's removals holds something that is not an identity";
      break;
    case TextList::Stranded:
      text = "a read answer's stranded holds something that is not an identity";
      break;
    case TextList::AgentsReady:
      text = "a read answer's agentsReady holds something that is not an agent key";
      break;
    case TextList::HolderAdmins:
      text = "a read answer's holders names an admin that is not an id";
      break;
    case TextList::RemovedDevices:
      text = "the removeDevice answer holds an identity that is not a string";
      break;
  }
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const json::Value& element : list) {
    const std::string* s = element.if_string();
    if (s == nullptr) return unexpected_answer(text);
    out.push_back(*s);
  }
  return out;
}

// An empty people list is valid, a missing one is not.
expected<KeyResets, NetError> parse_key_resets_answer(const json::Value& ok) {
  const json::Value* people = ok.if_object() ? ok.find("people") : nullptr;
  const json::Array* list = people ? people->if_array() : nullptr;
  if (list == nullptr) return unexpected_answer("a keyResets answer has no people list");
  KeyResets out;
  for (const json::Value& element : *list) {
    const std::string* s = element.if_string();
    if (s == nullptr)
      return unexpected_answer("a keyResets answer names something that is not an account id");
    out.people.push_back(*s);
  }
  // Searching ok directly is fine here, since a people list was found and ok is therefore an
  // object.
  const json::Value* at = ok.find("at");
  std::optional<std::int64_t> n = at ? at->if_int64() : std::nullopt;
  if (!n) return unexpected_answer("a keyResets answer has no time");
  // Zero is accepted; -1 is a whole number too, but gets its own error.
  if (*n < 0) return unexpected_answer("a keyResets answer has a negative time");
  out.at = *n;
  return out;
}

// Missing or null means false. A value of another type, such as the text "true", is an error and
// not a guess.
expected<bool, NetError> read_taken_back(const json::Value& invite) {
  const json::Value* v = present(invite, "takenBack");
  if (v == nullptr) return false;
  if (auto b = v->if_bool()) return *b;
  return unexpected_answer("an answer's takenBack is not true or false");
}

expected<InviteView, NetError> parse_invites_answer(const json::Value& invite) {
  InviteView view;
  NV_TRY(view.id, answer_text(invite, "id"));
  const json::Value* created = invite.find("created");
  std::optional<std::int64_t> n = created ? created->if_int64() : std::nullopt;
  if (!n) return unexpected_answer("an answer has no whole number created");
  view.created = *n;
  NV_TRY(view.expires, answer_number(invite, "expires"));
  NV_TRY(view.used_at, answer_number(invite, "usedAt"));
  NV_TRY(view.taken_back, read_taken_back(invite));
  const json::Value* used_by = answer_member(invite, "usedBy");
  const json::Value* nickname = answer_member(invite, "usedByNickname");
  // The user and the nickname are set together or not at all. If either is missing or not a
  // string, both stay unset and the invite is still returned without an error.
  if (used_by && used_by->if_string() && nickname && nickname->if_string()) {
    view.used_by = *used_by->if_string();
    view.used_by_nickname = *nickname->if_string();
  }
  return view;
}

}  // namespace nolvane::core::net
