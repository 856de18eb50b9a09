// The relay's directory as this side reads it: the `personDevices` and
// `lookup` answers, the checks that an answer names who was asked for with a
// nickname and account key that can be trusted, and the vouches by which an
// account key stands behind a device or an agent. Nothing here trusts the
// relay: every device must carry a vouch that checks out with the person's
// account key, and a key or nickname seen once is pinned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/answer.h"
#include "core/net/error.h"
#include "core/store/store_error.h"
#include "crypto/ed25519.h"
#include "proto/texts.h"

namespace nolvane::core::net {

struct DirectoryDevice {
  std::string identity;
  Bytes signature_key;
  Bytes vouch;
  bool operator==(const DirectoryDevice&) const = default;
};

struct PersonDevices {
  std::string person;
  std::string nickname;
  Bytes account_key;  // its length is checked by the vouches, not here
  std::vector<DirectoryDevice> devices;
  bool operator==(const PersonDevices&) const = default;
};

struct LookupEntry {
  Bytes signature_key;
  Bytes vouch;
  Bytes account_key;
  std::string nickname;
  bool operator==(const LookupEntry&) const = default;
};

// {"nickname": name} for a name holding "." (person ids never do), else {"person": name}.
json::Value person_devices_request(std::string_view name);
// Nothing when the answer is malformed (no text: callers word it).
std::optional<PersonDevices> parse_person_devices(const json::Value& ok);
std::optional<LookupEntry> parse_directory_device(const json::Value& ok);

// Each check gives nothing or its sentence.
[[nodiscard]] expected<void, std::string> check_answered_person(std::string_view asked,
                                                                std::string_view person,
                                                                std::string_view nickname);
[[nodiscard]] expected<void, std::string> check_answered_nickname(const std::optional<std::string>& known,
                                                                  std::string_view answered);
// The key to trust: the answered one on first use, else the known one when equal.
[[nodiscard]] expected<Bytes, std::string> account_key_changed_error(const std::optional<Bytes>& known,
                                                                     BytesView answered,
                                                                     std::string_view person);
[[nodiscard]] expected<void, std::string> check_lookup_vouch(BytesView answered_account_key,
                                                             BytesView known_account_key,
                                                             BytesView signature_key, BytesView vouch,
                                                             std::string_view identity);

// Whether two keys are the same bytes.
bool same_bytes(BytesView a, BytesView b);

// Vouches: Ed25519 over the vouch text with the account key. A device vouch
// covers only the signature key, so it stays valid when the device identity
// changes; an agent vouch covers the agent identity too.
using proto::agent_vouch_text;
using proto::device_vouch_text;
bool verify_device_vouch(BytesView account_key, BytesView signature_key, BytesView vouch);
bool verify_agent_vouch(BytesView account_key, std::string_view agent_identity, BytesView signature_key,
                        BytesView vouch);
// By the identity's form; false for an identity that does not parse.
bool check_vouch(std::string_view identity, BytesView account_key, BytesView signature_key, BytesView vouch);
[[nodiscard]] expected<Bytes, std::string> sign_device_vouch(const crypto::Ed25519KeyPair& account_key,
                                                             BytesView signature_key);
// Refuses a device identity: "{} is a device, not an agent identity".
[[nodiscard]] expected<Bytes, std::string> sign_agent_vouch(const crypto::Ed25519KeyPair& account_key,
                                                            std::string_view agent_identity,
                                                            BytesView signature_key);

// What resolving a person needs of the store: the pinned key and nickname,
// recording an unaccepted key change, and remembering the person.
class KnownPeople {
 public:
  virtual ~KnownPeople() = default;
  [[nodiscard]] virtual expected<std::optional<Bytes>, store::StoreError> account_key(
      std::string_view person) = 0;
  [[nodiscard]] virtual expected<std::optional<std::string>, store::StoreError> nickname(
      std::string_view person) = 0;
  [[nodiscard]] virtual expected<void, store::StoreError> record_key_change(std::string_view person,
                                                                            BytesView known,
                                                                            BytesView answered,
                                                                            std::int64_t at) = 0;
  [[nodiscard]] virtual expected<void, store::StoreError> remember(std::string_view person,
                                                                   BytesView account_key,
                                                                   std::string_view nickname) = 0;
};

// The person and all devices behind a `personDevices` answer, after every
// check; remembers the person only when all of them passed. A changed account
// key is recorded for the user to accept and refused.
[[nodiscard]] expected<std::pair<std::string, std::vector<DirectoryDevice>>, NetError>
resolve_person_for_room(KnownPeople& people, std::string_view asked, const Answer& answer,
                        const Clock& clock = system_clock());

}  // namespace nolvane::core::net
