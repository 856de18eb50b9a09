// What a command body, a window event or a background task reaches: the
// application state, the desktop behind platform interfaces, the two thread
// pools, and the few build facts. Made once by start-up (app/shell/startup.h) and
// alive until the process ends; tests make their own over recording doubles.
#pragma once

#include <string>
#include <string_view>

#include "app/device.h"
#include "app/state.h"
#include "app/support/dispatch_pools.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/timing_log.h"
#include "platform/dialogs.h"
#include "platform/event_sink.h"
#include "platform/linux/secret_service.h"
#include "platform/notifier.h"
#include "platform/opener.h"
#include "platform/secret_store.h"
#include "platform/window.h"

namespace nolvane::app {

struct PlatformServices {
  platform::Window& window;
  platform::Notifier& notifier;
  platform::Dialogs& dialogs;
  platform::Opener& opener;
  platform::EventSink& events;
};

struct AppHandle {
  AppState& state;
  PlatformServices platform;
  TaskPools& pools;
  std::string version;  // the running version, "major.minor.patch"
  // Tells a file's picture format from its first bytes: detect_picture_kind
  // (app/commands/attachments.h) in the app.
  PictureDetector picture_kind;
  // The credential store of the provider keys; none means the desktop's
  // Secret Service (tests give their own).
  platform::SecretStore* secrets = nullptr;
};

// The handle's credential store, else the desktop's.
inline platform::SecretStore& provider_secrets(AppHandle& app) {
  return app.secrets != nullptr ? *app.secrets : platform::secret_service();
}

// Sends a window event to the page; a failure to deliver is ignored.
inline void emit_event(AppHandle& app, std::string_view event, const json::Value& payload) {
  if (timing_log_on()) write_timing_mark("event " + std::string(event));
  app.platform.events.emit(event, json::write(payload));
}

}  // namespace nolvane::app
