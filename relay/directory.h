// The directory of people and published identities, shared by the
// WebSocket requests, the HTTP calls and the connection handshake.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "relay/ids.h"
#include "relay/relay.h"

namespace nolvane::relay {

struct PublishedIdentity {
  std::string identity;
  std::string person;
  Bytes signature_key;
  Bytes vouch;
};

struct PersonRow {
  std::string person;
  std::string nickname;
  Bytes account_key;
  std::optional<std::int64_t> reset_at;
  bool deleted = false;
};

std::optional<PublishedIdentity> find_identity(Db& db, std::string_view identity);
// Live (not deleted) people only.
std::optional<PersonRow> find_person(Db& db, std::string_view person);
std::optional<PersonRow> find_person_by_nickname(Db& db, std::string_view nickname);

// "nolvane device vouch v1:" || key for devices, "nolvane agent vouch v1:" ||
// identity || 0x00 || key for agents, under the person's account key.
bool vouch_verifies(BytesView account_key, const IdentityForm& form, std::string_view identity,
                    BytesView signature_key, BytesView vouch);

// Stores or replaces a published identity of `person` after checking the
// identity's person and its vouch. The error is the refusal text.
std::expected<void, std::string> publish_identity(Relay& relay, std::string_view person,
                                                  std::string_view identity, BytesView signature_key,
                                                  BytesView vouch);

// Takes identities out of the directory and every room (into removals),
// drops their key packages and Welcomes, tells the rooms and closes the
// identities' connections with 4401.
void retire_identities(Relay& relay, const std::vector<std::string>& identities, const std::string& reason);

}  // namespace nolvane::relay
