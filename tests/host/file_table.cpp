#include "tests/host/file_table.h"

namespace nolvane::host {
namespace {

// Talks to the host through the same bridge object the window injects; the
// Playwright shim installs it over the WebSocket.
constexpr std::string_view kIndex = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'">
<title>nolvane</title>
<script type="module" src="/main.js"></script>
</head>
<body>
<p id="digits"></p>
<p id="status"></p>
</body>
</html>
)html";

constexpr std::string_view kMain = R"js(const bridge = window.__nolvane_bridge;
const show = (id, text) => { document.getElementById(id).textContent = text; };
if (!bridge) {
  show("status", "nolvane must run inside its app");
} else {
  bridge.invoke("suggest_digits", {}).then((d) => show("digits", d), (e) => show("digits", String(e)));
  bridge.invoke("status", {}).then((s) => show("status", JSON.stringify(s)), (e) => show("status", String(e)));
}
)js";

class BuiltInPage final : public FileTable {
 public:
  std::optional<ServedFile> find(std::string_view path) const override {
    if (path == "/" || path == "/index.html") return ServedFile{kIndex, "text/html; charset=utf-8", ""};
    if (path == "/main.js") return ServedFile{kMain, "text/javascript; charset=utf-8", ""};
    return std::nullopt;
  }
};

}  // namespace

const FileTable& built_in_page() {
  static const BuiltInPage page;
  return page;
}

}  // namespace nolvane::host
