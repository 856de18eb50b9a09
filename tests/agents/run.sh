#!/usr/bin/env bash
# Runs the agents' live tests against a GNOME Keyring of their own on a
# private session bus. Fails (never skips) when the daemon or the bus tools
# are missing; scripts/setup installs them. Further arguments go to the
# test binary's first run (--gtest_filter=…); the locked stage runs as is.
set -euo pipefail
binary=$1
shift

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "agents test: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

home=$(mktemp -d "${TMPDIR:-/tmp}/nolvane-agents-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p -m 0700 "$home/run" "$home/data" "$home/config"
# A keyring of its own, and no display: nothing may open a prompt.
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config
unset DISPLAY WAYLAND_DISPLAY

start_keyring_and_run='
  set -euo pipefail
  printf "%s" "agents test password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"
'
NOLVANE_AGENTS_KEYRING=private dbus-run-session -- bash -c "$start_keyring_and_run" agents \
  "$binary" --gtest_filter='-LockedProviderKeys.*' "$@"

# A keyring the test locks, on a bus and in a runtime folder of its own.
mkdir -p -m 0700 "$home/run-locked"
XDG_RUNTIME_DIR=$home/run-locked NOLVANE_AGENTS_KEYRING=locked dbus-run-session -- \
  bash -c "$start_keyring_and_run" agents "$binary" --gtest_filter='LockedProviderKeys.*'
