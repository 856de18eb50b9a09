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
