#!/usr/bin/env bash
# run.sh TEST_HOST SEED_STORE window|app
# The window measurements (window.run.ts) inside a private session bus with
# an unlocked GNOME Keyring, where the seeding tool and the test host find the
# same store key. "window" runs the opening, reload and typing figures, "app"
# the scrolling and search figures of the whole-app measurements.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in dbus-run-session gnome-keyring-daemon convert /usr/bin/chromium; do
  if ! command -v "$tool" >/dev/null; then
    echo "window bench: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done
home=$(mktemp -d "${TMPDIR:-/tmp}/nolvane-window-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p -m 0700 "$home/run" "$home/data" "$home/config" "$home/cache"
# One picture kept for every photo of the big room: 640x480, about 20 kB.
convert -size 640x480 gradient:'#6f9f5f'-'#2f5f8f' -quality 85 "$home/picture.jpg"
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config \
  XDG_CACHE_HOME=$home/cache NOLVANE_BENCH_PICTURE=$home/picture.jpg
export NOLVANE_TEST_HOST_BIN=$1 NOLVANE_SEED_STORE_BIN=$2 PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
  npm_config_update_notifier=false
part=$3
unset DBUS_SESSION_BUS_ADDRESS

cd "$here/../.."
dbus-run-session -- bash -c '
  set -euo pipefail
  printf "%s" "bench password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec npm exec --offline -- vitest run --config bench/window/vitest.config.ts -t "^$1 "
' window_bench "$part"
