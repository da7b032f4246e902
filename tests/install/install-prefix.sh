#!/usr/bin/env bash
# `cmake --install BUILD --prefix PREFIX` into a fresh prefix (with a space in its path): every file lands
# under the prefix, and the desktop entry's Exec line starts the installed program. Then the prefix /usr
# staged under DESTDIR: the PAM service goes to /etc/pam.d there, and only there.
# Usage: tests/install/install-prefix.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
prefix=$(mktemp -d "${TMPDIR:-/tmp}/kelpo install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; rm -f "$prefix.log"; fail "cmake --install failed"; }
rm -f "$prefix.log"

# What the install wrote, by its manifest.
while IFS= read -r file || [[ -n $file ]]; do
  [[ $file == "$prefix"/* ]] || fail "installed outside the prefix: $file"
done <"$build/install_manifest.txt"
for file in bin/kelpo-viewer share/applications/kelpo-viewer.desktop share/polkit-1/actions/com.getkelpo.viewer.policy; do
  [[ -f $prefix/$file ]] || fail "missing $file"
  grep -qxF "$prefix/$file" "$build/install_manifest.txt" || fail "$file is not in the install manifest"
done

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

stage=$prefix/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
[[ -f $stage/etc/pam.d/kelpo-viewer ]] || fail "the prefix /usr has no PAM service in /etc/pam.d"
grep -qx 'Exec="/usr/bin/kelpo-viewer" %u' "$stage/usr/share/applications/kelpo-viewer.desktop" ||
  fail "the prefix /usr's desktop entry does not start /usr/bin/kelpo-viewer"
echo "install: every file under the prefix; the desktop entry starts $program"
