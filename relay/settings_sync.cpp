#include "relay/settings_sync.h"

#include "base/encoding.h"
#include "relay/person_scope.h"

namespace nolvane::relay {

using Fail = std::unexpected<Refusal>;

Outcome put_setting(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_person_device(sender, "putSetting"));
  NV_TRY(std::string name, member_text(request, "name"));
  NV_TRY(Bytes body, member_base64(request, "body"));
  const auto& s = relay.settings();
  if (name.empty() || name.size() > s.max_setting_name_bytes)
    return Fail(refuse("a setting's name is 1 to 128 bytes"));
  // Every sealed body carries at least its nonce and tag.
  if (body.size() < s.min_setting_bytes) return Fail(refuse("the setting is too short to be sealed"));
  if (body.size() > s.max_setting_bytes) return Fail(refuse("the setting is too large"));
  NV_TRY_VOID(take_person_write(relay, sender, "putSetting"));
  auto tx = begin_write(relay.db());
  std::uint64_t version = next_person_version(relay, sender.person, PersonCounter::kSettings);
  run(relay.db(),
      "INSERT INTO synced_settings (person, name, body, version) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(person, name) DO UPDATE SET body = excluded.body, version = excluded.version",
      {sender.person, name, body, stored(version)});
  commit(tx);
  notify_person_devices(relay, sender.person,
                        json::write(json::Object{{"t", "settings"}, {"version", version}}),
                        sender.connection);
  return json::write(json::Object{{"version", version}});
}

Outcome read_settings(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(require_person_device(sender, "settings"));
  NV_TRY(std::uint64_t after, member_u64(request, "after"));
  json::Array settings;
  const bool more = read_person_page(
      relay,
      "SELECT name, body, version FROM synced_settings WHERE person = ?1 AND version > ?2 ORDER BY version "
      "LIMIT ?3",
      sender.person, after, {}, [&](const sqlite::Row& r) -> expected<void, sqlite::Error> {
        NV_TRY(std::string name, r.text(0));
        NV_TRY(Bytes body, r.bytes(1));
        NV_TRY(std::int64_t version, r.integer(2));
        settings.push_back(json::Object{
            {"name", name}, {"body", base64_encode(body)}, {"version", static_cast<std::uint64_t>(version)}});
        return {};
      });
  return json::write(json::Object{{"settings", std::move(settings)}, {"more", more}});
}

}  // namespace nolvane::relay
