/*
 * Makes and takes in the signed JSON records that carry a person's name in one room. Making one
 * runs the name and id rules, writes the text and signs a label followed by that text. Taking one
 * in reads the members, checks them, looks up the person's key in the store, verifies the
 * signature, asks about presence and then lets the store decide which record is newer. Signing and
 * verifying build their bytes with the same helper, so they cannot drift apart. A broken rule in a
 * received record is a Refused outcome, while a failing store is an error.
 */
#include "core/records/profile.h"

#include <limits>
#include <stdexcept>

#include "base/encoding.h"
#include "base/json.h"
#include "base/unicode.h"

namespace nolvane::core::records {

namespace {

// 24 * 60 * 60 * 1000. The limit is inclusive: a record dated exactly this far ahead still passes.
constexpr std::int64_t kMaxAheadMs = 86'400'000;

// The label ties a signature to this kind of record, so one made by the same account key over a
// role record, which has another label, does not verify here.
Bytes profile_signed_message(std::string_view record) {
  return concat(to_bytes(kProfileSignatureLabel), to_bytes(record));
}

DisplayNameOutcome refused(std::string reason) {
  return {DisplayNameOutcome::Kind::Refused, std::move(reason)};
}

}  // namespace

bool verify_display_name_signature(BytesView account_key, std::string_view record, BytesView signature) {
  return crypto::ed25519_verify(account_key, profile_signed_message(record), signature);
}

expected<std::string, std::string> display_name_rule(std::string_view name) {
  // Looked for before trimming, so a tab at either end is refused instead of being trimmed away.
  if (has_control_char(name))
    return unexpected(std::string("a display name must not hold control characters"));
  std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return unexpected(std::string("a display name must not be empty"));
  // Counted after trimming and in characters, not bytes: 64 letters with a space on each side
  // pass, 65 letters do not.
  if (char_count(trimmed) > kDisplayNameMaxChars) {
    return unexpected("a display name must be at most " + std::to_string(kDisplayNameMaxChars) +
                      " characters");
  }
  return std::string(trimmed);
}

std::string display_name_record_text(std::string_view person, std::string_view room, std::string_view name,
                                     std::int64_t at) {
  // The written text is what gets signed, so another member order or spacing would change the
  // signature of new records. Records already made still verify, because they are checked over
  // their own text.
  json::Value v;
  v.set("at", at);
  v.set("name", name);
  v.set("person", person);
  v.set("room", room);
  return json::write(v);
}

// Applies no rule to the name or ids and signs them as given, outer spaces included;
// make_display_name_record is the checked way.
RecordIn sign_display_name_record(const crypto::Ed25519KeyPair& account_key, std::string_view person,
                                  std::string_view room, std::string_view name, std::int64_t at) {
  std::string text = display_name_record_text(person, room, name, at);
  auto sig = crypto::ed25519_sign(account_key.seed, profile_signed_message(text));
  // Key pairs come from ed25519_from_seed, so the seed always fits: a refusal is a fault of ours.
  if (!sig) throw std::logic_error(std::string(crypto::error_text(sig.error())));
  return RecordIn{std::move(text), hex_encode(*sig)};
}

expected<RecordIn, RecordError> make_display_name_record(const crypto::Ed25519KeyPair& account_key,
                                                         std::string_view person, std::string_view room,
                                                         std::string_view name, std::int64_t at) {
  // Holds the trimmed name, and that one goes into the record below.
  auto checked = display_name_rule(name);
  if (!checked) return unexpected(RecordError::refused(checked.error()));
  if (auto bad = check_id_text("person", person); !bad)
    return unexpected(RecordError::refused(bad.error().text));
  if (auto bad = check_id_text("room", room); !bad) return unexpected(RecordError::refused(bad.error().text));
  std::string text = display_name_record_text(person, room, *checked, at);
  // The rule reads characters; bytes that are not UTF-8 would make a record no JSON reader takes.
  if (!is_valid_utf8(text))
    return unexpected(
        RecordError::invalid("the display-name record is not text: the name is not valid UTF-8"));
  auto sig = crypto::ed25519_sign(account_key.seed, profile_signed_message(text));
  if (!sig) {
    return unexpected(RecordError::crypto(std::string("the display-name record could not be signed: ") +
                                          std::string(crypto::error_text(sig.error()))));
  }
  return RecordIn{std::move(text), hex_encode(*sig)};
}

expected<DisplayNameOutcome, RecordError> accept_display_name_record(
    DisplayNameStore& store, std::string_view room, const RecordIn& record,
    const std::function<bool(std::string_view person)>& present, const std::optional<std::string>& own_person,
    std::int64_t now_ms) {
  // A member given twice counts with its last value, as any JSON reader takes it.
  auto value = json::parse(record.record);
  if (!value) return refused("the display-name record is not JSON");

  // Gives null both for an absent member and for one that is not a string, so the two get the same
  // refusal. The pointers reach into `value`, which must outlive them.
  auto text_member = [&](std::string_view key) -> const std::string* {
    const json::Value* m = value->find(key);
    return m ? m->if_string() : nullptr;
  };
  const std::string* person = text_member("person");
  if (!person) return refused("the display-name record has no person");
  const std::string* record_room = text_member("room");
  if (!record_room) return refused("the display-name record has no room");
  const std::string* name = text_member("name");
  if (!name) return refused("the display-name record has no name");
  const json::Value* at_value = value->find("at");
  // Empty for 1.5 and for 9223372036854775808, which is one above the largest signed 64-bit value.
  std::optional<std::int64_t> at = at_value ? at_value->if_int64() : std::nullopt;
  if (!at) return refused("the display-name record has no time");

  if (!check_account_id("person", *person))
    return refused("the display-name record's person is not an account id");
  if (!check_id_text("room", *record_room)) return refused("the display-name record's room is not an id");
  // The room is part of the signed text, so a record signed for one room cannot be carried into
  // another.
  if (*record_room != room)
    return refused("the display-name record is for another room (" + *record_room + ")");
  auto trimmed = display_name_rule(*name);
  if (!trimmed) return refused(trimmed.error());
  if (*at < 0) return refused("the display-name record has a time before 1970");
  // Stops at the largest value instead of overflowing, which is undefined for signed numbers. With
  // now_ms at 1'700'000'000'000 the latest time is 1'700'086'400'000.
  const std::int64_t latest = now_ms > std::numeric_limits<std::int64_t>::max() - kMaxAheadMs
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : now_ms + kMaxAheadMs;
  // The newest record wins, so one dated far ahead would keep out later names until that date.
  if (*at > latest) return refused("the display-name record is dated more than a day ahead");

  // A failing store returns from here as an error; an empty key is a normal answer and becomes a
  // refusal.
  NV_TRY(std::optional<Bytes> key, store.person_account_key(*person));
  if (!key) return refused("no account key is pinned for " + *person);
  auto sig = hex_decode(record.sig);
  if (!sig) return refused("the display-name record's signature is not hex");
  if (!verify_display_name_signature(*key, record.record, *sig)) {
    return refused("the display-name record's signature is not " + *person + "'s account key");
  }

  // Someone neither present nor this store's own person must have posted in the room. The store is
  // asked only when the first two do not settle it.
  if (!present(*person) && !(own_person && *own_person == *person)) {
    NV_TRY(bool posted, store.person_posted_in_room(room, *person));
    if (!posted) return refused(*person + " was never in room " + std::string(room));
  }

  // The trimmed name is kept beside the untouched record text and signature, since the signature
  // covers only the text as received.
  NV_TRY(bool kept, store.put_profile(room, *person, *trimmed, *at, record.record, record.sig));
  return DisplayNameOutcome{kept ? DisplayNameOutcome::Kind::Stored : DisplayNameOutcome::Kind::NotNewer, {}};
}

}  // namespace nolvane::core::records
