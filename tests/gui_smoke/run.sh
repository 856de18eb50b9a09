#!/usr/bin/env bash
# The real window under Xvfb: run.sh NOLVANE RELAY X11_CLOSE ARTIFACTS TEST_HOST TRAY_WATCHER
# PROMPT_STANDIN
# Starts a private session bus with an unlocked GNOME Keyring, then an X
# server, and runs smoke.sh inside both. Fails (never skips) when a tool is
# missing; scripts/setup installs them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

for tool in dbus-run-session gnome-keyring-daemon Xvfb xauth xwininfo xdo import convert; do
  if ! command -v "$tool" >/dev/null; then
    echo "gui_smoke: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

home=$(mktemp -d "${TMPDIR:-/tmp}/nolvane-gui-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p -m 0700 "$home/run" "$home/data" "$home/config" "$home/cache"
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config \
  XDG_CACHE_HOME=$home/cache
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# The keyring's unlock prompts go to the stand-in (the last argument), which
# runs for the whole session; smoke.sh reads what it saw in $HOME/prompter.out.
dbus-run-session -- bash -c '
  set -euo pipefail
  standin=${!#}
  "$standin" 20000 >"$HOME/prompter.out" 2>"$HOME/prompter.err" &
  for _ in $(seq 100); do
    grep -q "^prompter " "$HOME/prompter.out" && break
    sleep 0.1
  done
  GNOME_KEYRING_TEST_PROMPTER=$(sed -n "s/^prompter //p" "$HOME/prompter.out")
  [ -n "$GNOME_KEYRING_TEST_PROMPTER" ] || { echo "gui_smoke: the prompt stand-in did not start" >&2; exit 1; }
  export GNOME_KEYRING_TEST_PROMPTER
  printf "%s" "gui smoke password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec bash "$0" -s "-screen 0 1600x1000x24" bash "$@"
' "$here/../with_x.sh" "$here/smoke.sh" "$@"
