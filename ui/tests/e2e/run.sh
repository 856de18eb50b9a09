#!/usr/bin/env bash
# ui_e2e: run.sh TEST_HOST RELAY
# The browser tests inside a private session bus with an unlocked GNOME
# Keyring, as the test hosts keep their keys in the Secret Service. Fails
# (never skips) when a tool is missing; scripts/setup installs them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in dbus-run-session gnome-keyring-daemon /usr/bin/chromium; do
  if ! command -v "$tool" >/dev/null; then
    echo "ui_e2e: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

home=$(mktemp -d "${TMPDIR:-/tmp}/nolvane-e2e-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p -m 0700 "$home/run" "$home/data" "$home/config" "$home/cache"
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config \
  XDG_CACHE_HOME=$home/cache
export NOLVANE_TEST_HOST_BIN=$1 NOLVANE_RELAY_BIN=$2 PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm_config_update_notifier=false
unset DBUS_SESSION_BUS_ADDRESS

cd "$here/../.."
dbus-run-session -- bash -c '
  set -euo pipefail
  printf "%s" "e2e password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec npm exec --offline -- vitest run --config vitest.e2e.config.ts
'
