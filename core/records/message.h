// The content of a room message: a compact JSON object with a version "v",
// a "kind" and the keys of that kind. This module reads received contents
// into a MessageContent that later steps may trust, writes the exact text
// that is sealed and sent, and holds the field rules both sides apply, which
// other readers of person-made text (role records, display names, snapshots,
// drafts) share. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "base/json_read.h"

namespace nolvane::core::records {

// Why a content was not taken.
struct ContentError {
  enum class Kind {
    Malformed,  // not a well-formed content: encoding, JSON, v, kind, record fields
    Invalid,    // well-formed, but a field breaks its rule
  };
  Kind kind;
  std::string text;

  static ContentError malformed(std::string text) { return {Kind::Malformed, std::move(text)}; }
  static ContentError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  // "malformed message: {}" or "invalid message: {}".
  std::string message() const;
  bool operator==(const ContentError&) const = default;
};

// "{field}: {message}".
std::string field_error(std::string_view field, std::string_view message);

// An agent's answer posted by a person's device: as the agent wrote it, or changed.
enum class Review { Reviewed, Edited };
std::span<const std::string_view> json_words(Review);

// ---- the reading records: their keys, types and presence ----

struct FileIn {
  std::string name;
  std::uint64_t size = 0;
  std::string type;
  std::string ref;
  std::string key;     // sealing key, 64 lower-case hex characters
  std::string sha256;  // of the sealed file, 64 lower-case hex characters
  bool operator==(const FileIn&) const = default;
  static constexpr std::string_view json_name = "FileIn";
  static constexpr auto json_fields() {
    return std::tuple{json::required("name", &FileIn::name), json::required("size", &FileIn::size),
                      json::required("type", &FileIn::type), json::required("ref", &FileIn::ref),
                      json::required("key", &FileIn::key),   json::required("sha256", &FileIn::sha256)};
  }
};

struct MentionIn {
  std::optional<std::string> person;
  std::optional<std::string> agent;  // "<person>/<agent id>"
  static constexpr std::string_view json_name = "MentionIn";
  static constexpr auto json_fields() {
    return std::tuple{json::optional("person", &MentionIn::person, json::WriteRule::unless_absent),
                      json::optional("agent", &MentionIn::agent, json::WriteRule::unless_absent)};
  }
};

struct EffectiveIn {
  std::optional<std::string> owner;
  std::vector<std::string> admins;  // sorted, each once, never the owner
  bool operator==(const EffectiveIn&) const = default;
  static constexpr std::string_view json_name = "EffectiveIn";
  static constexpr auto json_fields() {
    return std::tuple{json::optional("owner", &EffectiveIn::owner, json::WriteRule::unless_absent),
                      json::optional("admins", &EffectiveIn::admins)};
  }
};

struct RolesIn {
  std::uint64_t n = 0;
  std::string hash;
  std::optional<EffectiveIn> effective;
  std::optional<std::map<std::string, std::string>> keys;  // person id to key fingerprint
  static constexpr std::string_view json_name = "RolesIn";
  static constexpr auto json_fields() {
    return std::tuple{json::required("n", &RolesIn::n), json::required("hash", &RolesIn::hash),
                      json::optional("effective", &RolesIn::effective),
                      json::optional("keys", &RolesIn::keys)};
  }
};

struct RecordIn {
  std::string record;  // the signed record's text
  std::string sig;     // its signature as hex
  bool operator==(const RecordIn&) const = default;
  static constexpr std::string_view json_name = "RecordIn";
  static constexpr auto json_fields() {
    return std::tuple{json::required("record", &RecordIn::record), json::required("sig", &RecordIn::sig)};
  }
};

struct VersionKind {
  std::uint64_t v = 0;
  std::optional<json::Value> kind;  // anything; only a text names a kind
  static constexpr std::string_view json_name = "VersionKind";
  static constexpr auto json_fields() {
    return std::tuple{json::required("v", &VersionKind::v), json::optional("kind", &VersionKind::kind)};
  }
};

struct PostIn {
  std::string id;
  std::string text;
  std::optional<std::string> reply_to;
  std::vector<FileIn> files;
  std::vector<MentionIn> mentions;
  std::optional<std::string> agent;
  std::optional<Review> review;
  static constexpr std::string_view json_name = "PostIn";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &PostIn::id),
                      json::optional("text", &PostIn::text),
                      json::optional("reply_to", &PostIn::reply_to),
                      json::optional("files", &PostIn::files),
                      json::optional("mentions", &PostIn::mentions),
                      json::optional("agent", &PostIn::agent),
                      json::optional("review", &PostIn::review)};
  }
};

struct EditIn {
  std::string id;
  std::string target;
  std::string text;
  std::vector<MentionIn> mentions;
  static constexpr std::string_view json_name = "EditIn";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &EditIn::id), json::required("target", &EditIn::target),
                      json::required("text", &EditIn::text), json::optional("mentions", &EditIn::mentions)};
  }
};

struct TargetIn {
  std::string id;
  std::string target;
  static constexpr std::string_view json_name = "TargetIn";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &TargetIn::id), json::required("target", &TargetIn::target)};
  }
};

struct ReactIn {
  std::string id;
  std::string target;
  std::string emoji;
  static constexpr std::string_view json_name = "ReactIn";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &ReactIn::id), json::required("target", &ReactIn::target),
                      json::required("emoji", &ReactIn::emoji)};
  }
};

struct TypingIn {
  std::string id;
  static constexpr std::string_view json_name = "TypingIn";
  static constexpr auto json_fields() { return std::tuple{json::required("id", &TypingIn::id)}; }
};

struct RoomIn {
  std::string id;
  std::string name;
  std::optional<RolesIn> roles;
  std::optional<std::string> description;
  static constexpr std::string_view json_name = "RoomIn";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &RoomIn::id), json::required("name", &RoomIn::name),
                      json::optional("roles", &RoomIn::roles),
                      json::optional("description", &RoomIn::description)};
  }
};

struct ProfileIn {
  std::string id;
  std::vector<RecordIn> records;
  static constexpr std::string_view json_name = "ProfileIn";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &ProfileIn::id), json::required("records", &ProfileIn::records)};
  }
};

struct ProviderIn {
  std::string id;
  std::string agent;
  std::string provider;
  std::optional<std::string> model;
  bool outside = false;
  static constexpr std::string_view json_name = "ProviderIn";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &ProviderIn::id), json::required("agent", &ProviderIn::agent),
                      json::required("provider", &ProviderIn::provider),
                      json::optional("model", &ProviderIn::model),
                      json::required("outside", &ProviderIn::outside)};
  }
};

// ---- the content ----

// A mentioned person, or one of that person's agents.
struct Mention {
  struct Person {
    std::string person;
    bool operator==(const Person&) const = default;
  };
  struct Agent {
    std::string person;
    std::string agent;
    bool operator==(const Agent&) const = default;
  };
  std::variant<Person, Agent> value;
  bool operator==(const Mention&) const = default;
};

// The head of a room's role chain as a member states it.
struct StatedRoles {
  std::uint64_t n = 0;
  std::string hash;
  std::optional<EffectiveIn> effective;
  std::map<std::string, std::string> keys;  // person id to key fingerprint; empty when none
  bool operator==(const StatedRoles&) const = default;
};

struct MessageContent {
  struct Post {
    std::string id;
    std::string text;
    std::optional<std::string> reply_to;
    std::vector<FileIn> files;
    std::vector<Mention> mentions;
    // An agent's answer that a person's device posts: the agent id and the review.
    std::optional<std::pair<std::string, Review>> agent_review;
    bool operator==(const Post&) const = default;
  };
  struct Edit {
    std::string id;
    std::string target;
    std::string text;
    std::vector<Mention> mentions;
    bool operator==(const Edit&) const = default;
  };
  struct Delete {
    std::string id;
    std::string target;
    bool operator==(const Delete&) const = default;
  };
  struct React {
    std::string id;
    std::string target;
    std::string emoji;
    bool operator==(const React&) const = default;
  };
  struct Seen {
    std::string id;
    std::string target;
    bool operator==(const Seen&) const = default;
  };
  struct Typing {
    std::string id;
    bool operator==(const Typing&) const = default;
  };
  struct Room {
    std::string id;
    std::string name;
    std::optional<StatedRoles> roles;
    std::optional<std::string> description;
    bool operator==(const Room&) const = default;
  };
  struct Resume {
    std::string id;
    bool operator==(const Resume&) const = default;
  };
  struct Profile {
    std::string id;
    std::vector<RecordIn> records;
    bool operator==(const Profile&) const = default;
  };
  struct Provider {
    std::string id;
    std::string agent;     // an agent identity
    std::string provider;  // "anthropic", "ollama-local", "ollama-cloud" or "other"
    std::optional<std::string> model;
    bool outside = false;
    bool operator==(const Provider&) const = default;
  };

  // In the order of the kinds: post, edit, delete, react, seen, typing, room, resume, profile, provider.
  std::variant<Post, Edit, Delete, React, Seen, Typing, Room, Resume, Profile, Provider> value;

  const std::string& id() const;
  // The kind word: "post", "edit", …
  std::string_view kind() const;

  // The compact JSON text that is sealed and sent, after validate_message_content.
  [[nodiscard]] expected<std::string, ContentError> to_json() const;

  bool operator==(const MessageContent&) const = default;
};

// The result of reading: a content that passed every check, or one that a
// newer program wrote (a later version, or a kind this one does not know).
struct ParsedContent {
  struct Newer {
    std::string kind;
    std::uint64_t v = 0;
    bool operator==(const Newer&) const = default;
  };
  std::variant<MessageContent, Newer> value;
  bool operator==(const ParsedContent&) const = default;
};

[[nodiscard]] expected<ParsedContent, ContentError> parse_message_content(BytesView bytes);
[[nodiscard]] expected<ParsedContent, ContentError> parse_message_content(std::string_view text);
// Every field rule, first failure wins (Invalid with a field error text).
[[nodiscard]] expected<void, ContentError> validate_message_content(const MessageContent& content);
[[nodiscard]] expected<std::vector<Mention>, ContentError> read_mentions(
    const std::vector<MentionIn>& records);

// ---- shared field checks; each fails with Invalid "{field}: {message}" ----

using FieldCheck = expected<void, ContentError>;
// 1 to 64 bytes of ASCII letters, digits, "-", "_".
[[nodiscard]] FieldCheck check_id_text(std::string_view field, std::string_view value);
// Exactly 32 lower-case hexadecimal characters.
[[nodiscard]] FieldCheck check_account_id(std::string_view field, std::string_view value);
// Exactly 64 lower-case hexadecimal characters.
[[nodiscard]] FieldCheck check_sha256_text(std::string_view field, std::string_view value);
[[nodiscard]] FieldCheck check_file_name(std::string_view field, std::string_view value);
[[nodiscard]] FieldCheck check_file_type(std::string_view field, std::string_view value);
// check_file_name as "name", then check_file_type as "type".
[[nodiscard]] FieldCheck check_file_fields(std::string_view name, std::string_view type);
[[nodiscard]] FieldCheck check_ref_text(std::string_view field, std::string_view value);
[[nodiscard]] FieldCheck check_emoji(std::string_view value);
[[nodiscard]] FieldCheck check_room_name(std::string_view value);
[[nodiscard]] FieldCheck check_room_description(std::string_view value);
[[nodiscard]] FieldCheck check_model(std::string_view value);
// An id text, or any device or agent identity.
[[nodiscard]] FieldCheck check_author(std::string_view value);

}  // namespace nolvane::core::records
