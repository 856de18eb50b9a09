// The test host: the app library without GTK, its page served on
// http://127.0.0.1:<port> and its command bridge on ws://…/bridge, with
// recording versions of the window, tray, notifier and dialogs, and the
// sign-in browser stand-in as the opener. Playwright drives the real front
// end in chromium through it; tests drive it in-process.
//
// Bridge: the first text frame is {"token":"<token>"}; a wrong token, a
// second connection or an Origin other than the page's own is refused. Then
// {id,cmd,args} frames are answered {id,ok} or {id,err}, and window events go
// out as {event,payload}. A frame that is not a JSON object with id and cmd
// closes the socket with 1003; the host goes on.
//
// Control (Authorization: Bearer <token>), all JSON:
//   GET  /control/state     title, visible, focused, quit, notifications,
//                           opened links, dialogs opened
//   POST /control/window    {"event":"close"|"focus"|"blur"|"drop","paths":[…]}
//   POST /control/tray      {"item":"open"|"quit"} or {"activate":true}
//   POST /control/dialog    {"cancelled":bool,"entries":[…]} or {"gone":true}:
//                           answers the open dialog, else the next one
//   POST /control/notifier  {"fail":"text"} or {"fail":null}
//   POST /control/email     {"email":"…"}: the next sign-in's address
//   POST /control/agent_posts {"agent":name,"room":name,"count":n}: n posts
//                           made by that agent of this computer itself
//
// Everything the page reaches runs on the host's one network thread, which
// stands in for the window's main thread: in-place commands answer there.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/store_key.h"
#include "base/expected.h"
#include "tests/host/file_table.h"

namespace nolvane::host {

struct HostOptions {
  std::filesystem::path data_folder;  // the application data folder
  app::StoreKeySource* keys = nullptr;
  const FileTable* files = &embedded_page();
  std::string version;  // the build's when empty
  bool start_update_task = true;
  bool start_background_loop = true;  // the app's loop, as the desktop runs it
};

class TestHost {
 public:
  // Starts the app (start-up errors are app::start's) and listens.
  [[nodiscard]] static expected<std::unique_ptr<TestHost>, std::string> start(HostOptions options);
  ~TestHost();

  unsigned short port() const;
  std::string page() const;  // http://127.0.0.1:<port>/index.html
  const std::string& token() const;
  // {"page":…,"token":…}, the line the executable prints.
  std::string announcement() const;
  // The status the tray's quit asked for; none while running.
  std::optional<int> quit_status() const;
  // Quits as the desktop program does: the bridge and control stop, and
  // the app's tasks get up to kQuitWait to end. False when some still run:
  // the process must then end without dropping the host, which would wait
  // for them.
  [[nodiscard]] bool quit();

  struct Impl;

 private:
  explicit TestHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvane::host
