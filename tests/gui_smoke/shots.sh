#!/usr/bin/env bash
# shots.sh NOLVANE ARTIFACTS: screenshots of the real window with a picture,
# the Markdown viewer and the link dialog open in turn, kept with the test's
# artifacts for people to look at, then a quit with a file dialog open. Runs
# inside run.sh's session bus and X server once smoke.sh's own nolvane has
# ended (the app is single-instance on the bus), on a profile of its own that
# nolvane-seed-store ($NOLVANE_SEED_STORE_BIN) writes: the room "Garden" with a kept Markdown
# file, a link that hides its host and a kept picture, in that order, each
# at a fixed place of the 1200x800 window.
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"
nolvane=$1
artifacts=$2
seed=${NOLVANE_SEED_STORE_BIN:?NOLVANE_SEED_STORE_BIN must name nolvane-seed-store}
standin=${NOLVANE_STANDIN_BIN:?NOLVANE_STANDIN_BIN must name the folder of the Claude Code stand-in}
home=$(mktemp -d "$HOME/shots-XXXXXX")
export XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
profile=$XDG_DATA_HOME/org.nolvane.Nolvane
mkdir -m 0700 "$XDG_DATA_HOME" "$profile" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
# A relay is not needed: everything shown is kept on this computer.
printf '{"server": "http://127.0.0.1:9"}' >"$profile/app.json"
convert -seed 7 -size 640x400 plasma:'#7fb069'-'#3a6ea5' -quality 85 "$home/beds.jpg"
"$seed" --data "$profile" shots --picture "$home/beds.jpg"

# The seeded agent's Test runs the Claude Code stand-in, which answers as
# its script for the model "standin:ok" says.
mkdir "$home/standin"
printf '%s' '{"steps":[{"line":"{\"type\":\"result\",\"is_error\":false,\"result\":\"The beds want water.\",\"num_turns\":1,\"duration_ms\":900,\"total_cost_usd\":0.02,\"usage\":{}}"}]}' \
  >"$home/standin/ok.json"
PATH="$standin:$PATH" XDG_NOLVANE_STANDIN=$home/standin NOLVANE_LOG=debug "$nolvane" >"$home/nolvane.out" \
  2>"$home/nolvane.err" &
app=$!
trap 'kill "$app" 2>/dev/null || true; wait "$app" 2>/dev/null || true' EXIT

fail() {
  echo "gui_smoke shots: $*" >&2
  tail -n 40 "$home/nolvane.err" >&2
  exit 1
}
answered() { grep -qF "nolvane: answered $1" "$home/nolvane.err"; }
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
window=""
find_window() {
  window=$(xwininfo -root -children 2>/dev/null | awk '/"nolvane": \(.*\) +1200x800/ { print $1; exit }')
  [ -n "$window" ] && xwininfo -id "$window" | grep -q "IsViewable"
}
# The seeded profile names a relay that never answers, so the connection
# banner comes and goes, moving the room below it down by 50 pixels. Its
# fill differs from the white page at (700, 20).
below_banner() {
  import -window "$window" "$home/probe.png"
  local pixel
  pixel=$(convert "$home/probe.png" -format '%[pixel:p{700,20}]' info:)
  if [ "$pixel" = "srgb(255,255,255)" ] || [ "$pixel" = "white" ]; then echo 0; else echo 50; fi
}
# A left click at (x, y) of the window, y as the room stands without the
# banner; the pointer stays inside it, which keeps the keyboard focus there
# (no window manager runs).
click() {
  local y=$(($2 + $(below_banner)))
  xdo pointer_motion -x "$1" -y "$y"
  xdo button_press -k 1
  xdo button_release -k 1
}
escape() {
  xdo key_press -k 9
  xdo key_release -k 9
}
# shot NAME: the window's picture, which must differ from the previous one.
previous=""
shot() {
  # the answer is logged as it goes back; the page shows it a moment later
  sleep 1.5
  import -window "$window" "$artifacts/$1.png"
  if [ -n "$previous" ]; then
    local changed
    changed=$(compare -metric AE "$previous" "$artifacts/$1.png" null: 2>&1 || true)
    awk -v c="${changed%% *}" 'BEGIN { exit !(c > 1000) }' || fail "$1: the window did not change ($changed pixels)"
  fi
  previous=$artifacts/$1.png
}

wait_for 90 find_window || fail "the window was not mapped at 1200x800"
wait_for 60 answered photo_data || fail "the picture was not loaded"
shot shot-room

# the picture, larger, in its viewer
click 513 468
shot shot-photo
escape

# the Markdown viewer over plan.md; a click that lands while the photo
# viewer is still closing is given again
sleep 1
for _ in 1 2 3; do
  click 373 176
  wait_for 10 answered md_file && break
done
answered md_file || fail "the Markdown viewer did not ask for plan.md"
shot shot-markdown
escape
sleep 1

# the link dialog: both warnings for a link with user information and a look-alike host
click 528 267
shot shot-link
escape
sleep 1

# Settings, with the backup's status; the sidebar's buttons are not moved by the banner
xdo pointer_motion -x 200 -y 769
xdo button_press -k 1
xdo button_release -k 1
wait_for 20 answered invites || fail "Settings did not finish opening"
# the link dialog's Cancel, where it stands beside the open panel
xdo pointer_motion -x 809 -y 678
xdo button_press -k 1
xdo button_release -k 1
# the panel scrolled down to the backup's status and the storage section
xdo pointer_motion -x 1040 -y 400
for _ in $(seq 1 25); do
  xdo button_press -k 5
  xdo button_release -k 5
done
shot shot-settings

# the agents panel in place of Settings, once its two lists have loaded
xdo pointer_motion -x 125 -y 769
xdo button_press -k 1
xdo button_release -k 1
wait_for 20 answered providers || fail "the agents panel did not finish opening"
shot shot-agents

# Helper's setup dialog after a Test through the stand-in
xdo pointer_motion -x 1083 -y 403
xdo button_press -k 1
xdo button_release -k 1
wait_for 20 answered agent_setup || fail "the setup dialog did not open"
# "Test"; a click that lands before the dialog is drawn is given again
for _ in 1 2 3; do
  xdo pointer_motion -x 437 -y 642
  xdo button_press -k 1
  xdo button_release -k 1
  wait_for 30 answered test_agent && break
done
answered test_agent || fail "the Test did not answer"
shot shot-setup
# its Close, where the grown dialog puts it
xdo pointer_motion -x 862 -y 113
xdo button_press -k 1
xdo button_release -k 1
echo "gui_smoke shots: kept shot-room, shot-photo, shot-markdown, shot-link, shot-settings, shot-agents and shot-setup"

# Quitting with the open-files dialog up ends the process within the bounded
# wait: the dialog is answered "closed" and the waiting command with it. The
# attach button sits below the room, where the banner does not move it.
dialog_open() {
  local id
  for id in $(xwininfo -root -children 2>/dev/null | awk '/"nolvane": \(/ && !/ 1200x800\+/ { print $1 }'); do
    xwininfo -id "$id" | grep -q "IsViewable" && return 0
  done
  return 1
}
xdo pointer_motion -x 300 -y 767
xdo button_press -k 1
xdo button_release -k 1
wait_for 30 dialog_open || fail "the open-files dialog did not open"
kill -TERM "$app"
ends_within 20 "$app" || fail "nolvane did not end within 20 s of SIGTERM with a file dialog open"
status=0
wait "$app" || status=$?
[ "$status" -eq 0 ] || fail "nolvane ended with $status on SIGTERM with a file dialog open"
answered "pick_attachments with the error: the file picker closed unexpectedly" ||
  fail "the waiting pick_attachments was not answered as closed"
echo "gui_smoke shots: quitting with a file dialog open ended the process"
