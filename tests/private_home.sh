# Sourced by the live scripts that need a GNOME Keyring on a private session
# bus: fails (never skips) when the daemon or the bus tools are missing
# (scripts/setup installs them), then points HOME and the XDG folders at a
# fresh folder, $home, removed on exit. No display: nothing may open a prompt.
# Usage: source tests/private_home.sh NAME
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "$1 test: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

home=$(mktemp -d "${TMPDIR:-/tmp}/nolvane-$1-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p -m 0700 "$home/run" "$home/data" "$home/config"
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config
unset DISPLAY WAYLAND_DISPLAY

# GIO's asynchronous start of a D-Bus proxy keeps 8 bytes when the call it
# served has ended and its main context runs no more, which every key-store
# call on a context of its own does. The stacks are walked in full so that
# only that start is passed over.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  export ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=0
  export LSAN_OPTIONS=suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/gio_proxy.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}
fi
