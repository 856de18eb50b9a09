#!/usr/bin/env bash
# whole_app.sh NOLVANE SEED_STORE X11_CLOSE TRAY_WATCHER
# The real window's idle costs (run by scripts/bench app, never by the tests),
# inside a private session bus with an unlocked GNOME Keyring and Xvfb:
#   memory: PSS (/proc/<pid>/smaps_rollup) of the UI, web and network
#     processes after 60 s idle, read at the same moment from two apps
#     running side by side: one on an empty store (the anchor, reported), the
#     other, its window focused, on a store of 50 rooms and 50,000 messages
#     with its 10,000-message room open (target: anchor + 120 MB);
#     beside it the anonymous part alone, which other programs sharing the
#     libraries' pages do not move
#   CPU: the same app closed to the tray, utime+stime of the three over 60 s
#     (target: below 1% of one core)
#   start: from the exec to the first frame painted with the room list (the
#     shell's debug report), median of 5 starts each, on a store of the
#     identity alone (the anchor) and on the store of 50,000 messages
#     (target: 1.5 times the anchor)
# Prints every figure and whether its target held; a missed target does not
# fail the run. The made-up identity of the seeded store names no relay that
# answers, as the window's idle costs do not depend on one. The stand-in tray
# host (TRAY_WATCHER) runs throughout, as without one a close quits.
set -euo pipefail
if [ -z "${NOLVANE_WHOLE_APP_INSIDE:-}" ]; then
  for tool in dbus-run-session gnome-keyring-daemon xvfb-run xauth xwininfo xdo convert; do
    command -v "$tool" >/dev/null || { echo "whole_app: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
  done
  home=$(mktemp -d "${TMPDIR:-/tmp}/nolvane-app-XXXXXX")
  trap 'rm -rf "$home"' EXIT
  mkdir -m 0700 "$home/run"
  export HOME=$home XDG_RUNTIME_DIR=$home/run NOLVANE_WHOLE_APP_INSIDE=1
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  dbus-run-session -- bash -c '
    set -euo pipefail
    printf "%s" "bench password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$@"
  ' whole_app "$0" "$@"
  exit
fi

nolvane=$1
seed=$2
x11_close=$3
tray_watcher=$4
idle=${NOLVANE_IDLE_SECONDS:-60}
starts=${NOLVANE_START_RUNS:-5}
export WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi

app=""
watcher=""
anchor_app=""
cleanup() {
  for pid in $app $anchor_app $watcher; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
fail() {
  echo "whole_app: $*" >&2
  [ -f "$case_home/nolvane.err" ] && tail -n 30 "$case_home/nolvane.err" >&2
  exit 1
}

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
other_window=""
# The window of the app started last: mapped, full size, not the other one.
find_window() {
  local id
  for id in $(xwininfo -root -children 2>/dev/null | awk '/"nolvane": \(/ { print $1 }'); do
    [ "$id" = "$other_window" ] && continue
    if xwininfo -id "$id" | awk '/Width:/ { w = $2 } /IsViewable/ { v = 1 } END { exit !(v && w >= 720) }'; then
      window=$id
      return 0
    fi
  done
  return 1
}
unmapped() { xwininfo -id "$window" 2>/dev/null | grep -q "Map State: IsUnMapped"; }
seen() { grep -qF -- "$1" "$case_home/nolvane.err"; }

# The app and WebKit's web and network processes it started.
processes() {
  local web net
  web=$(pgrep -P "$app" -f WebKitWebProcess | head -n 1 || true)
  net=$(pgrep -P "$app" -f WebKitNetworkProcess | head -n 1 || true)
  if [ -z "$web" ] || [ -z "$net" ]; then fail "the web and network processes of nolvane were not found"; fi
  echo "$app $web $net"
}
pss_kib() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup"; }
# The anonymous part alone: what the store and the page cost, whatever else
# on the machine shares the libraries' pages at the time.
anon_kib() { awk '/^Pss_Anon:/ { print $2 }' "/proc/$1/smaps_rollup"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

declare -A result
# open_case NAME WAIT_LINE: waits for the window of the app just started and
# for its page's answer.
open_case() {
  wait_for 120 find_window || fail "$1: the window was not mapped"
  wait_for 120 seen "$2" || fail "$1: the page did not answer \"$2\""
}
# read_case NAME: the PSS of the app's three processes.
read_case() {
  local name=$1
  read -r ui web net <<<"$(processes)"
  [ -n "$net" ] || fail "$name: the web and network processes of nolvane were not found"
  result[$name.ui]=$(pss_kib "$ui")
  result[$name.web]=$(pss_kib "$web")
  result[$name.net]=$(pss_kib "$net")
  result[$name.all]=$((result[$name.ui] + result[$name.web] + result[$name.net]))
  result[$name.anon]=$(($(anon_kib "$ui") + $(anon_kib "$web") + $(anon_kib "$net")))
}

# make_case NAME empty|identity|seeded: the case's profile, with no store,
# the identity alone, or 50 rooms and 50,000 messages.
make_case() {
  local home=$HOME/$1
  mkdir -m 0700 "$home" "$home/data" "$home/config" "$home/cache"
  local profile=$home/data/org.nolvane.Nolvane
  mkdir -m 0700 "$profile"
  printf '{"server": "http://127.0.0.1:9"}' >"$profile/app.json"
  case $2 in
    identity) "$seed" --data "$profile" empty ;;
    seeded)
      convert -size 640x480 gradient:'#6f9f5f'-'#2f5f8f' -quality 85 "$home/picture.jpg"
      "$seed" --data "$profile" fill --picture "$home/picture.jpg"
      ;;
  esac
}

# start_app NAME: nolvane on the case's profile, its start time in ms noted.
start_app() {
  case_home=$HOME/$1
  export XDG_DATA_HOME=$case_home/data XDG_CONFIG_HOME=$case_home/config XDG_CACHE_HOME=$case_home/cache
  started_ms=$(date +%s%3N)
  NOLVANE_LOG=debug "$nolvane" >"$case_home/nolvane.out" 2>"$case_home/nolvane.err" &
  app=$!
}

stop_app() {
  kill -TERM "$app"
  wait "$app" 2>/dev/null || true
  app=""
}

shown_line="shown the room list at"
# start_once NAME: one start up to the room list painted; took is the ms it took.
start_once() {
  start_app "$1"
  wait_for 120 seen "$shown_line" || fail "$1: the page did not report the room list shown"
  local shown
  shown=$(awk -v l="$shown_line" 'index($0, l) { print $(NF - 1); exit }' "$case_home/nolvane.err")
  stop_app
  took=$((shown - started_ms))
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

"$tray_watcher" >"$HOME/watcher.out" 2>"$HOME/watcher.err" &
watcher=$!
for _ in $(seq 300); do
  grep -q owned "$HOME/watcher.out" && break
  kill -0 "$watcher" 2>/dev/null || break
  sleep 0.1
done
grep -q owned "$HOME/watcher.out" || { echo "whole_app: the stand-in tray host did not start: $(cat "$HOME/watcher.err")" >&2; exit 1; }

make_case empty empty
make_case identity identity
make_case seeded seeded
# Alternated, so that both stores meet the same load.
identity_ms=() seeded_ms=()
for _ in $(seq "$starts"); do
  start_once identity
  identity_ms+=("$took")
  start_once seeded
  seeded_ms+=("$took")
done
start_anchor=$(median "${identity_ms[@]}")
start_seeded=$(median "${seeded_ms[@]}")

# The anchor and the seeded app idle side by side and are read at the same
# moment, so that both meet the same sharing of the libraries' pages with
# whatever else runs on the machine.
start_app empty
open_case empty "answered status"
anchor_app=$app anchor_home=$case_home
other_window=$window
start_app seeded
open_case seeded "answered messages"
other_window=""
# No window manager runs: the focus follows the pointer, so it goes into the window.
x=$(xwininfo -id "$window" | awk '/Absolute upper-left X:/ { print $4 }')
y=$(xwininfo -id "$window" | awk '/Absolute upper-left Y:/ { print $4 }')
xdo pointer_motion -x $((x + 600)) -y $((y + 300))
xdo activate "$window" 2>/dev/null || true
sleep "$idle"
read_case seeded
seeded_app=$app seeded_home=$case_home
app=$anchor_app case_home=$anchor_home
read_case empty
stop_app
app=$seeded_app case_home=$seeded_home
anchor_app=""
# Closed to the tray: the process goes on without a window.
"$x11_close" "$window" || fail "the close could not be sent"
wait_for 30 unmapped || fail "the window is still mapped after the close"
sleep 5
read -r ui web net <<<"$(processes)"
[ -n "$net" ] || fail "in the tray: the web and network processes of nolvane were not found"
ui0=$(cpu_ticks "$ui") web0=$(cpu_ticks "$web") net0=$(cpu_ticks "$net")
sleep "$idle"
ui_ticks=$(($(cpu_ticks "$ui") - ui0)) web_ticks=$(($(cpu_ticks "$web") - web0))
net_ticks=$(($(cpu_ticks "$net") - net0))
hz=$(getconf CLK_TCK)
stop_app

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
row() { printf '%-62s %9s %-6s %-16s %s\n' "$@"; }
row "idle PSS, empty store: UI process" "$(mib "${result[empty.ui]}")" MiB reported ""
row "idle PSS, empty store: web process" "$(mib "${result[empty.web]}")" MiB reported ""
row "idle PSS, empty store: network process" "$(mib "${result[empty.net]}")" MiB reported ""
row "idle PSS, empty store: the three (the anchor)" "$(mib "${result[empty.all]}")" MiB reported ""
row "idle PSS, 50,000 messages, room of 10,000 open: UI process" "$(mib "${result[seeded.ui]}")" MiB reported ""
row "idle PSS, 50,000 messages, room of 10,000 open: web process" "$(mib "${result[seeded.web]}")" MiB reported ""
row "idle PSS, 50,000 messages, room of 10,000 open: network process" "$(mib "${result[seeded.net]}")" MiB reported ""
anchor=${result[empty.all]}
seeded=${result[seeded.all]}
limit=$((anchor + 120 * 1024))
held=MISSED
[ "$seeded" -le "$limit" ] && held=held
row "idle PSS, 50,000 messages, room of 10,000 open: the three" "$(mib "$seeded")" MiB "<= $(mib "$limit")" "$held"
row "idle PSS: above the anchor" "$(mib $((seeded - anchor)))" MiB "<= 120.0" "$held"
row "idle PSS, anonymous part of the three: empty store" "$(mib "${result[empty.anon]}")" MiB reported ""
row "idle PSS, anonymous part of the three: 50,000 messages" "$(mib "${result[seeded.anon]}")" MiB reported ""
row "idle PSS, anonymous part: above the anchor's" "$(mib $((result[seeded.anon] - result[empty.anon])))" MiB reported ""
percent() { awk -v t="$1" -v hz="$hz" -v s="$idle" 'BEGIN { printf "%.2f", 100 * t / hz / s }'; }
row "idle CPU in the tray over ${idle} s: UI process" "$(percent "$ui_ticks")" "%" reported ""
row "idle CPU in the tray over ${idle} s: web process" "$(percent "$web_ticks")" "%" reported ""
row "idle CPU in the tray over ${idle} s: network process" "$(percent "$net_ticks")" "%" reported ""
all=$(percent $((ui_ticks + web_ticks + net_ticks)))
held=$(awk -v p="$all" 'BEGIN { print (p < 1 ? "held" : "MISSED") }')
row "idle CPU in the tray over ${idle} s: the three" "$all" "%" "< 1 % of a core" "$held"
row "start to the room list shown, the identity alone (the anchor)" "$start_anchor" ms reported "${identity_ms[*]}"
held=$(awk -v a="$start_anchor" -v s="$start_seeded" 'BEGIN { print (s <= 1.5 * a ? "held" : "MISSED") }')
row "start to the room list shown, 50,000 messages" "$start_seeded" ms "<= 1.5 x anchor" "$held ${seeded_ms[*]}"
row "start to the room list shown: ratio to the anchor" \
  "$(awk -v a="$start_anchor" -v s="$start_seeded" 'BEGIN { printf "%.2f", s / a }')" x "<= 1.5" "$held"
