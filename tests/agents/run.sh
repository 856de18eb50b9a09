#!/usr/bin/env bash
# Runs the agents' live tests against a GNOME Keyring of their own on a
# private session bus. Fails (never skips) when the daemon or the bus tools
# are missing; scripts/setup installs them. Further arguments go to the
# test binary's first run (--gtest_filter=…); the locked stage runs as is.
set -euo pipefail
binary=$1
shift

source "$(dirname "$0")/../private_home.sh" agents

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
