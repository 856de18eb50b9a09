// Plain records that store methods give back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "core/records/role_record.h"

namespace nolvane::core::store {

// ---- own identity ----

struct OwnIdentity {
  std::string identity;  // "person/device" or an agent identity
  Bytes signature_key;   // public half; the pair lives in the MLS storage
};

// ---- room roles ----

// A room's current roles. A private chat has an empty owner and its two
// people in `admins`; it keeps no other settings.
struct RoomRoles {
  std::string owner;
  std::vector<std::string> admins;
  std::vector<std::string> no_agents;
  std::optional<std::uint16_t> agent_ceiling;  // 1 to 600
  bool suspicious_off = false;                 // suspicious-looking messages are kept out
  records::AgentFiles agent_files = records::AgentFiles::Review;
  std::int64_t at_seq = 0;

  bool operator==(const RoomRoles&) const = default;
  bool is_private() const { return owner.empty(); }
  // In a private chat holding `person`, the other person.
  std::optional<std::string> private_chat_peer(std::string_view person) const;
  bool allows_agents_of(std::string_view person) const;
};

// The first failure of a role chain walk, or what a room's screen shows.
struct RoleChainFailure {
  std::string reason;  // empty for a failure of the chain itself on a screen
  std::int64_t n = 0;
  std::int64_t at = 0;
  bool operator==(const RoleChainFailure&) const = default;
};

// The walk over a room's stored role chain: the prefix that passed and the
// first failure, if any.
struct ChainCheck {
  std::vector<records::HashedRoleRecord> good;
  std::optional<RoleChainFailure> failure;
};

// A chain head: a record number and its hash.
struct RoleChainHead {
  std::int64_t n = 0;
  std::string hash;
  bool operator==(const RoleChainHead&) const = default;
};

// ---- messages ----

enum class AuthorKind { Person, Agent };
// How an agent's post reached the room; none for people's own posts.
enum class ReviewKind { Reviewed, Edited, Automatic };
enum class Delivery { Waiting, Sent, Failed };

struct StoredMessage {
  std::string id;
  std::string room;
  std::string author;
  AuthorKind author_kind = AuthorKind::Person;
  std::int64_t sent_at = 0;
  std::string text;
  std::optional<ReviewKind> review;
  std::optional<std::string> reply_to;
  std::optional<std::string> first_text;
  bool deleted = false;
  bool needs_newer = false;
  bool hidden_suspicious = false;
  Delivery delivery = Delivery::Sent;
  std::optional<std::string> failed_reason;  // read only, for a failed own post
  // Read only: an own post that reads at the room's end, still waiting for
  // the relay or taken by it with its place not read yet.
  bool at_end = false;
  bool operator==(const StoredMessage&) const = default;
};

struct MessageFile {
  std::string name;
  std::int64_t size = 0;
  std::string mime;
  std::string file_ref;
  std::string key;
  std::string sha256;
  bool operator==(const MessageFile&) const = default;
};

struct MentionRow {
  std::int64_t idx = 0;
  std::string person;
  std::optional<std::string> agent_id;
  bool operator==(const MentionRow&) const = default;
};

struct ReactionRow {
  std::string person;
  std::string emoji;
  bool operator==(const ReactionRow&) const = default;
};

struct ResumeRow {
  std::string id;
  std::optional<std::string> author;
  std::int64_t at = 0;
  bool operator==(const ResumeRow&) const = default;
};

// ---- search ----

struct SearchRow {
  std::string message_id;
  std::string room;
  std::string author;
  std::int64_t sent_at = 0;
  std::optional<std::string> file;  // set for attachment and kept-file hits
  std::string snippet;              // matches between U+0001 and U+0002
  std::optional<std::string> body;  // the whole text of a message's own hit
};

struct SearchFilters {
  std::optional<std::string> room;
  std::optional<std::string> author;
  bool files_only = false;
  std::optional<std::int64_t> from;  // sent at or after
  std::optional<std::int64_t> to;    // sent before
};

// ---- rooms ----

struct RoomAgent {
  std::string person;
  std::string agent;                    // the agent id
  std::vector<std::string> identities;  // one per computer running it
};

// ---- kept files ----

struct KeepState {
  struct NotKept {
    bool operator==(const NotKept&) const = default;
  };
  struct Gone {
    bool operator==(const Gone&) const = default;
  };
  struct Kept {
    std::int64_t at = 0;
    bool operator==(const Kept&) const = default;
  };
  std::variant<NotKept, Gone, Kept> value;
  bool operator==(const KeepState&) const = default;
};

struct MessageFileState {
  std::string room;
  std::string message_id;
  std::string name;
  std::int64_t size = 0;
  std::string mime;
  std::string file_ref;
  std::string key;
  std::string sha256;
  std::int64_t sent_at = 0;
  KeepState keep;
  bool deleted = false;
  std::optional<std::string> keep_failed_reason;
  std::optional<std::int64_t> keep_next_at;
  std::uint32_t keep_fail_count = 0;
};

struct KeepFailure {
  std::string reason;
  std::uint32_t count = 0;
};

// ---- rows of other subsystems' queries ----

struct OutboxChangeRow {
  std::string local_id;
  std::int64_t accepted_seq = 0;
  std::optional<Bytes> welcome;
  std::optional<std::string> added;
};

struct SettingRow {
  std::int64_t counter = 0;
  std::string value;
};

struct AttachmentRow {
  std::string name;
  std::optional<std::string> text;
};

struct RoomTextBytes {
  std::string room;
  std::int64_t bytes = 0;
};

struct RepairRow {
  std::int64_t seq = 0;
  std::int64_t at = 0;
  std::vector<std::string> left_out;  // stored as a JSON array of texts
  std::string by_identity;
  std::int64_t at_ms = 0;
};

// A key change of this device's outbox, as the repair and Welcome code list them.
struct OutboxChangeListRow {
  std::string local_id;
  std::optional<Bytes> welcome;
  std::optional<std::int64_t> accepted_seq;
  std::optional<std::string> added;
};

// An account-key change of a person as the store lists it.
struct KeyChange {
  std::string person;
  std::optional<std::string> nickname;
  Bytes old_key;
  Bytes new_key;
  std::int64_t first_seen = 0;
  std::string code;  // the comparison code of new_key
};

struct UnacceptedDeviceRow {
  std::string identity;
  std::string person;
};

}  // namespace nolvane::core::store

// ---- display names, agent drafts, agent rows ----

namespace nolvane::core::store {

// The newest accepted display-name record of a person in a room.
struct ProfileRow {
  std::string person;
  std::string name;
  std::int64_t at = 0;
  std::string record;  // the signed text as received
  std::string sig;     // hex
  bool operator==(const ProfileRow&) const = default;
};

// A refused display-name record, kept so the refusal can be looked into.
struct ProfileNote {
  std::string person;
  std::string reason;
  std::int64_t at = 0;
  bool operator==(const ProfileNote&) const = default;
};

// A draft this computer sent as `post` and whose answer is still to be finished.
struct KeptDraft {
  std::string draft;
  std::string post;
  std::string body;
  bool edited = false;
  bool operator==(const KeptDraft&) const = default;
};

// The agents the relay last listed as ready in a room, and when.
struct ReadyAgents {
  std::vector<std::string> agents;
  std::int64_t at = 0;
  bool operator==(const ReadyAgents&) const = default;
};

// The model provider an agent identity announced in a room.
struct AgentProviderRow {
  std::string identity;
  std::string provider;
  std::optional<std::string> model;
  bool outside = false;  // run by another program on the person's behalf
  bool operator==(const AgentProviderRow&) const = default;
};

}  // namespace nolvane::core::store

#include <map>

namespace nolvane::core::store {

// ---- role holders told to added devices ----

// The verified head of a room's chain, its holders among the member persons,
// and the account-key fingerprint (key_fingerprint) of each holder whose key
// this store knows.
struct VerifiedRoleHolders {
  records::HashedRoleRecord roles;
  records::RoleHolders holders;
  std::map<std::string, std::string> keys;  // person id to fingerprint
};

}  // namespace nolvane::core::store
