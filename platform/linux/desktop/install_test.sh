#!/usr/bin/env bash
# install_test.sh CMAKE BUILD_DIR DESKTOP_ID MARK RSVG_CONVERT: installs
# BUILD_DIR into a temporary prefix, then checks the program, the desktop
# entry, the metainfo and the icons there: MARK (the drawing the page shows)
# is the scalable icon and every fixed size is rendered from it. Fails (never
# skips) when a validator is missing; scripts/setup installs them.
set -euo pipefail
cmake=$1
build=$2
id=$3
mark=$4
rsvg=$5

for tool in desktop-file-validate appstreamcli python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "desktop_install_tests: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

prefix=$(mktemp -d "${TMPDIR:-/tmp}/nolvane-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "desktop_install_tests: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || {
  cat "$prefix.log" >&2
  rm -f "$prefix.log"
  fail "cmake --install failed"
}
rm -f "$prefix.log"

share=$prefix/share
entry=$share/applications/$id.desktop
metainfo=$share/metainfo/$id.metainfo.xml
[ -x "$prefix/bin/nolvane" ] || fail "bin/nolvane was not installed"
[ -f "$entry" ] || fail "the desktop entry $id.desktop was not installed"
[ -f "$metainfo" ] || fail "the metainfo $id.metainfo.xml was not installed"

desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refused $metainfo"

# One id everywhere: the entry's file name, its icon and window class, the
# metainfo's id and launchable; and the entry starts the installed program.
value() { sed -n "s/^$1=//p" "$entry"; }
[ "$(value Icon)" = "$id" ] || fail "Icon is $(value Icon), not $id"
[ "$(value StartupWMClass)" = "$id" ] || fail "StartupWMClass is $(value StartupWMClass), not $id"
[ "$(value Categories)" = "Network;InstantMessaging;Chat;" ] || fail "Categories is $(value Categories)"
exec_line=$(value Exec)
[ -x "$prefix/bin/${exec_line%% *}" ] || fail "Exec=$exec_line does not name an installed program"
grep -qF "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $id.desktop"
grep -qF "<screenshot" "$metainfo" || fail "the metainfo has no screenshot"

# The icons: the scalable one, the symbolic one the tray names, and a PNG of
# its own size for each fixed size.
hicolor=$share/icons/hicolor
[ -f "$hicolor/scalable/apps/$id.svg" ] || fail "no scalable icon"
cmp -s "$hicolor/scalable/apps/$id.svg" "$mark" || fail "the scalable icon is not the page's mark $mark"
[ -f "$hicolor/symbolic/apps/$id-symbolic.svg" ] || fail "no symbolic icon"
for size in 16 24 32 48 64 128 256 512; do
  png=$hicolor/${size}x$size/apps/$id.png
  [ -f "$png" ] || fail "no ${size}x$size icon"
  shape=$(python3 -c '
import struct, sys
head = open(sys.argv[1], "rb").read(24)
assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
print("%dx%d" % struct.unpack(">II", head[16:24]))' "$png") || fail "$png is not a PNG"
  [ "$shape" = "${size}x$size" ] || fail "$png is $shape"
  "$rsvg" -w "$size" -h "$size" "$mark" -o "$prefix/mark.png"
  cmp -s "$png" "$prefix/mark.png" || fail "$png is not rendered from the page's mark $mark"
done
echo "desktop_install_tests: all checks passed"
