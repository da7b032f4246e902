#!/usr/bin/env bash
# The desktop entry for a program path (src/viewer/app/desktop-entry.cmake, which both the install and
# scripts/run write it with): the path is quoted only when it holds a reserved character, and escaped
# as the Exec key and the file's string values ask, in an entry desktop-file-validate accepts. Usage: tests/install/desktop-entry.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
folder=$(mktemp -d "${TMPDIR:-/tmp}/kelpo-desktop-entry.XXXXXX")
trap 'rm -rf "$folder"' EXIT
template=src/viewer/app/kelpo-viewer.desktop.in
failures=0

# program path | expected Exec line
while IFS='|' read -r program expected; do
  entry=$folder/kelpo-viewer.desktop
  cmake -DKELPO_VIEWER_PROGRAM="$program" -DKELPO_DESKTOP_ENTRY="$entry" -P src/viewer/app/desktop-entry.cmake
  actual=$(grep '^Exec=' "$entry")
  if [[ $actual != "$expected" ]]; then
    echo "desktop entry: for $program expected $expected, got $actual" >&2
    failures=$((failures + 1))
  fi
  if ! report=$(desktop-file-validate "$entry" 2>&1); then
    echo "desktop entry: for $program desktop-file-validate rejects it: $report" >&2
    failures=$((failures + 1))
  fi
  if [[ $(grep -v '^Exec=' "$entry") != "$(grep -v '^Exec=' "$template")" ]]; then
    echo "desktop entry: for $program the other lines differ from $template" >&2
    failures=$((failures + 1))
  fi
done <<'TABLE'
/opt/kelpo/bin/kelpo-viewer|Exec=/opt/kelpo/bin/kelpo-viewer %u
/opt/kelpo-1.0_x+y,z@h:k/kelpo-viewer|Exec=/opt/kelpo-1.0_x+y,z@h:k/kelpo-viewer %u
/opt/50%/kelpo-viewer|Exec=/opt/50%%/kelpo-viewer %u
/opt/my kelpo/kelpo-viewer|Exec="/opt/my kelpo/kelpo-viewer" %u
/opt/it's/kelpo-viewer|Exec="/opt/it's/kelpo-viewer" %u
/opt/a;b/kelpo-viewer|Exec="/opt/a;b/kelpo-viewer" %u
/opt/a=b/kelpo-viewer|Exec="/opt/a=b/kelpo-viewer" %u
/opt/~k/(x)/kelpo-viewer|Exec="/opt/~k/(x)/kelpo-viewer" %u
/opt/a$b/kelpo-viewer|Exec="/opt/a\\$b/kelpo-viewer" %u
/opt/a`b`/kelpo-viewer|Exec="/opt/a\\`b\\`/kelpo-viewer" %u
/opt/a"b/kelpo-viewer|Exec="/opt/a\\"b/kelpo-viewer" %u
/opt/a\b/kelpo-viewer|Exec="/opt/a\\\\b/kelpo-viewer" %u
/opt/50% off/kelpo-viewer|Exec="/opt/50%% off/kelpo-viewer" %u
TABLE
[[ $failures -eq 0 ]] || exit 1
echo "desktop entry: every path written as expected"
