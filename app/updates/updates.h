// Update checks: the address asked (the relay address followed by
// "/updates/{{target}}/{{arch}}/{{current_version}}"), the version order that
// decides what counts as newer, the one check shared by the update task and
// the check_update command, and the task that checks a minute after start
// and then every six hours, announcing each newer version once per run.
//
// Only https is asked, or http on a loopback host (the local relay): any
// other address is refused before anything is sent. The release format is
// 200 {"version","notes"?,"url","signature"}, or 204 for none; `signature`
// is the minisign signature file as one base64 text. Installing is
// update_install.h's.
#pragma once

#include <chrono>
#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/support/app_handle.h"
#include "app/update_key/update_key.h"
#include "base/expected.h"

namespace nolvane::app {

inline constexpr std::string_view kUpdatePath = "/updates/{{target}}/{{arch}}/{{current_version}}";

// The server address without its trailing "/"s and with kUpdatePath, braces
// percent-encoded as a parsed URL holds them; or "the update address could
// not be made from the server address: {}".
[[nodiscard]] expected<std::string, std::string> update_address(std::string_view server);

// Semantic Versioning 2.0.0 precedence, with build metadata as the last
// tie-break (numeric identifiers by value, then more leading zeros greater;
// numeric below alphanumeric; a shorter equal list smaller; none smallest).
// None when either text is not a version.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

struct OfferedUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

struct UpdaterConfig {
  std::string current_version;
  std::string target = "linux";
  std::string arch;  // this build's processor: x86, x86_64, arm or aarch64
  // The update-signature key: the minisign public-key file as one base64
  // text; empty turns installing off.
  std::string public_key;
};

// This build's updater settings for the running version.
UpdaterConfig updater_config(std::string current_version);

// The trusted comment a release's signature must carry, so that a signed
// file cannot be offered as another version or for another computer:
// "nolvane {version} {target} {arch}", e.g. "nolvane 1.4.2 linux x86_64".
std::string release_comment(std::string_view version, const UpdaterConfig& config);

// The offered update when it is strictly newer than the running version;
// none for 204, an equal or an older version. Error texts:
// "the update address could not be made from the server address: {}",
// "the update address was refused: {}", "the updater could not start: {}",
// "could not check for updates: {}". Blocks for the request (30 s at most),
// or until `quitting` says true.
[[nodiscard]] expected<std::optional<OfferedUpdate>, std::string> check_for_update(
    const UpdaterConfig& config, std::string_view server, std::function<bool()> quitting = {});

struct UpdateInfo {
  std::string current;
  std::optional<std::string> available;
  std::optional<std::string> notes;
};
// {"current", "available"?, "notes"?}: absent keys are left out, not null.
json::Value update_info_row(const UpdateInfo& info);

// The waits of the update task; tests give one they can move.
class UpdateTimer {
 public:
  virtual ~UpdateTimer() = default;
  // Waits; false when the program is ending and the task should stop.
  virtual bool wait(std::chrono::seconds duration) = 0;
};

inline constexpr std::chrono::seconds kFirstUpdateCheck{60};
inline constexpr std::chrono::seconds kUpdateCheckEvery{21'600};

// Never ends while `timer` waits: reads the server address under the state
// lock for each check, asks without it, and hands a newer version not yet
// announced in this run to show_notifications. Failures are silent.
void update_task(AppHandle& app, UpdateTimer& timer);
// Starts update_task on the task pool; `timer` must outlive it.
void spawn_update_task(AppHandle& app, UpdateTimer& timer);
// Waits on the task pool's stop signal.
class PoolUpdateTimer final : public UpdateTimer {
 public:
  explicit PoolUpdateTimer(TaskPools& pools) : pools_(pools) {}
  bool wait(std::chrono::seconds duration) override { return pools_.sleep_for(duration); }

 private:
  TaskPools& pools_;
};

}  // namespace nolvane::app
