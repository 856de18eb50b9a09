// Synced and local settings: writing, applying what the relay lists, and
// the readers of the named settings.
#include "core/store/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/unicode.h"
#include "core/records/settings.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/profiles.h"
#include "core/store/queries.h"
#include "core/store/record_adapters.h"

namespace nolvane::core::store {
namespace {

// The two profile names are read with setting(), from the synced table. The linked rooms name goes
// through the local setting functions, which use local_settings, so the same name in one table
// says nothing about the other.
constexpr std::string_view kProfileName = "profile.name";
constexpr std::string_view kProfileRooms = "profile.rooms";
constexpr std::string_view kLinkedRooms = "files.linked.rooms";

// The account key pair and the settings key derived from it, read before
// any transaction.
struct AccountKeys {
  // Sealing takes the whole pair, while opening needs only its public key.
  crypto::Ed25519KeyPair pair;
  crypto::SecretBytes settings_key;
};

// Both keys come from the same stored bytes. The pair is parsed first, so a damaged account key is
// reported as corrupt before anything is derived from it.
expected<AccountKeys, StoreError> account_keys(const Store& store) {
  NV_TRY(crypto::SecretBytes stored, account_key_pair(store));
  auto pair = parse_account_key(stored);
  if (!pair) {
    return unexpected(
        StoreError::corrupt(fmt::format("the stored account key is damaged: {}", pair.error())));
  }
  NV_TRY(crypto::SecretBytes key, as_store_result(records::settings_key(stored.view())));
  return AccountKeys{std::move(*pair), std::move(key)};
}

// Every object's members in byte order of their keys, at every depth: the
// form the store writes, whatever order the caller built.
json::Value sorted_keys(const json::Value& value) {
  // Array items keep their places, since order is part of an array's meaning; only objects inside
  // them are reordered.
  if (const json::Array* items = value.if_array()) {
    json::Array out;
    out.reserve(items->size());
    for (const json::Value& item : *items) out.push_back(sorted_keys(item));
    return json::Value(std::move(out));
  }
  if (const json::Object* members = value.if_object()) {
    json::Object out;
    out.reserve(members->size());
    for (const json::Member& m : *members) out.push_back({m.key, sorted_keys(m.value)});
    // The nested values are already sorted here, so {"b":1,"a":{"d":2,"c":3}} becomes
    // {"a":{"c":3,"d":2},"b":1}.
    std::stable_sort(out.begin(), out.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    return json::Value(std::move(out));
  }
  return value;
}

// Compact text with sorted keys; a text holding bytes that are not UTF-8
// would not read back as JSON, so it is refused here rather than stored.
expected<std::string, std::string> write_value(const json::Value& value) {
  std::string text = json::write(value, json::KeyOrder::sorted);
  if (!is_valid_utf8(text)) return unexpected(std::string("a text in it is not valid UTF-8"));
  return text;
}

// Gives the unexpected value itself, so a function can return it whatever its own success type is.
unexpected<StoreError> refused(std::string_view name, std::string_view what) {
  return unexpected(StoreError::refused(fmt::format("setting {}: {}", name, what)));
}

// The text comes from the store's own table, so a parse failure counts as corruption. Text
// arriving from outside goes through read_body, where the same failure is a refusal.
expected<json::Value, StoreError> parse_stored(std::string_view name, std::string_view text) {
  auto value = json::parse(text);
  if (!value)
    return unexpected(
        StoreError::corrupt(fmt::format("the stored setting {} is damaged: {}", name, value.error())));
  return std::move(*value);
}

// A setting body that passed its checks.
struct Body {
  // The counter alone ranks two writes of a setting. The time in `at` is stored with the row but
  // takes no part in that choice.
  std::uint64_t counter = 0;
  json::Value value;
  std::int64_t at = 0;
};

// Steps that concern the one setting: each failure is Refused and names it.
expected<Body, StoreError> read_body(std::string_view name, std::string_view text) {
  auto body = json::parse(text);
  if (!body) return refused(name, "the setting is not JSON: " + body.error());
  const json::Value* body_name = body->find("name");
  if (!body_name || !body_name->if_string()) return refused(name, "the setting has no name");
  // The row is later written under the caller's name, so a body made for another setting must stop
  // here or its value would land in the wrong row.
  if (*body_name->if_string() != name)
    return refused(name, "the body names another setting: " + *body_name->if_string());
  const json::Value* counter = body->find("counter");
  // A missing counter and one that is not an unsigned number both end as nullopt and get the same
  // refusal.
  std::optional<std::uint64_t> counter_value = counter ? counter->if_unsigned() : std::nullopt;
  if (!counter_value) return refused(name, "the setting has no whole number counter");
  const json::Value* value = body->find("value");
  // Only a missing value is refused. Its type is left to the readers of each setting, as
  // profile_name does when it asks for a string.
  if (!value) return refused(name, "the setting has no value");
  const json::Value* at = body->find("at");
  std::optional<std::int64_t> at_value = at ? at->if_int64() : std::nullopt;
  if (!at_value) return refused(name, "the setting has no time");
  return Body{*counter_value, *value, *at_value};
}

// Counters travel as unsigned numbers and are kept in SQLite's signed
// integers bit for bit, so a counter above the signed range reads back as itself.
std::int64_t stored_counter(std::uint64_t counter) { return static_cast<std::int64_t>(counter); }
// Counters must be compared after this conversion. The highest one, 18446744073709551615, is
// stored as -1, and compared as signed it would rank below 1.
std::uint64_t counter_of(std::int64_t stored) { return static_cast<std::uint64_t>(stored); }

}  // namespace

// Replaces the row without looking at the counter already there, so the caller must have decided
// that the new value wins, within the same transaction. Members are written in the order given,
// which is why callers pass the value through sorted_keys first.
expected<void, StoreError> upsert_setting_row(Connection& conn, std::string_view name, std::int64_t counter,
                                              const json::Value& value, std::int64_t at) {
  // The bound parameter is a view of this string, so it has to live until execute returns.
  const std::string text = json::write(value);
  NV_TRY_VOID(
      conn.execute("INSERT INTO settings (name, counter, value, at) VALUES (?1, ?2, ?3, ?4)\n"
                   "         ON CONFLICT(name) DO UPDATE SET counter = excluded.counter, value = "
                   "excluded.value, at = excluded.at",
                   {name, counter, std::string_view(text), at}));
  return {};
}

// The position only moves forward. The first statement makes sure row 1 exists, starting at 0; the
// second raises it. With 10 stored, a position of 7 changes nothing and 12 is taken.
expected<void, StoreError> query_advance_settings_sync(Connection& conn, std::int64_t position) {
  NV_TRY_VOID(conn.execute("INSERT OR IGNORE INTO settings_sync (id, after) VALUES (1, 0)"));
  NV_TRY_VOID(conn.execute("UPDATE settings_sync SET after = ?1 WHERE after < ?1", {position}));
  return {};
}

// Compares by content: {"a":1,"b":2} equals {"b":2,"a":1}, but [1,2] differs from [2,1]. A value
// that differs only in member order therefore does not count as a change.
bool json_values_equal(const json::Value& a, const json::Value& b) {
  // Past this check both values have the same kind, which is what allows b's array or object to be
  // used below without a null test.
  if (a.kind() != b.kind()) return false;
  if (const json::Array* items = a.if_array()) {
    const json::Array& others = *b.if_array();
    if (items->size() != others.size()) return false;
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (!json_values_equal((*items)[i], others[i])) return false;
    }
    return true;
  }
  if (const json::Object* members = a.if_object()) {
    // With equal sizes, finding each of a's keys in b is enough; a key that only b has would make
    // the sizes differ or leave one of a's keys unfound.
    if (members->size() != b.if_object()->size()) return false;
    for (const json::Member& m : *members) {
      const json::Value* other = b.find(m.key);
      if (!other || !json_values_equal(m.value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Writes the setting locally and returns the sealed body for the caller to pass on. The bytes are
// handed out only after the commit, so a failed commit yields none. The sync position is not
// touched here.
expected<Bytes, StoreError> put_setting(Store& store, std::string_view name, const json::Value& value) {
  NV_TRY(AccountKeys keys, account_keys(store));
  NV_TRY(std::int64_t at, now_ms(store));
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  // The counter is read in the same transaction that writes its successor, so no other write can
  // commit in between and be given the same number.
  NV_TRY(std::optional<std::int64_t> stored, query_setting_counter(conn, name));
  // The highest counter stays where it is rather than wrap to 0, which every
  // other device would take for an older write.
  std::uint64_t counter = 1;
  // An unset setting starts at 1 and a stored 4 becomes 5. At the ceiling the new value carries
  // the old counter, and apply_synced_settings still accepts it, because only a greater held
  // counter makes a body older.
  if (stored) {
    counter = counter_of(*stored);
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
  }
  // These are the four members read_body asks for; a body lacking one of them is refused by the
  // device that applies it.
  json::Value body;
  body.set("at", at);
  body.set("counter", counter);
  body.set("name", name);
  body.set("value", value);
  auto text = write_value(body);
  if (!text) return unexpected(StoreError::invalid("the setting could not be written: " + text.error()));
  // Sealing comes before the row is written, so if it fails the function returns with the old
  // value and counter still in place.
  NV_TRY(Bytes sealed,
         as_store_result(records::seal_setting(keys.pair, keys.settings_key.view(), to_bytes(*text))));
  NV_TRY_VOID(upsert_setting_row(conn, name, stored_counter(counter), sorted_keys(value), at));
  NV_TRY_VOID(tx.commit());
  return sealed;
}

// Opening and checking the body happen before the transaction. A body that fails there changes
// neither its row nor the sync position. `version` is that position, separate from the counter
// inside the body, which ranks writes of this one setting.
expected<SettingOutcome, StoreError> apply_synced_settings(Store& store, std::string_view name,
                                                           BytesView sealed, std::int64_t version) {
  NV_TRY(AccountKeys keys, account_keys(store));
  NV_TRY(std::string text, as_store_result(records::open_setting(keys.pair.public_key,
                                                                 keys.settings_key.view(), name, sealed)));
  NV_TRY(Body body, read_body(name, text));

  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(std::optional<SettingRow> row, query_setting_row(conn, name));
  // Every setting that got this far has been read, whatever it does to the row.
  NV_TRY_VOID(query_advance_settings_sync(conn, version));
  // Written is the starting assumption and also covers a setting with no row yet; the checks below
  // only turn it into Older or Unchanged.
  SettingOutcome outcome = SettingOutcome::Written;
  // With counter 5 held, an incoming 4 is Older and a 6 is Written. An incoming 5 is Unchanged if
  // the values match and Written if they differ, so at equal counters the value applied last
  // stands.
  if (row && counter_of(row->counter) > body.counter) {
    outcome = SettingOutcome::Older;
  } else if (row) {
    NV_TRY(json::Value held, parse_stored(name, row->value));
    if (counter_of(row->counter) == body.counter && json_values_equal(held, body.value))
      outcome = SettingOutcome::Unchanged;
  }
  if (outcome == SettingOutcome::Written) {
    NV_TRY_VOID(
        upsert_setting_row(conn, name, stored_counter(body.counter), sorted_keys(body.value), body.at));
  }
  // The commit is needed for Older and Unchanged too, since the advanced sync position has to be
  // kept even when the row stays as it was.
  NV_TRY_VOID(tx.commit());
  return outcome;
}

// A store with no position row yet gives 0, the same start that query_advance_settings_sync
// inserts.
expected<std::int64_t, StoreError> settings_sync_after(const Store& store) {
  NV_TRY(auto after,
         store.connection().query_optional<std::int64_t>("SELECT after FROM settings_sync WHERE id = 1", {},
                                                         [](const Row& r) { return r.integer(0); }));
  return after.value_or(0);
}

// Moves the position without applying a setting; a version at or below the stored one has no
// effect.
expected<void, StoreError> advance_settings_sync(Store& store, std::int64_t version) {
  return query_advance_settings_sync(store.connection(), version);
}

// An empty optional means the setting has no row. A stored JSON null is a value and comes back as
// one.
expected<std::optional<json::Value>, StoreError> setting(const Store& store, std::string_view name) {
  NV_TRY(auto text,
         store.connection().query_optional<std::string>("SELECT value FROM settings WHERE name = ?1", {name},
                                                        [](const Row& r) { return r.text(0); }));
  if (!text) return std::optional<json::Value>{};
  NV_TRY(json::Value value, parse_stored(name, *text));
  return std::optional<json::Value>(std::move(value));
}

// An empty prefix gives the pattern % and so returns every synced setting. Results are in name
// order, which the filter below preserves.
expected<std::vector<std::pair<std::string, json::Value>>, StoreError> settings_with_prefix(
    const Store& store, std::string_view prefix) {
  std::string pattern;
  pattern.reserve(prefix.size() + 1);
  for (char c : prefix) {
    // The LIKE wildcards and the escape character itself are escaped, so the prefix a_b becomes
    // a\_b% and does not match axb.
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  struct Stored {
    std::string name;
    std::string value;
  };
  NV_TRY(auto rows, store.connection().query_all<Stored>(
                        "SELECT name, value FROM settings WHERE name LIKE ?1 ESCAPE '\\' ORDER BY name",
                        {std::string_view(pattern)}, [](const Row& r) -> expected<Stored, StoreError> {
                          Stored s;
                          NV_TRY(s.name, r.text(0));
                          NV_TRY(s.value, r.text(1));
                          return s;
                        }));
  std::vector<std::pair<std::string, json::Value>> out;
  for (Stored& row : rows) {
    // LIKE ignores ASCII case; callers ask for a literal prefix.
    if (!row.name.starts_with(prefix)) continue;
    // One damaged value fails the whole call, but rows dropped by the prefix test above are not
    // parsed and cannot cause that. The name is moved out only afterwards, because the error
    // message needs it.
    NV_TRY(json::Value value, parse_stored(row.name, row.value));
    out.emplace_back(std::move(row.name), std::move(value));
  }
  return out;
}

// Local settings carry no counter, time or sealed body; a later write simply replaces the earlier
// one. The text is checked before the statement runs, so a refused value leaves the old one in
// place.
expected<void, StoreError> put_local_setting(Store& store, std::string_view name, const json::Value& value) {
  auto text = write_value(value);
  if (!text) {
    return unexpected(StoreError::invalid(
        fmt::format("the local setting {} could not be written: {}", name, text.error())));
  }
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO local_settings (name, value) VALUES (?1, ?2) ON CONFLICT(name) DO UPDATE SET value = "
      "excluded.value",
      {name, std::string_view(*text)}));
  return {};
}

// Removing a name that is not set succeeds, as a DELETE that matches no row is not an error.
expected<void, StoreError> remove_local_setting(Store& store, std::string_view name) {
  NV_TRY_VOID(store.connection().execute("DELETE FROM local_settings WHERE name = ?1", {name}));
  return {};
}

expected<void, StoreError> mark_changed_in_place(Store& store) {
  return put_local_setting(store, kChangedInPlaceSetting, json::Value(true));
}

// The presence of the setting is the flag, and its value is not looked at: a stored false would
// also read as true. Clearing the flag means removing the row.
expected<bool, StoreError> changed_in_place(const Store& store) {
  NV_TRY(auto value, local_setting(store, kChangedInPlaceSetting));
  return value.has_value();
}

expected<void, StoreError> mark_rows_moved(Store& store) {
  return put_local_setting(store, kRowsMovedSetting, json::Value(true));
}

// Tests presence alone, as changed_in_place does.
expected<bool, StoreError> rows_moved(const Store& store) {
  NV_TRY(auto value, local_setting(store, kRowsMovedSetting));
  return value.has_value();
}

// Unset gives an empty optional, while a value of another type is an error, so callers can tell a
// missing name from a damaged one.
expected<std::optional<std::string>, StoreError> profile_name(const Store& store) {
  NV_TRY(auto value, setting(store, kProfileName));
  if (!value) return std::optional<std::string>{};
  const std::string* name = value->if_string();
  if (!name) return unexpected(StoreError::corrupt("the stored setting profile.name is not a name"));
  return std::optional<std::string>(*name);
}

// The setting is one object from room to name. With {"r1":"Ann"}, r1 gives Ann and r2 gives an
// empty optional; there is no fall back to profile_name here, so that choice is the caller's.
expected<std::optional<std::string>, StoreError> room_profile_name(const Store& store,
                                                                   std::string_view room) {
  NV_TRY(auto value, setting(store, kProfileRooms));
  if (!value) return std::optional<std::string>{};
  if (!value->if_object())
    return unexpected(StoreError::corrupt("the stored setting profile.rooms is not an object"));
  const json::Value* member = value->find(room);
  if (!member) return std::optional<std::string>{};
  const std::string* name = member->if_string();
  if (!name) {
    return unexpected(StoreError::corrupt(
        fmt::format("the stored setting profile.rooms names {} with something that is not a name", room)));
  }
  return std::optional<std::string>(*name);
}

namespace {

// A local setting holding an array of texts; none when unset.
expected<std::optional<std::vector<std::string>>, StoreError> text_list_setting(const Store& store,
                                                                                std::string_view name,
                                                                                std::string_view what) {
  // Unset and an empty array stay distinct in the result: the first is an empty optional, the
  // second an empty list.
  NV_TRY(auto value, local_setting(store, name));
  if (!value) return std::optional<std::vector<std::string>>();
  auto damaged = [&](std::string_view why) {
    return unexpected(StoreError::corrupt(fmt::format("{} are damaged: {}", what, why)));
  };
  const json::Array* items = value->if_array();
  if (!items) return damaged("not an array of texts");
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string* text = (*items)[i].if_string();
    // One item of another type rejects the whole list rather than being skipped. Items are counted
    // from 0 in the message.
    if (!text) return damaged(fmt::format("item {} is not a text", i));
    texts.push_back(*text);
  }
  return std::optional(std::move(texts));
}

expected<void, StoreError> set_text_list_setting(Store& store, std::string_view name, std::string_view what,
                                                 const std::vector<std::string>& texts) {
  json::Array items;
  items.reserve(texts.size());
  for (const std::string& text : texts) items.emplace_back(text);
  json::Value value(std::move(items));
  // put_local_setting makes the same check, but its error would name the setting; checking here
  // first lets the message say what the list is. The text made here is dropped and written again
  // there.
  if (auto written = write_value(value); !written) {
    return unexpected(StoreError::invalid(fmt::format("{} could not be written: {}", what, written.error())));
  }
  return put_local_setting(store, name, value);
}

// These phrases begin the error messages and must read as plurals, as in "the linked history's
// rooms are damaged: item 2 is not a text".
constexpr std::string_view kLinkedRoomsWhat = "the linked history's rooms";
constexpr std::string_view kOwnAgentsWhat = "the agents the directory lists for this person";

}  // namespace

// Unset and empty are merged here, unlike in own_published_agents, which keeps them apart.
expected<std::vector<std::string>, StoreError> linked_history_rooms(const Store& store) {
  NV_TRY(auto rooms, text_list_setting(store, kLinkedRooms, kLinkedRoomsWhat));
  return rooms ? std::move(*rooms) : std::vector<std::string>();
}

// The list is stored as given, with its order and any duplicates.
expected<void, StoreError> set_linked_history_rooms(Store& store, const std::vector<std::string>& rooms) {
  return set_text_list_setting(store, kLinkedRooms, kLinkedRoomsWhat, rooms);
}

expected<std::optional<std::vector<std::string>>, StoreError> own_published_agents(const Store& store) {
  return text_list_setting(store, kOwnPublishedAgents, kOwnAgentsWhat);
}

expected<void, StoreError> set_own_published_agents(Store& store, std::vector<std::string> identities) {
  // unique drops only neighbouring equals, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b.
  std::ranges::sort(identities);
  const auto [first, last] = std::ranges::unique(identities);
  identities.erase(first, last);
  return set_text_list_setting(store, kOwnPublishedAgents, kOwnAgentsWhat, identities);
}

// Rewrites the whole list with one more entry. An unset list becomes a list of one, and an
// identity already present is not doubled, since set_own_published_agents removes duplicates.
expected<void, StoreError> add_own_published_agent(Store& store, std::string_view identity) {
  NV_TRY(auto kept, own_published_agents(store));
  std::vector<std::string> identities = kept ? std::move(*kept) : std::vector<std::string>();
  identities.emplace_back(identity);
  return set_own_published_agents(store, std::move(identities));
}

// Removes the setting instead of storing an empty list; linked_history_rooms gives an empty list
// either way.
expected<void, StoreError> forget_linked_history_rooms(Store& store) {
  return remove_local_setting(store, kLinkedRooms);
}

}  // namespace nolvane::core::store
