/*
 * Packages are made in the local store, sent to the relay one request at a time, and the first
 * error ends the run. A top-up asks for the relay's counts, fills up the single-use packages, then
 * decides on the last-resort one from the relay's flag and the locally stored time. Publishing a
 * given count skips the question and always ends with a new last-resort package. Errors travel
 * outward as NetError until top_up_key_packages turns them into client state and report text.
 */
#include "core/ops/key_package_ops.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "core/net/answer.h"
#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"
#include "core/store/key_packages.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"

namespace nolvane::core::net {
namespace {

expected<void, NetError> publish_one(RelayClient& client, const Bytes& package) {
  json::Value body;
  body.set("bytes", base64_encode(package));
  NV_TRY(Answer answer, client.request("publishKeyPackage", std::move(body)));
  // The payload is not needed, but unwrapping it is what turns a refusal by the relay into an
  // error.
  NV_TRY(json::Value ignored, std::move(answer).ok_payload());
  (void)ignored;
  return {};
}

expected<void, NetError> publish_single_use(RelayClient& client, store::Store& store, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    // Each package is made just before it is sent: if the second of five is refused, one is
    // published, one lies unused in the store and three were never made.
    NV_TRY(const Bytes package, from_store(store::make_key_package(store)));
    NV_TRY_VOID(publish_one(client, package));
  }
  return {};
}

// The time moves only once the package is published and the older ones are
// retired; a failure in between makes the next top-up publish again.
expected<void, NetError> publish_last_resort(RelayClient& client, store::Store& store, std::int64_t now) {
  NV_TRY(const Bytes package, from_store(store::make_last_resort_key_package(store)));
  NV_TRY_VOID(publish_one(client, package));
  // The package just published is passed along so that it stays current while the older ones are
  // stamped with now.
  NV_TRY_VOID(from_store(store::retire_last_resort_packages(store, package, now)));
  return from_store(store::put_local_setting(store, kLastResortAtSetting, json::Value(now)));
}

// An absent setting gives an empty optional, which leads to a new publication; a value that is not
// an integer is an error.
expected<std::optional<std::int64_t>, NetError> last_resort_at(const store::Store& store) {
  NV_TRY(const auto stored, from_store(store::local_setting(store, kLastResortAtSetting)));
  if (!stored) return std::optional<std::int64_t>();
  const std::optional<std::int64_t> at = stored->if_int64();
  if (!at) {
    return unexpected(NetError::store(store::StoreError::corrupt(
        fmt::format("the local setting {} is damaged: not a whole number", kLastResortAtSetting))));
  }
  return at;
}

// Signed overflow is undefined, so the result is clamped: 0 minus the smallest int64 gives the
// largest, and such a stored time counts as old.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

expected<void, NetError> top_up(RelayClient& client) {
  NV_TRY(store::Store * store, store_of(client, "keyPackages"));
  NV_TRY(const std::int64_t now, now_ms(client.clock()));
  NV_TRY(const store::OwnIdentity own, require_own_identity(*store));
  json::Value body;
  body.set("identity", own.identity);
  NV_TRY(Answer answer, client.request("keyPackages", std::move(body)));
  NV_TRY(const json::Value payload, std::move(answer).ok_payload());
  NV_TRY(const std::uint64_t single, answer_whole_number(payload, "singleUse"));
  const json::Value* listed = payload.find("lastResort");
  const std::optional<bool> relay_has_last_resort = listed ? listed->if_bool() : std::nullopt;
  if (!relay_has_last_resort) {
    return unexpected(NetError::unexpected("an answer has no true or false lastResort"));
  }
  // The counts are unsigned, so the comparison must guard the subtraction: 3 held gives 2 to send,
  // while 7 gives 0 and does not wrap around.
  NV_TRY_VOID(publish_single_use(client, *store, single < kSingleUseTarget ? kSingleUseTarget - single : 0));
  // Read whatever the relay says: a damaged setting is reported, not hidden.
  NV_TRY(const std::optional<std::int64_t> at, last_resort_at(*store));
  if (*relay_has_last_resort && at && saturating_sub(now, *at) <= kLastResortAgeLimitMs) return {};
  return publish_last_resort(client, *store, now);
}

}  // namespace

expected<void, NetError> publish_key_packages(RelayClient& client, std::uint64_t count) {
  NV_TRY(store::Store * store, store_of(client, "publishing key packages"));
  NV_TRY(const std::int64_t now, now_ms(client.clock()));
  NV_TRY_VOID(publish_single_use(client, *store, count));
  return publish_last_resort(client, *store, now);
}

void top_up_key_packages(RelayClient& client, SyncReport& report) {
  auto done = top_up(client);
  if (done) {
    client.key_packages_done();
    report.key_package_failure.reset();
    return;
  }
  client.key_packages_failed();
  report.key_package_failure = done.error().to_string();
}

}  // namespace nolvane::core::net
