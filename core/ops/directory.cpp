/*
 * Turns the directory's JSON answers into typed entries, holds them against what was asked and
 * what is already known, and signs and verifies the vouches that tie an identity to an account
 * key. The parsers give nothing at the first missing or ill-formed member, and the small checks
 * give a plain sentence, which resolve_person_for_room wraps as a NetError. That function joins
 * the parts in a fixed order: refusal, parsing, person asked for, pinned key, every device's
 * vouch, nickname, and last the remembering. No state is kept here; what is known between calls
 * lives behind KnownPeople.
 */
#include "core/ops/directory.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/encoding.h"
#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/texts.h"
#include "core/records/names.h"
#include "proto/identity.h"

namespace nolvane::core::net {

namespace {

// Null for a value that is not an object, an absent member and a member that is not a string
// alike. The pointer is borrowed from `object`, so callers copy the text to keep it.
const std::string* text_member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.if_object() ? object.find(name) : nullptr;
  return v ? v->if_string() : nullptr;
}

// Absent and not hex give the same nothing. Length is not looked at: "aa" is a fine one-byte
// result, while "zz" is none.
std::optional<Bytes> hex_member(const json::Value& object, std::string_view name) {
  const std::string* s = text_member(object, name);
  return s ? hex_decode(*s) : std::nullopt;
}

// The rule is applied while parsing, so "Bob.123" makes the whole answer malformed and never
// reaches the comparison with a known nickname.
std::optional<std::string> nickname_member(const json::Value& object) {
  const std::string* s = text_member(object, "nickname");
  if (s == nullptr || !records::nickname_fits_rule(*s)) return std::nullopt;
  return *s;
}

using proto::person_of;

expected<Bytes, std::string> sign(const crypto::Ed25519KeyPair& key, const Bytes& text) {
  auto sig = crypto::ed25519_sign(key.seed, text);
  if (!sig) return unexpected(fmt::format("SigningError ({})", crypto::error_text(sig.error())));
  return std::move(*sig);
}

}  // namespace

// The four-iterator form compares lengths as well, so a key is not equal to a longer one that
// starts with it.
bool same_bytes(BytesView a, BytesView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

json::Value person_devices_request(std::string_view name) {
  json::Value request;
  // check_answered_person decides by the same "."; the two must stay in step, or an answer would
  // be compared on a field that was not asked for.
  request.set(name.find('.') != std::string_view::npos ? "nickname" : "person", json::Value(name));
  return request;
}

// All or nothing: one bad device discards the whole answer, so a caller never works with a
// shortened list. Devices keep the relay's order and their vouches are not checked yet.
std::optional<PersonDevices> parse_person_devices(const json::Value& ok) {
  PersonDevices out;
  const std::string* person = text_member(ok, "person");
  if (person == nullptr) return std::nullopt;
  out.person = *person;
  auto nickname = nickname_member(ok);
  if (!nickname) return std::nullopt;
  out.nickname = std::move(*nickname);
  auto account_key = hex_member(ok, "accountKey");
  if (!account_key) return std::nullopt;
  out.account_key = std::move(*account_key);
  // Calling find directly is fine here, as text_member found "person" above and so `ok` is an
  // object.
  const json::Value* devices = ok.find("devices");
  const json::Array* list = devices ? devices->if_array() : nullptr;
  // An empty list passes; only an absent one or another type is malformed.
  if (list == nullptr) return std::nullopt;
  for (const json::Value& element : *list) {
    const std::string* identity = text_member(element, "identity");
    if (identity == nullptr) return std::nullopt;
    auto signature_key = hex_member(element, "signatureKey");
    if (!signature_key) return std::nullopt;
    auto vouch = hex_member(element, "vouch");
    if (!vouch) return std::nullopt;
    out.devices.push_back({*identity, std::move(*signature_key), std::move(*vouch)});
  }
  return out;
}

// The entry does not say whose it is, so the caller must pass the identity it asked for on to
// check_lookup_vouch.
std::optional<LookupEntry> parse_directory_device(const json::Value& ok) {
  LookupEntry out;
  auto signature_key = hex_member(ok, "signatureKey");
  if (!signature_key) return std::nullopt;
  auto vouch = hex_member(ok, "vouch");
  if (!vouch) return std::nullopt;
  auto account_key = hex_member(ok, "accountKey");
  if (!account_key) return std::nullopt;
  auto nickname = nickname_member(ok);
  if (!nickname) return std::nullopt;
  return LookupEntry{std::move(*signature_key), std::move(*vouch), std::move(*account_key),
                     std::move(*nickname)};
}

expected<void, std::string> check_answered_person(std::string_view asked, std::string_view person,
                                                  std::string_view nickname) {
  const bool is_nickname = asked.find('.') != std::string_view::npos;
  // Only the field asked by is compared. Asked for "bob.123", an answer with that nickname passes
  // whatever person id it carries.
  if ((is_nickname ? nickname : person) == asked) return {};
  return unexpected(std::string("the server answered a different person than asked for"));
}

expected<void, std::string> check_answered_nickname(const std::optional<std::string>& known,
                                                    std::string_view answered) {
  // Comes before the comparison so that a first nickname, with nothing known to compare, still has
  // to fit the rule.
  if (!records::nickname_fits_rule(answered)) {
    return unexpected(fmt::format("the server answered a nickname that does not fit the rule: {}", answered));
  }
  if (known && *known != answered) {
    return unexpected(
        fmt::format("the server named {} differently than before ({}); not trusted", *known, answered));
  }
  return {};
}

expected<Bytes, std::string> account_key_changed_error(const std::optional<Bytes>& known, BytesView answered,
                                                       std::string_view person) {
  // First use: the answered key is handed back but not stored, so pinning it is left to the
  // caller.
  if (!known) return Bytes(answered.begin(), answered.end());
  if (std::equal(known->begin(), known->end(), answered.begin(), answered.end())) return *known;
  return unexpected(fmt::format("{}'s account key changed; not trusted", person));
}

bool verify_device_vouch(BytesView account_key, BytesView signature_key, BytesView vouch) {
  return crypto::ed25519_verify(account_key, device_vouch_text(signature_key), vouch);
}

bool verify_agent_vouch(BytesView account_key, std::string_view agent_identity, BytesView signature_key,
                        BytesView vouch) {
  return crypto::ed25519_verify(account_key, agent_vouch_text(agent_identity, signature_key), vouch);
}

// The identity's form alone picks the vouch. An agent identity is never tried against the device
// text, which would not bind the agent's name.
bool check_vouch(std::string_view identity, BytesView account_key, BytesView signature_key, BytesView vouch) {
  auto parsed = proto::parse_identity(identity);
  if (!parsed) return false;
  if (parsed->is_agent()) return verify_agent_vouch(account_key, identity, signature_key, vouch);
  return verify_device_vouch(account_key, signature_key, vouch);
}

expected<void, std::string> check_lookup_vouch(BytesView answered_account_key, BytesView known_account_key,
                                               BytesView signature_key, BytesView vouch,
                                               std::string_view identity) {
  const std::string_view person = person_of(identity);
  // Keys are compared first so that a changed key is reported as such and not as a bad vouch. Past
  // this point both keys are the same bytes, so either could verify.
  if (!std::equal(answered_account_key.begin(), answered_account_key.end(), known_account_key.begin(),
                  known_account_key.end())) {
    return unexpected(fmt::format("{}'s account key changed; not trusted", person));
  }
  if (!check_vouch(identity, answered_account_key, signature_key, vouch)) {
    return unexpected(
        fmt::format("the vouch for {} does not check out with {}'s account key", identity, person));
  }
  return {};
}

expected<Bytes, std::string> sign_device_vouch(const crypto::Ed25519KeyPair& account_key,
                                               BytesView signature_key) {
  return sign(account_key, device_vouch_text(signature_key));
}

expected<Bytes, std::string> sign_agent_vouch(const crypto::Ed25519KeyPair& account_key,
                                              std::string_view agent_identity, BytesView signature_key) {
  auto parsed = proto::parse_identity(agent_identity);
  if (!parsed) return unexpected(parsed.error());
  // check_vouch picks the text by the same is_agent(), so an agent vouch signed for a device
  // identity would never be accepted there.
  if (!parsed->is_agent())
    return unexpected(fmt::format("{} is a device, not an agent identity", agent_identity));
  return sign(account_key, agent_vouch_text(agent_identity, signature_key));
}

expected<std::pair<std::string, std::vector<DirectoryDevice>>, NetError> resolve_person_for_room(
    KnownPeople& people, std::string_view asked, const Answer& answer, const Clock& clock) {
  if (answer.err) {
    // Matched as exact text; any other wording falls through to the general refusal.
    if (*answer.err == "no such person") {
      return unexpected(NetError::refused(fmt::format("{} has no account on nolvane", asked)));
    }
    return unexpected(
        NetError::refused(fmt::format("the directory does not hold {}: {}", asked, *answer.err)));
  }
  auto found = parse_person_devices(answer.ok);
  if (!found) {
    return unexpected(
        NetError::unexpected(fmt::format("the directory answer for {} is missing its devices", asked)));
  }
  if (auto same = check_answered_person(asked, found->person, found->nickname); !same) {
    return unexpected(NetError::unexpected(same.error()));
  }
  const std::string& person = found->person;
  // Refused before the store is touched, so a person without devices is not remembered.
  if (found->devices.empty())
    return unexpected(NetError::refused(fmt::format("{} has no device yet", person)));

  auto known = people.account_key(person);
  // Two layers: the outer one fails when the store does, the inner one is empty when no key is
  // known yet.
  if (!known) return unexpected(NetError::store(known.error()));
  Bytes account_key = found->account_key;
  if (*known) {
    // The change is recorded, but the call still refuses and does not reach remember. If recording
    // fails, the store's error is returned in place of the refusal.
    if (**known != found->account_key) {
      NV_TRY(const std::int64_t at, now_ms(clock));
      if (auto recorded = people.record_key_change(person, **known, found->account_key, at); !recorded) {
        return unexpected(NetError::store(recorded.error()));
      }
      return unexpected(NetError::refused(fmt::format("{}'s account key changed; not trusted", person)));
    }
    account_key = **known;
  }

  for (const DirectoryDevice& device : found->devices) {
    NV_TRY(const std::string_view device_person, split_identity(device.identity));
    // A device vouch does not cover the identity, so it would check out under another person's
    // name too; only this comparison ties the device to the person.
    if (device_person != person) {
      return unexpected(NetError::unexpected(
          fmt::format("the directory answered {}, not a device of {}", device.identity, person)));
    }
    if (!check_vouch(device.identity, account_key, device.signature_key, device.vouch)) {
      return unexpected(NetError::refused(
          fmt::format("the vouch for {} does not check out with {}'s account key", device.identity, person)));
    }
  }

  auto known_nickname = people.nickname(person);
  if (!known_nickname) return unexpected(NetError::store(known_nickname.error()));
  if (auto fits = check_answered_nickname(*known_nickname, found->nickname); !fits) {
    return unexpected(NetError::refused(fits.error()));
  }
  // A failure here withholds the devices as well, so no caller gets a list from a person whose key
  // was not pinned.
  if (auto remembered = people.remember(person, account_key, found->nickname); !remembered) {
    return unexpected(NetError::store(remembered.error()));
  }
  // `person` refers into `found`; it is copied, and moving the devices leaves it intact.
  return std::pair{person, std::move(found->devices)};
}

}  // namespace nolvane::core::net
