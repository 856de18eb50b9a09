/*
 * Turns one JSON text frame from a sender into one reply frame, or into an empty string when there
 * is nothing to answer. handle_frame parses the frame, checks its depth, id and t, then hands it
 * to dispatch, which picks a handler by t. A handler's text is wrapped as ok and a Refusal becomes
 * an err frame, both under the request's id. The member readers give handlers typed values or a
 * ready Refusal, so malformed input comes back as an ordinary error value. StorageFailure is the
 * exception that is deliberately let out to the caller.
 */
#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/encoding.h"
#include "relay/files.h"
#include "relay/ids.h"
#include "relay/invites.h"
#include "relay/person_scope.h"
#include "relay/requests.h"

namespace nolvane::relay {
namespace {

using Fail = std::unexpected<Refusal>;

// The request object itself counts as the first level, so 32 nested containers pass and a 33rd
// fails.
constexpr std::size_t kMaxDepth = 32;

// Optional parts are written only when the refusal holds them, so a plain one has just t, id and
// err. The room epoch goes out as decimal text, not as a JSON number: 7 becomes "7".
std::string refusal_frame(std::uint64_t id, const Refusal& refusal) {
  json::Value out;
  out.set("t", "re");
  out.set("id", id);
  out.set("err", refusal.err);
  if (!refusal.refused.empty()) out.set("refused", refusal.refused);
  if (refusal.room_epoch) out.set("roomEpoch", std::to_string(*refusal.room_epoch));
  if (refusal.room_group_hex) out.set("roomGroup", *refusal.room_group_hex);
  if (refusal.retry_after) out.set("retryAfter", *refusal.retry_after);
  return json::write(out);
}

// The tests run in order and the first group that claims t gets the request, so a name claimed by
// two groups would reach only the earlier one.
Outcome dispatch(Relay& relay, const Sender& sender, std::string_view t, const Json& request) {
  if (is_room_request(t)) return handle_room_request(relay, sender, t, request);
  if (is_membership_request(t)) return handle_membership_request(relay, sender, t, request);
  if (is_directory_request(t)) return handle_directory_request(relay, sender, t, request);
  if (is_person_request(t)) return handle_person_request(relay, sender, t, request);
  if (is_file_request(t)) return handle_file_request(relay, sender, t, request);
  if (is_invite_request(t)) return handle_invite_request(relay, sender, t, request);
  if (is_pairing_request(t)) return handle_pairing_request(relay, sender, t, request);
  return std::unexpected(refuse("unknown request " + std::string(t)));
}

}  // namespace

// Each array or object uses up one level, even an empty one; scalars use none. With a limit of 2,
// {"a":[1]} passes, while {"a":[[1]]} fails because the inner array is reached with 0 left.
// Stopping there also bounds this function's own recursion.
bool within_depth(const json::Value& value, std::size_t max_depth) {
  const json::Array* array = value.if_array();
  const json::Object* object = value.if_object();
  if (!array && !object) return true;
  if (max_depth == 0) return false;
  if (array) {
    return std::all_of(array->begin(), array->end(),
                       [&](const json::Value& v) { return within_depth(v, max_depth - 1); });
  }
  return std::all_of(object->begin(), object->end(),
                     [&](const json::Member& m) { return within_depth(m.value, max_depth - 1); });
}

// An explicit null counts as absent here. The member readers below treat only a missing key as
// absent, and refuse null as the wrong type.
bool has_member(const Json& request, std::string_view key) {
  const auto* v = request.find(key);
  return v && !v->is_null();
}

std::expected<std::string, Refusal> member_text(const Json& request, std::string_view key) {
  const auto* v = request.find(key);
  if (!v) return std::unexpected(refuse("malformed request: no " + std::string(key)));
  const std::string* text = v->if_string();
  if (!text) return std::unexpected(refuse("malformed request: " + std::string(key) + " is not text"));
  return *text;
}

// Zero is not refused here, so a caller that needs a positive number must check for it.
std::expected<std::uint64_t, Refusal> member_u64(const Json& request, std::string_view key) {
  const auto* v = request.find(key);
  if (!v) return std::unexpected(refuse("malformed request: no " + std::string(key)));
  auto n = v->if_unsigned();
  if (!n) return std::unexpected(refuse("malformed request: " + std::string(key) + " is not a whole number"));
  return *n;
}

std::expected<Bytes, Refusal> member_base64(const Json& request, std::string_view key) {
  // A missing or non-text member ends here with member_text's refusal; only text reaches the
  // decoder.
  NV_TRY(std::string text, member_text(request, key));
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(refuse("malformed request: " + std::string(key) + " is not base64"));
  return std::move(*bytes);
}

std::expected<Bytes, Refusal> member_hex(const Json& request, std::string_view key) {
  NV_TRY(std::string text, member_text(request, key));
  auto bytes = hex_decode(text);
  if (!bytes) return std::unexpected(refuse("malformed request: " + std::string(key) + " is not hex"));
  return std::move(*bytes);
}

std::expected<std::string, Refusal> room_member(const Json& request) {
  NV_TRY(std::string room, member_text(request, "room"));
  if (!is_room_id(room)) return Fail(refuse("malformed request: room is not a room id"));
  return room;
}

// Success is an empty string, which handle_frame would send as an empty ok object.
Outcome device_only(const Sender& sender, std::string_view t) {
  if (sender.agent) return Fail(refuse("an agent identity may not use " + std::string(t)));
  return std::string();
}

// Frames without a usable id get an empty string, since a reply could not be matched to a request.
// For a send, if_out_of_space receives a ready refusal before dispatch, so the caller still has it
// if StorageFailure leaves this function without a return value.
std::string handle_frame(Relay& relay, const Sender& sender, std::string_view frame,
                         std::string* if_out_of_space) {
  // Cleared first, so that no early return leaves an answer from a previous frame in it.
  if (if_out_of_space) if_out_of_space->clear();
  auto parsed = json::parse(frame, json::DuplicateKeys::refuse);
  std::optional<std::string> duplicate;
  if (!parsed) {
    // A key given twice is answered when the frame still names an id;
    // anything else that does not read is ignored.
    auto lenient = json::parse(frame, json::DuplicateKeys::last_wins);
    if (!lenient) return {};
    // The error text must be taken out before the next line overwrites parsed.
    duplicate = std::move(parsed).error();
    parsed = std::move(lenient);
  }
  const Json& request = *parsed;
  if (!request.if_object() || !within_depth(request, kMaxDepth)) return {};
  const auto* id_value = request.find("id");
  if (!id_value) return {};
  auto id = id_value->if_unsigned();
  if (!id || *id == 0) return {};
  // A frame with a repeated key is answered but never dispatched. With "id":5 and then "id":6 the
  // lenient parse keeps the last, so the refusal carries 6.
  if (duplicate) return refusal_frame(*id, refuse("malformed request: " + *duplicate));
  const auto* t = request.find("t");
  if (!t || !t->if_string()) return refusal_frame(*id, refuse("malformed request: t is not text"));
  // This is a view into parsed, which stays alive and unchanged until the function returns.
  std::string_view kind = *t->if_string();
  // The one answer the client reads as final for a post that does not fit.
  if (if_out_of_space && kind == "send")
    *if_out_of_space = refusal_frame(*id, refuse("the relay has no room to store it", "out of space"));
  Outcome outcome = [&]() -> Outcome {
    try {
      // An empty setting turns the fault off, even for a sender whose identity is empty.
      if (!relay.settings().storage_fault_identity.empty() &&
          sender.identity == relay.settings().storage_fault_identity) {
        throw StorageFailure("storage: a fault set for tests");
      }
      return dispatch(relay, sender, kind, request);
    } catch (const StorageFailure&) {
      throw;  // the connection's edge closes it with 1011
    } catch (const std::exception& e) {
      // The exception's text goes only to the log; the client gets a fixed message.
      spdlog::error("a {} request failed: {}", kind, e.what());
      return std::unexpected(refuse("the relay could not complete the request", "relay failure"));
    }
  }();
  if (!outcome) return refusal_frame(*id, outcome.error());
  // The handler's text is inserted as it stands, without escaping, so it must be a complete JSON
  // value or empty. For id 7 and an empty result the frame is {"t":"re","id":7,"ok":{}}.
  std::string out = "{\"t\":\"re\",\"id\":" + std::to_string(*id) + ",\"ok\":";
  out += outcome->empty() ? std::string("{}") : *outcome;
  out += "}";
  return out;
}

}  // namespace nolvane::relay
