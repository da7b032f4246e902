#!/usr/bin/env bash
# A newcomer's first run: `bash scripts/run` with no relay configured, on a virtual display with a
# window manager, in a fresh home. Waits until the remote window shows the demo host's picture, takes
# a screenshot, ends the viewer and checks that the run ends with it and no process it started is left.
# Two runs on one display, one for each way the viewer ends: a signal, and its windows closed through
# the window manager as a user closes them.
# Usage: tests/firstrun/first-run.sh BUILD_DIR [SCREENSHOT.png]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "$1")
shot=${2:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelpo-first-run.XXXXXX")
home=
run_pid=
display_pids=()
cleanup() {
  [[ -n $run_pid ]] && kill -TERM "$run_pid" 2>/dev/null || true
  for pid in "${display_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "first run: $*" >&2; echo "--- output of the run:" >&2; cat "$home/run.log" >&2 || true; exit 1; }
unset KELPO_RELAY KELPO_RELAY_PIN QT_QPA_PLATFORM
export KELPO_BUILD=$build

# A display of our own, with a window manager so that windows are placed apart.
for number in $(seq 90 140); do
  [[ -e /tmp/.X11-unix/X$number || -e /tmp/.X$number-lock ]] || break
done
Xvfb ":$number" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
display_pids+=($!)
export DISPLAY=":$number"
for _ in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
openbox >"$work/wm.log" 2>&1 &
display_pids+=($!)
for _ in $(seq 50); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done

# One first run, ended by signal or by closing its windows through the window manager.
first_run() {
  local way=$1
  home=$work/$way
  export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data \
    XDG_STATE_HOME=$home/state XDG_CACHE_HOME=$home/cache
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"

  bash scripts/run >"$home/run.log" 2>&1 &
  run_pid=$!

  # The remote window reports its frame rate in its title once pictures arrive.
  local viewer_log=$XDG_STATE_HOME/Kelpo/viewer.log
  for _ in $(seq 600); do
    grep -q 'Demo host — [0-9]* fps' "$viewer_log" 2>/dev/null && break
    kill -0 "$run_pid" 2>/dev/null || fail "the run ended early"
    sleep 0.1
  done
  grep -q 'Demo host — [0-9]* fps' "$viewer_log" 2>/dev/null || fail "no picture from the demo host within 60 s"

  # The programs the run started: these executables with this run's home (other tests may run the
  # same programs at the same time).
  local started=() viewer_pid= proc exe environment
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case $exe in "$build"/src/viewer/kelpo-viewer|"$build"/tools/kelpo-demo-relay|"$build"/tools/kelpo-demo-host)
      environment=$(tr '\0' '\n' <"$proc/environ" 2>/dev/null) || continue
      if grep -qxF "HOME=$home" <<<"$environment"; then
        started+=("${proc#/proc/}")
        if [[ $exe == */kelpo-viewer ]]; then viewer_pid=${proc#/proc/}; fi
      fi ;;
    esac
  done
  [[ ${#started[@]} -eq 3 ]] || fail "expected the viewer, relay and host running, found ${#started[@]} processes"
  [[ -n $viewer_pid ]] || fail "the viewer's process was not found"

  # The picture: the remote window's contents are coloured, not a blank or black window.
  local tree window geometry size offset_x offset_y saturation frame=$home/frame.png
  tree=$(xwininfo -root -tree)
  window=$(grep -m1 '"Demo host — ' <<<"$tree" | awk '{print $1}' || true)
  [[ -n $window ]] || fail "the remote window is not on the display"
  sleep 1
  geometry=$(xwininfo -id "$window" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width/{w=$2} /Height/{h=$2} END{print w"x"h"+"x"+"y}')
  read -r size offset_x offset_y <<<"$(echo "$geometry" | sed 's/+/ /g')"
  ffmpeg -loglevel error -y -f x11grab -video_size "$size" -i "$DISPLAY+$offset_x,$offset_y" -frames:v 1 "$frame"
  saturation=$(ffmpeg -loglevel error -i "$frame" -vf signalstats,metadata=print:file=- -f null - |
    awk -F= '/SATAVG/{print int($2)}')
  (( saturation > 20 )) || fail "the remote window shows no picture (mean saturation $saturation)"
  if [[ -n $shot && $way == signal ]]; then
    ffmpeg -loglevel error -y -f x11grab -video_size 1600x1000 -i "$DISPLAY" -frames:v 1 "$shot"
  fi

  # End the viewer: the run, with the relay and the host it started, must end by itself.
  case $way in
    signal)
      # Its event loop ends as when its last window closes.
      kill -TERM "$viewer_pid" ;;
    window-manager)
      # Each of its windows closed once through the window manager, which asks the window to close.
      local asked=" " id pid
      for _ in $(seq 100); do
        kill -0 "$viewer_pid" 2>/dev/null || break
        while read -r id _ pid _; do
          [[ $pid == "$viewer_pid" && $asked != *" $id "* ]] || continue
          wmctrl -i -c "$id"
          asked+="$id "
        done < <(wmctrl -lp)
        sleep 0.1
      done
      [[ $asked != " " ]] || fail "the window manager lists no window of the viewer" ;;
  esac
  local left
  for _ in $(seq 150); do
    left=0
    for pid in "${started[@]}"; do kill -0 "$pid" 2>/dev/null && left=$((left + 1)); done
    [[ $left -eq 0 ]] && break
    sleep 0.1
  done
  [[ $left -eq 0 ]] || fail "$left started processes are still running after the viewer was ended by $way"
  for _ in $(seq 50); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$run_pid" 2>/dev/null && fail "the run goes on after the viewer was ended by $way"
  wait "$run_pid" 2>/dev/null || true
  run_pid=
  grep -q '\] viewer quitting$' "$viewer_log" || fail "the viewer did not log its quitting"
  if [[ $way == window-manager ]]; then
    grep -q '"Demo host — [0-9]* fps[^"]*" will close:' "$viewer_log" || fail "the remote window was not closed"
  fi
  echo "first run: the viewer showed the demo host's picture (saturation $saturation); ending it by $way ended the run"
}

for way in signal window-manager; do first_run "$way"; done
