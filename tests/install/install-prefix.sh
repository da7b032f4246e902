#!/usr/bin/env bash
# `cmake --install BUILD --strip --prefix PREFIX` into a fresh prefix (with a space in its path): every
# file lands under the prefix, the program without debugging information, the desktop entry is valid,
# names the installed icon and its Exec line starts the installed program, and no icon cache is made.
# Then a prefix without a space, whose icon theme has a cache: the install brings it up to date, and a
# "kelpo:" link opened through xdg-open with no desktop environment detected (its generic mode, which
# splits Exec at spaces and knows no quotes) starts the installed program with the link. Then the
# prefix /usr staged under DESTDIR: the PAM service goes to /etc/pam.d there, and only there.
# Usage: tests/install/install-prefix.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
prefix=$(mktemp -d "${TMPDIR:-/tmp}/kelpo install.XXXXXX")
plain=$(mktemp -d "${TMPDIR:-/tmp}/kelpo-install.XXXXXX")
trap 'rm -rf "$prefix" "$plain"' EXIT
fail() { echo "install: $*" >&2; exit 1; }

cmake --install "$build" --strip --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; rm -f "$prefix.log"; fail "cmake --install failed"; }
rm -f "$prefix.log"

# What the install wrote, by its manifest.
while IFS= read -r file || [[ -n $file ]]; do
  [[ $file == "$prefix"/* ]] || fail "installed outside the prefix: $file"
done <"$build/install_manifest.txt"
for file in bin/kelpo-viewer share/applications/kelpo-viewer.desktop share/polkit-1/actions/com.getkelpo.viewer.policy \
  share/icons/hicolor/scalable/apps/kelpo-viewer.svg; do
  [[ -f $prefix/$file ]] || fail "missing $file"
  grep -qxF "$prefix/$file" "$build/install_manifest.txt" || fail "$file is not in the install manifest"
done

entry=$prefix/share/applications/kelpo-viewer.desktop
desktop-file-validate "$entry" >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; rm -f "$prefix.log"; fail "desktop-file-validate rejects the entry"; }
rm -f "$prefix.log"
grep -q '^Comment=.' "$entry" || fail "the desktop entry has no Comment"
icon=$(sed -n 's/^Icon=//p' "$entry")
[[ -n $icon && -f $prefix/share/icons/hicolor/scalable/apps/$icon.svg ]] || fail "the entry's Icon '$icon' is not the installed icon"
[[ ! -e $prefix/share/icons/hicolor/icon-theme.cache ]] || fail "the install made an icon cache where there was none"
! readelf -S --wide "$prefix/bin/kelpo-viewer" | grep -q ' \.debug_' || fail "the program installed with --strip keeps debugging information"

# The Exec line: one quoted program path and %u. Undo the file's string escapes and the Exec quoting.
exec_line=$(grep '^Exec=' "$prefix/share/applications/kelpo-viewer.desktop")
[[ $exec_line =~ ^Exec=\"(.*)\"\ %u$ ]] || fail "unexpected $exec_line"
quoted=${BASH_REMATCH[1]}
program=
while [[ -n $quoted ]]; do
  if [[ ${quoted:0:4} == '\\\\' ]]; then program+='\'; quoted=${quoted:4}
  elif [[ ${quoted:0:1} == '\' ]]; then program+=${quoted:1:1}; quoted=${quoted:2}
  else program+=${quoted:0:1}; quoted=${quoted:1}
  fi
done
program=${program//%%/%}
[[ $program == "$prefix/bin/kelpo-viewer" ]] || fail "Exec starts $program, not the installed program"
"$program" --help | grep -q '^usage:$' || fail "the installed program does not run"
[[ ! -e $prefix/etc ]] || fail "the PAM service was installed outside the prefix /usr"

# xdg-open's generic mode, in a home of its own: no desktop environment variables, no session bus, a
# display named (the program itself draws offscreen). It finds the handler through the prefix's desktop
# database and runs the Exec line, waiting for the program.
# The cache of a theme that holds another program's icon.
mkdir -p "$plain/share/icons/hicolor/scalable/apps"
cp "$prefix/share/icons/hicolor/scalable/apps/kelpo-viewer.svg" "$plain/share/icons/hicolor/scalable/apps/other-program.svg"
gtk-update-icon-cache --quiet --ignore-theme-index "$plain/share/icons/hicolor"
[[ -f $plain/share/icons/hicolor/icon-theme.cache ]] || fail "gtk-update-icon-cache made no cache"
cmake --install "$build" --prefix "$plain" >/dev/null
grep -q kelpo-viewer "$plain/share/icons/hicolor/icon-theme.cache" || fail "the icon theme's cache does not list the installed icon"
home=$plain/home
mkdir -p "$home/run" && chmod 700 "$home/run"
link='kelpo://pair?open-test'
env -i PATH="$PATH" HOME="$home" DISPLAY=:0 QT_QPA_PLATFORM=offscreen \
  XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" XDG_DATA_DIRS="$plain/share" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" \
  xdg-open "$link" >"$home/open.log" 2>&1 &
open_pid=$!
started=
for _ in $(seq 200); do
  for proc in /proc/[0-9]*; do
    [[ $(readlink "$proc/exe" 2>/dev/null) == "$plain/bin/kelpo-viewer" ]] || continue
    tr '\0' '\n' <"$proc/cmdline" 2>/dev/null | grep -qxF "$link" && started=${proc#/proc/} && break
  done
  [[ -n $started ]] && break
  kill -0 "$open_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $started ]]; then
  if kill "$open_pid" 2>/dev/null; then
    status="still running after 20 s"
  else
    status=0
    wait "$open_pid" || status=$?
    status="exit status $status"
  fi
  fail "xdg-open did not start the installed program with the link ($status): $(cat "$home/open.log")"
fi
kill -TERM "$started"
wait "$open_pid" || fail "xdg-open reports failure ($?) after the program ended: $(cat "$home/open.log")"

stage=$prefix/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
[[ -f $stage/etc/pam.d/kelpo-viewer ]] || fail "the prefix /usr has no PAM service in /etc/pam.d"
grep -qx 'Exec=/usr/bin/kelpo-viewer %u' "$stage/usr/share/applications/kelpo-viewer.desktop" ||
  fail "the prefix /usr's desktop entry does not start /usr/bin/kelpo-viewer"
echo "install: every file under the prefix, the program stripped; the valid desktop entry with its icon starts $program, also through xdg-open"
