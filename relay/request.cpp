#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "base/encoding.h"
#include "relay/requests.h"

namespace nolvane::relay {
namespace json = boost::json;
namespace {

constexpr std::size_t kMaxDepth = 32;

std::optional<std::uint64_t> as_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

std::string refusal_frame(std::uint64_t id, const Refusal& refusal) {
  json::object out;
  out["t"] = "re";
  out["id"] = id;
  out["err"] = refusal.err;
  if (!refusal.refused.empty()) out["refused"] = refusal.refused;
  if (refusal.room_epoch) out["roomEpoch"] = std::to_string(*refusal.room_epoch);
  if (refusal.room_group_hex) out["roomGroup"] = *refusal.room_group_hex;
  if (refusal.retry_after) out["retryAfter"] = *refusal.retry_after;
  return json::serialize(out);
}

Outcome dispatch(Relay& relay, const Sender& sender, std::string_view t, const json::object& request) {
  if (is_room_request(t)) return handle_room_request(relay, sender, t, request);
  if (is_membership_request(t)) return handle_membership_request(relay, sender, t, request);
  if (is_directory_request(t)) return handle_directory_request(relay, sender, t, request);
  return std::unexpected(refuse("unknown request " + std::string(t)));
}

}  // namespace

bool has_member(const Json& request, std::string_view key) {
  const auto* v = request.if_contains(key);
  return v && !v->is_null();
}

std::expected<std::string, Refusal> member_text(const Json& request, std::string_view key) {
  const auto* v = request.if_contains(key);
  if (!v) return std::unexpected(refuse("malformed request: no " + std::string(key)));
  if (!v->is_string()) return std::unexpected(refuse("malformed request: " + std::string(key) + " is not text"));
  return std::string(v->get_string());
}

std::expected<std::uint64_t, Refusal> member_u64(const Json& request, std::string_view key) {
  const auto* v = request.if_contains(key);
  if (!v) return std::unexpected(refuse("malformed request: no " + std::string(key)));
  auto n = as_u64(*v);
  if (!n) return std::unexpected(refuse("malformed request: " + std::string(key) + " is not a whole number"));
  return *n;
}

std::expected<Bytes, Refusal> member_base64(const Json& request, std::string_view key) {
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

std::string handle_frame(Relay& relay, const Sender& sender, std::string_view frame) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  json::value parsed = json::parse(frame, ec, {}, options);
  if (ec || !parsed.is_object()) return {};
  const json::object& request = parsed.get_object();
  const auto* id_value = request.if_contains("id");
  if (!id_value) return {};
  auto id = as_u64(*id_value);
  if (!id || *id == 0) return {};
  const auto* t = request.if_contains("t");
  if (!t || !t->is_string()) return refusal_frame(*id, refuse("malformed request: t is not text"));
  std::string_view kind = t->get_string();
  Outcome outcome = [&]() -> Outcome {
    try {
      if (!relay.settings().storage_fault_identity.empty() &&
          sender.identity == relay.settings().storage_fault_identity) {
        throw StorageFailure("storage: a fault set for tests");
      }
      return dispatch(relay, sender, kind, request);
    } catch (const StorageFailure&) {
      throw;  // the connection's edge closes it with 1011
    } catch (const std::exception& e) {
      spdlog::error("a {} request failed: {}", kind, e.what());
      return std::unexpected(refuse("the relay could not complete the request", "relay failure"));
    }
  }();
  if (!outcome) return refusal_frame(*id, outcome.error());
  std::string out = "{\"t\":\"re\",\"id\":" + std::to_string(*id) + ",\"ok\":";
  out += outcome->empty() ? std::string("{}") : *outcome;
  out += "}";
  return out;
}

}  // namespace nolvane::relay
