#!/usr/bin/env bash
# Runs inside run.sh's session bus and X server. Every check failing prints
# what it saw and ends the test with 1.
set -euo pipefail
nolvane=$1
relay=$2
x11_close=$3
artifacts=$4
test_host=$5
tray_watcher=$6
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
mkdir -p "$artifacts"
work=$(mktemp -d "$HOME/smoke-XXXXXX")
profile=$XDG_DATA_HOME/org.nolvane.Nolvane

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

err=$work/nolvane.err  # the running nolvane's standard error
fail() {
  echo "gui_smoke: $*" >&2
  if [ -f "$err" ]; then
    echo "--- nolvane stderr ---" >&2
    tail -n 60 "$err" >&2
  fi
  echo "--- top-level windows ---" >&2
  xwininfo -root -children 2>&1 | tail -n 20 >&2
  exit 1
}

# The GTK process keeps leak checking on, with the desktop libraries' own
# caches suppressed, and one false vptr report of JavaScriptCore's. WebKit's
# bubblewrap sandbox cannot start as root in a container, and Xvfb has no GPU
# buffers to share.
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$here/ubsan.supp"
export WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi

# A relay on loopback, named in the profile's settings.
mkdir -p "$work/relay"
# Its test sign-in lets the browser run below sign a person up on the same profile.
"$relay" --listen 127.0.0.1:0 --data "$work/relay" --test-sign-in >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/relay.out" ] && break
  sleep 0.1
done
address=$(head -n 1 "$work/relay.out")
[ -n "$address" ] || fail "the relay printed no address"
case $address in http*) ;; *) address=http://$address ;; esac
mkdir -p -m 0700 "$profile"
printf '{"server": "%s"}' "$address" >"$profile/app.json"

NOLVANE_LOG=debug NOLVANE_DEBUG_IMAGE_PROBE=http://127.0.0.2:9/probe.png \
  "$nolvane" >"$work/nolvane.out" 2>"$work/nolvane.err" &
app=$!
pids+=($app)

wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(($1 * 10))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    kill -0 "$app" 2>/dev/null || fail "nolvane ended early"
    sleep 0.1
  done
  return 1
}
seen() { grep -qF -- "$1" "$err"; }
# GTK makes a few helper windows with the same name; the window is the one at
# least 720 wide, found once it is mapped.
window=""
find_window() {
  local id
  for id in $(xwininfo -root -children 2>/dev/null | awk '/"nolvane": \(/ { print $1 }'); do
    if xwininfo -id "$id" | awk '/Width:/ { w = $2 } /IsViewable/ { v = 1 } END { exit !(v && w >= 720) }'; then
      window=$id
      return 0
    fi
  done
  return 1
}
window_info() { xwininfo -id "$window" 2>/dev/null || true; }
mapped() { window_info | grep -q "Map State: IsViewable"; }
unmapped() { window_info | grep -q "Map State: IsUnMapped"; }
# ended_with_zero WHAT: the running nolvane ends after WHAT, with status 0.
ended_with_zero() {
  ends_within 60 "$app" || fail "nolvane still runs after $1"
  local status=0
  wait "$app" || status=$?
  [ "$status" -eq 0 ] || fail "nolvane ended with $status on $1"
}
# launch NAME: a nolvane of its own, logging to $work/NAME.err, until its
# window is mapped.
launch() {
  err=$work/$1.err
  NOLVANE_LOG=debug "$nolvane" >"$work/$1.out" 2>"$err" &
  app=$!
  pids+=($app)
  window=""
  wait_for 90 find_window || fail "the window \"nolvane\" was not mapped ($1)"
}

# The window, mapped at its first size.
wait_for 90 find_window || fail "the window \"nolvane\" was not mapped"
info=$(window_info)
grep -q "Width: 1200" <<<"$info" && grep -q "Height: 800" <<<"$info" || fail "the window is not 1200x800: $info"

# The page's first call through the script-message bridge: the root asks for
# the status before it leaves the splash for the login screen. A fresh
# profile on a relay of its own is at the stage "login", answered without an error.
wait_for 60 seen "nolvane: answered status" || fail "status was not answered"
grep -q "answered status with the error" "$work/nolvane.err" && fail "status answered with an error"

# The policy holds in WebKitGTK itself: the foreign image is refused and reported.
wait_for 30 seen "nolvane: policy violation: img-src blocked http://127.0.0.2" ||
  fail "no policy violation was reported for the image from 127.0.0.2"

# A screenshot of the login screen (kept with the test's artifacts).
sleep 1
import -window root "$artifacts/window.png"
spread=$(convert "$artifacts/window.png" -format '%[fx:standard_deviation]' info:)
awk -v s="$spread" 'BEGIN { exit !(s > 0.01) }' || fail "the screenshot is blank"

# The store the GTK binary made is encrypted.
wait_for 30 test -s "$profile/store.db" || fail "no store.db in the profile"
[ "$(head -c 15 "$profile/store.db")" != "SQLite format 3" ] || fail "store.db is a plain SQLite file"

# No tray host owns the watcher's name on this bus: closing the window ends
# the process with 0, as a program without a tray does, and the notice that
# points at the tray is not given. The leak check at exit finds nothing
# beyond the desktop libraries' suppressed caches.
wait_for 30 seen "nolvane: no tray host is present" || fail "the missing tray host was not noticed"
"$x11_close" "$window" || fail "the close could not be sent"
ended_with_zero "the close without a tray host"
grep -q '"trayNoticeShown": true' "$profile/app.json" &&
  fail "the tray notice was remembered without a tray host: $(cat "$profile/app.json")"
cp "$err" "$artifacts/nolvane.err"

# With a tray host, closing hides the window and the process keeps running
# in the tray.
"$tray_watcher" >"$work/watcher.out" 2>"$work/watcher.err" &
watcher=$!
pids+=($watcher)
for _ in $(seq 100); do
  grep -q owned "$work/watcher.out" && break
  sleep 0.1
done
grep -q owned "$work/watcher.out" || fail "the stand-in tray host did not take its name: $(cat "$work/watcher.err")"
launch tray
wait_for 30 seen "nolvane: a tray host is present" || fail "the tray host was not noticed"
"$x11_close" "$window" || fail "the close could not be sent"
wait_for 30 unmapped || fail "the window is still mapped after the close"
sleep 1
kill -0 "$app" 2>/dev/null || fail "nolvane ended on close"
wait_for 30 grep -q '"trayNoticeShown": true' "$profile/app.json" ||
  fail "trayNoticeShown is not true in app.json: $(cat "$profile/app.json")"

# A second launch shows the running window and ends with 0.
second=0
timeout 60 "$nolvane" >"$work/second.out" 2>"$work/second.err" || second=$?
[ "$second" -eq 0 ] || fail "the second launch ended with $second: $(cat "$work/second.err")"
wait_for 30 mapped || fail "the second launch did not show the running window"

# Another profile is another person: it starts beside the running one
# rather than showing its window.
XDG_DATA_HOME=$HOME/ben "$nolvane" >"$work/ben.out" 2>"$work/ben.err" &
ben=$!
pids+=($ben)
ben_started() {
  grep -q "nolvane .* started" "$work/ben.err" && return 0
  kill -0 "$ben" 2>/dev/null || fail "the second profile ended: $(cat "$work/ben.err")"
  return 1
}
wait_for 90 ben_started || fail "the second profile did not start: $(cat "$work/ben.err")"
kill -TERM "$ben"
ends_within 60 "$ben" || fail "the second profile did not end on SIGTERM"
status=0
wait "$ben" || status=$?
[ "$status" -eq 0 ] || fail "the second profile ended with $status on SIGTERM"

# A development-only variable refuses start-up.
dev=0
NOLVANE_DEV_PROFILE= timeout 60 "$nolvane" >"$work/dev.out" 2>"$work/dev.err" || dev=$?
[ "$dev" -eq 101 ] || fail "NOLVANE_DEV_PROFILE= ended with $dev, not 101"
grep -qF "NOLVANE_DEV_PROFILE works only in development builds; unset it to start nolvane" "$work/dev.err" ||
  fail "NOLVANE_DEV_PROFILE= printed: $(cat "$work/dev.err")"

# The tray host goes away while nolvane runs: the next close ends it.
kill -TERM "$watcher"
wait "$watcher" 2>/dev/null || true
wait_for 30 seen "nolvane: no tray host is present" || fail "the tray host's leaving was not noticed"
"$x11_close" "$window" || fail "the close could not be sent"
ended_with_zero "the close once the tray host left"
cp "$err" "$artifacts/tray.err"

# The main window with Garden open, for people to look at: the browser run
# signs Ann up on this profile through the test host and makes Garden; the
# window then opens on it.
(
  cd "$here/../../ui"
  NOLVANE_SEED_PROFILE=$profile NOLVANE_TEST_HOST_BIN=$test_host NOLVANE_RELAY_BIN=$relay \
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm_config_update_notifier=false \
    npm exec --offline -- vitest run --config vitest.e2e.config.ts tests/e2e/seed_profile.test.ts
) >"$work/seed.out" 2>&1 || fail "the profile could not be seeded: $(tail -n 40 "$work/seed.out")"
launch main
wait_for 60 seen "nolvane: answered messages" || fail "the main window loaded no room"
sleep 2
import -window root "$artifacts/main-window.png"
spread=$(convert "$artifacts/main-window.png" -format '%[fx:standard_deviation]' info:)
awk -v s="$spread" 'BEGIN { exit !(s > 0.01) }' || fail "the main window's screenshot is blank"
# Ctrl+Q over the open room quits with 0. Without a window manager the
# keyboard goes to the window under the pointer. Keycodes: 37 Control_L, 24 q.
xdo pointer_motion -x 600 -y 400
xdo key_press -k 37
xdo key_press -k 24
xdo key_release -k 24
xdo key_release -k 37
ended_with_zero "Ctrl+Q"
cp "$err" "$artifacts/main.err"

# A locked keyring over Ann's profile: the login collection is locked, and
# its unlock prompts go to run.sh's stand-in, which answers Cancel 20 s after
# each shows. Start-up reads the key without a prompt, so the window paints;
# the page then asks for the one prompt, and a refusal stands: no second
# prompt follows.
prompts=$HOME/prompter.out
prompter_said() { grep -qx -- "$1" "$prompts"; }
grep -q '^prompt ' "$prompts" && fail "a prompt came while the keyring was unlocked: $(cat "$prompts")"
dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null ||
  fail "the keyring could not be locked"
launch locked
wait_for 60 prompter_said "prompt 1" || fail "no unlock prompt came: $(cat "$prompts")"
sleep 2
prompter_said "answered 1" && fail "the prompt was answered before the window was looked at"
import -window "$window" "$artifacts/locked-keyring.png"
light=$(convert "$artifacts/locked-keyring.png" -format '%[fx:mean]' info:)
spread=$(convert "$artifacts/locked-keyring.png" -format '%[fx:standard_deviation]' info:)
awk -v m="$light" -v s="$spread" 'BEGIN { exit !(m > 0.05 && s > 0.01) }' ||
  fail "the window is black or blank while the prompt waits (mean $light, spread $spread)"
wait_for 40 prompter_said "answered 1" || fail "the prompt was not answered"
sleep 5
prompter_said "prompt 2" && fail "a second prompt followed the refusal: $(cat "$prompts")"
grep -q "answered status with the error" "$err" && fail "status answered with an error over a locked keyring"
"$x11_close" "$window" || fail "the close could not be sent"
ended_with_zero "the close over a locked keyring"
cp "$err" "$artifacts/locked.err"
printf "%s" "gui smoke password" | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null

bash "$here/shots.sh" "$nolvane" "$artifacts" || fail "the screenshots of the seeded window failed"
echo "gui_smoke: all checks passed"
