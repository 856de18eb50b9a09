/*
 * Builds and reads the JSON messages of a linking. The member "t" names a message's kind; builders
 * set it first, and readers check it before they take other members. Keys and hashes travel as hex
 * text. A reader turns a wrong kind or a missing member into a NetError, and where it returns an
 * optional, an empty one is a success with its own meaning.
 */
#include "core/link/conversation.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "core/net/answer.h"
#include "crypto/secret.h"

namespace nolvane::core::link {
namespace {

// Null both for a missing member and for one that is not a string. The pointer leads into the
// message, so it must not outlive it.
const std::string* text_of(const json::Value& message, std::string_view key) {
  const json::Value* value = message.find(key);
  return value == nullptr ? nullptr : value->if_string();
}

bool kind_is(const json::Value& message, std::string_view kind) {
  const std::string* t = text_of(message, "t");
  return t != nullptr && *t == kind;
}

json::Value with_kind(std::string_view kind) {
  json::Value message;
  message.set("t", kind);
  return message;
}

}  // namespace

json::Value hello_message(std::string_view identity, BytesView signature_key, std::string_view name) {
  json::Value message = with_kind("hello");
  message.set("identity", identity);
  message.set("signatureKey", hex_encode(signature_key));
  message.set("name", name);
  return message;
}

json::Value approving_message() { return with_kind("approving"); }

json::Value account_message(const crypto::SecretBytes& key_pair, std::uint64_t rooms) {
  json::Value message = with_kind("account");
  message.set("key", hex_encode(key_pair.view()));
  message.set("rooms", rooms);
  return message;
}

json::Value refusal_message(std::string_view reason) {
  json::Value message = with_kind("no");
  message.set("reason", reason);
  return message;
}

json::Value ready_message() { return with_kind("ready"); }

json::Value done_message(std::uint64_t rooms, const LinkedHistory* history) {
  json::Value message = with_kind("done");
  message.set("rooms", rooms);
  // Without a history the member is left out, not written as null, because read_done takes its
  // absence to mean there is none.
  if (history != nullptr) {
    json::Value h;
    h.set("id", history->id);
    h.set("key", hex_encode(history->key.view()));
    h.set("sha256", hex_encode(history->sha256));
    h.set("size", history->size);
    message.set("history", std::move(h));
  }
  return message;
}

// Gives just the kind for error texts, so other members such as a key stay out of them. Quotes and
// backslashes are escaped: a kind of a"b becomes Some("a\"b").
std::string kind_slot(const json::Value& message) {
  const std::string* t = message.if_object() != nullptr ? text_of(message, "t") : nullptr;
  if (t == nullptr) return "None";
  std::string slot = "Some(\"";
  for (const char c : *t) {
    if (c == '"' || c == '\\') slot += '\\';
    slot += c;
  }
  return slot + "\")";
}

std::optional<std::uint64_t> read_count(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  return value->if_unsigned();
}

std::optional<Bytes> read_hex_key(const json::Value* value) {
  const std::string* text = value == nullptr ? nullptr : value->if_string();
  // 64 hex characters stand for 32 bytes; other lengths are turned away before decoding.
  if (text == nullptr || text->size() != 64) return std::nullopt;
  return hex_decode(*text);
}

// Three outcomes: an empty optional means the other side is still approving, a filled one holds
// the account, and an error means a refusal or a malformed message. Callers must check for the
// error before looking at the optional.
expected<std::optional<LinkedAccount>, NetError> read_account_wait(const json::Value& message) {
  if (kind_is(message, "approving")) return std::optional<LinkedAccount>();
  if (kind_is(message, "no")) {
    const std::string* reason = text_of(message, "reason");
    if (reason == nullptr) return unexpected(NetError::unexpected("the refusal has no reason"));
    return unexpected(NetError::refused("the device in use refused: " + *reason));
  }
  if (!kind_is(message, "account")) {
    return unexpected(NetError::unexpected(
        fmt::format("the device in use sent {} instead of the account key", kind_slot(message))));
  }
  const std::string* key = text_of(message, "key");
  std::optional<Bytes> decoded = key == nullptr ? std::nullopt : hex_decode(*key);
  if (!decoded) return unexpected(NetError::unexpected("the account key is not hex"));
  // The key goes into SecretBytes before the room count is read, so it is wiped if that step
  // fails. The 0 holds the place until then.
  LinkedAccount account{crypto::SecretBytes(std::move(*decoded)), 0};
  const auto rooms = read_count(message.find("rooms"));
  if (!rooms) return unexpected(NetError::unexpected("the account message has no room count"));
  account.rooms = *rooms;
  return std::optional<LinkedAccount>(std::move(account));
}

// Does nothing when the message is not an object. The loop does not stop at the first match, so
// repeated members with this key are wiped as well.
void wipe_member(json::Value& message, std::string_view key) {
  json::Object* object = message.if_object();
  if (object == nullptr) return;
  for (json::Member& member : *object) {
    if (member.key != key) continue;
    if (const std::string* text = member.value.if_string()) {
      // The value itself is not const: only its reader is.
      std::string& bytes = const_cast<std::string&>(*text);
      // Wiping must come before clear, which sets the length to 0 but need not erase the
      // characters.
      crypto::wipe({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
      bytes.clear();
    }
  }
}

expected<std::optional<LinkedAccount>, NetError> take_account_wait(json::Value& message) {
  // Reading comes first because it decodes the hex text that the wipe destroys. The wipe then runs
  // whether or not the read succeeded, and the result keeps its own decoded bytes.
  auto read = read_account_wait(message);
  wipe_member(message, "key");
  return read;
}

expected<std::optional<json::Value>, NetError> read_done(const json::Value& message) {
  if (!kind_is(message, "done")) {
    return unexpected(
        NetError::unexpected(fmt::format("the device in use sent {} instead of done", json::write(message))));
  }
  const json::Value* history = message.find("history");
  // Done without a history is a success. A history that is present is handed back unchecked, for
  // read_linked_history to take apart.
  if (history == nullptr) return std::optional<json::Value>();
  return std::optional<json::Value>(*history);
}

expected<LinkedHistory, NetError> read_linked_history(const json::Value& history) {
  const std::string* id = history.if_object() != nullptr ? text_of(history, "id") : nullptr;
  if (id == nullptr) return unexpected(NetError::unexpected("the history has no id"));
  // Members are read in the order id, key, sha256, size, and the first bad one decides the error.
  NV_TRY(Bytes key, net::answer_history_hash(history, "key"));
  NV_TRY(Bytes sha256, net::answer_history_hash(history, "sha256"));
  const auto size = read_count(history.find("size"));
  if (!size) return unexpected(NetError::unexpected("the history has no size"));
  return LinkedHistory{*id, crypto::SecretBytes(std::move(key)), std::move(sha256), *size};
}

expected<void, NetError> read_ready(const json::Value& message) {
  if (kind_is(message, "ready")) return {};
  return unexpected(
      NetError::unexpected(fmt::format("the new device sent {} instead of ready", json::write(message))));
}

}  // namespace nolvane::core::link
