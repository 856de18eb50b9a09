#!/usr/bin/env bash
# with_x.sh [-s "SERVER ARGS"] COMMAND...: runs COMMAND with DISPLAY set to an
# X server of its own. Xvfb picks a free display itself (-displayfd) and names
# it only once it accepts connections, so tests started side by side never
# race for one display or talk to a server that is still starting. The server
# never resets: by default it does each time its last client leaves, and a
# client connecting during a reset is turned away.
set -euo pipefail

server_args="-screen 0 1280x1024x24"
if [ "${1:-}" = "-s" ]; then
  server_args=$2
  shift 2
fi
for tool in Xvfb xauth mcookie; do
  if ! command -v "$tool" >/dev/null; then
    echo "with_x: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/nolvane-x-XXXXXX")
xpid=""
cleanup() {
  if [ -n "$xpid" ]; then
    kill "$xpid" 2>/dev/null || true
    wait "$xpid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The server takes every cookie in its file whatever display the entry names;
# clients look theirs up by display, added once the number is known.
export XAUTHORITY=$dir/Xauthority
cookie=$(mcookie)
xauth -q -f "$XAUTHORITY" add :0 . "$cookie" 2>/dev/null

# shellcheck disable=SC2086
Xvfb -displayfd 3 -nolisten tcp -noreset -auth "$XAUTHORITY" $server_args 3>"$dir/display" 2>"$dir/xvfb.log" &
xpid=$!
number=""
for _ in $(seq 300); do
  # A line without its newline is still being written.
  if read -r number <"$dir/display"; then break; fi
  number=""
  if ! kill -0 "$xpid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$number" ]; then
  echo "with_x: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
xauth -q -f "$XAUTHORITY" add ":$number" . "$cookie"
export DISPLAY=:$number
unset WAYLAND_DISPLAY

set +e
"$@"
status=$?
set -e
exit "$status"
