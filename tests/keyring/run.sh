#!/usr/bin/env bash
# Runs the keyring test binary: against a real GNOME Keyring on a private
# session bus, against ones whose prompts the test answers, against one
# that stops answering, then with no session bus at all. Fails (never skips)
# when the daemon or the bus tools are missing; scripts/setup installs them.
set -euo pipefail
binary=$1
host=$2

source "$(dirname "$0")/../private_home.sh" keyring

NOLVANE_KEYRING_STAGE=daemon dbus-run-session -- bash -c '
  set -euo pipefail
  printf "%s" "keyring test password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$1" --gtest_filter="Keyring.*"
' keyring "$binary"

# A locked keyring and a display: the unlock prompt goes to the test's own
# stand-in, also for the test host it starts. Each on a bus and daemon of its
# own (a prompt left up, or a daemon killed, stays with its daemon), and its
# own runtime folder, so that no daemon before it is reused.
prompt_stage() {
  mkdir -p -m 0700 "$home/run-$1"
  XDG_RUNTIME_DIR=$home/run-$1 DISPLAY=:nolvane-no-screen NOLVANE_KEYRING_STAGE=prompt NOLVANE_TEST_HOST=$host \
    dbus-run-session -- "$binary" --gtest_filter="$2"
}
sigterm=LockedKeyring.SigtermEndsTheProgramWhileTheKeysSaveWaitsOnThePrompt
kept=LockedKeyring.AKeptKeyReadsAsLockedAfterTheDaemonKilledDuringItsPrompt
prompt_stage prompt "LockedKeyring.*-$sigterm:$kept"
prompt_stage sigterm "$sigterm"
prompt_stage kept "$kept"

# A daemon that the test stops, so that it never answers. Its own runtime
# folder, as above.
mkdir -p -m 0700 "$home/run-hung"
XDG_RUNTIME_DIR=$home/run-hung NOLVANE_KEYRING_STAGE=hung dbus-run-session -- bash -c '
  set -euo pipefail
  printf "%s" "keyring test password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$1" --gtest_filter="HungKeyring.*"
' keyring "$binary"

# No bus address and no display, so GIO cannot find or start a session bus.
env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$home/no-bus" NOLVANE_KEYRING_STAGE=no-bus \
  "$binary" --gtest_filter="NoSessionBus.*"
