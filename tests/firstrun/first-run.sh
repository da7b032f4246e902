#!/usr/bin/env bash
# A newcomer's first runs of `bash scripts/run` with no relay configured, in a fresh home, on a virtual
# display with a window manager and a sound server of its own (a null sink; its monitor is recorded).
# Three runs in one home, each of which must show the demo host's picture in the remote window:
#   1. the first, ended by a signal; run 2, started while it runs, must hand over to it: it ends
#      by itself, starts no demo program and leaves the first run as it was;
#   3. the third, after both ended: the demo's beep comes out of the sink in every second, the host's
#      window closed while sound plays and opened again, the sound server killed and started again
#      (the beep comes back), then every window closed through the window manager, as a user closes
#      them.
# Every run ends with its viewer, with status 0, leaves no process it started, and its output holds no
# Qt thread warning and no sanitizer report.
# Then, in a fresh home of its own, a demo started on its own (`bash scripts/demo BUILD`):
#   4. a run beside it pairs with its host and shows the picture; its end stops nothing of that demo;
#   5. after that demo's script is killed (SIGKILL, no trap runs), its relay and host end by themselves,
#      and the next run starts a demo of its own and shows the picture.
# Then, in a fresh home of its own, a viewer started on its own (as from the desktop):
#   6. a run beside it starts a demo of its own, hands its host to that viewer and runs on: 15 s later
#      that viewer shows the host's picture; Ctrl+C ends the run and its demo, not that viewer;
#   7. the next run likewise, then quitting that viewer ends the run and its demo.
# On failure the work folder (homes, run and program logs) is kept and named.
# Usage: tests/firstrun/first-run.sh BUILD_DIR [SCREENSHOT.png]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "$1")
shot=${2:-}
viewer=$build/src/viewer/kelpo-viewer

work=$(mktemp -d "${TMPDIR:-/tmp}/kelpo-first-run.XXXXXX")
home=$work/home
run_pids=()
display_pids=()
cleanup() {
  local status=$? pid
  for pid in "${run_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${display_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  [[ -f $work/sound/pid ]] && kill -TERM $(cat "$work/sound/pid") 2>/dev/null || true
  wait 2>/dev/null || true
  if (( status == 0 )); then
    rm -rf "$work"
  else
    echo "first run: its files are kept in $work (the homes with the runs' output and the viewer's log; xvfb.log, wm.log)" >&2
  fi
}
trap cleanup EXIT
fail() {
  echo "first run: $*" >&2
  local log
  for log in "$home"/*.log; do [[ -f $log ]] && { echo "--- output of ${log##*/}:"; cat "$log"; } >&2; done
  echo "--- end of the viewer's log:" >&2
  tail -n 40 "$viewer_log" >&2 || true
  exit 1
}
unset KELPO_RELAY KELPO_RELAY_PIN QT_QPA_PLATFORM
export KELPO_BUILD=$build
# A fresh home $1 for the runs from here on.
use_home() {
  home=$1
  export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data \
    XDG_STATE_HOME=$home/state XDG_CACHE_HOME=$home/cache
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  viewer_log=$XDG_STATE_HOME/Kelpo/viewer.log
}
use_home "$home"

# A display of our own, with a window manager so that windows are placed apart. Xvfb picks a free
# display number itself and writes it once it serves (another test may start one at the same time).
Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp >"$work/display" 2>"$work/xvfb.log" &
display_pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"
openbox >"$work/wm.log" 2>&1 &
display_pids+=($!)
# The window manager serves the display once it names itself on the root window (a busy machine may
# take seconds); without it windows are neither placed nor listed, and closing them fails much later.
for _ in $(seq 300); do
  wmctrl -m >/dev/null 2>&1 && break
  kill -0 "${display_pids[-1]}" 2>/dev/null || fail "the window manager (openbox) ended: $(cat "$work/wm.log")"
  sleep 0.1
done
wmctrl -m >/dev/null 2>&1 || fail "the window manager (openbox) does not serve the display after 30 s"
# A sound server of our own, as on a desktop: PulseAudio, or PipeWire with KELPO_SOUND_SERVER=pipewire.
sound=$(bash tests/support/sound-server.sh "$work/sound") || fail "the sound server did not start"
export "$sound"

# The display's windows, one a line with its id and title (read whole: a reader that stops early
# would end xwininfo with SIGPIPE, a failure under pipefail).
windows() { xwininfo -root -tree 2>/dev/null || true; }

# Waits until the remote window's title reports a frame rate (pictures arrive), while the run's
# process $1 lives.
wait_for_picture() {
  for _ in $(seq 600); do
    grep -q '"Demo host — [1-9][0-9]* fps' <<<"$(windows)" && return 0
    kill -0 "$1" 2>/dev/null || fail "the run ended early"
    sleep 0.1
  done
  fail "no picture from the demo host within 60 s"
}

# The programs this home's runs started: the build's executables with this HOME (other tests may run
# the same programs at the same time). Sets `started` and `viewer_pid`.
find_started() {
  local proc exe environment
  started=() viewer_pid=
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case $exe in "$viewer"|"$build"/tools/kelpo-demo-relay|"$build"/tools/kelpo-demo-host)
      environment=$(tr '\0' '\n' <"$proc/environ" 2>/dev/null) || continue
      if grep -qxF "HOME=$home" <<<"$environment"; then
        started+=("${proc#/proc/}")
        if [[ $exe == "$viewer" ]]; then viewer_pid=${proc#/proc/}; fi
      fi ;;
    esac
  done
}

# The remote window's id, if it is on the display.
remote_window() { awk '/"Demo host — /{print $1; exit}' <<<"$(windows)"; }

# The remote window's contents are coloured, not a blank or black window. Sets `saturation`.
check_picture() {
  local window geometry size offset_x offset_y frame=$work/frame.png
  window=$(remote_window)
  [[ -n $window ]] || fail "the remote window is not on the display"
  sleep 1
  geometry=$(xwininfo -id "$window" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width/{w=$2} /Height/{h=$2} END{print w"x"h"+"x"+"y}')
  read -r size offset_x offset_y <<<"$(echo "$geometry" | sed 's/+/ /g')"
  ffmpeg -loglevel error -y -f x11grab -video_size "$size" -i "$DISPLAY+$offset_x,$offset_y" -frames:v 1 "$frame"
  saturation=$(ffmpeg -loglevel error -i "$frame" -vf signalstats,metadata=print:file=- -f null - |
    awk -F= '/SATAVG/{print int($2)}')
  (( saturation > 20 )) || fail "the remote window shows no picture (mean saturation $saturation)"
}

# Starts `bash scripts/run` with its output in $home/run$1.log; waits for its picture. Sets `run_pid`,
# `started` and `viewer_pid`.
start_run() {
  bash scripts/run >"$home/run$1.log" 2>&1 &
  run_pid=$!
  run_pids+=("$run_pid")
  wait_for_picture "$run_pid"
  find_started
  [[ ${#started[@]} -eq 3 ]] || fail "expected the viewer, relay and host running, found ${#started[@]} processes"
  [[ -n $viewer_pid ]] || fail "the viewer's process was not found"
  check_picture
}

# Waits until the run, and every process it started, ended; checks its status is 0.
wait_for_end() {
  local way=$1 left pid status=0
  for _ in $(seq 150); do
    left=0
    for pid in "${started[@]}"; do kill -0 "$pid" 2>/dev/null && left=$((left + 1)); done
    [[ $left -eq 0 ]] && break
    sleep 0.1
  done
  [[ $left -eq 0 ]] || fail "$left started processes are still running after the viewer was ended by $way"
  for _ in $(seq 50); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$run_pid" 2>/dev/null && fail "the run goes on after the viewer was ended by $way"
  wait "$run_pid" || status=$?
  (( status == 0 )) || fail "the run ended with status $status after the viewer was ended by $way"
}

# Each window of the viewer closed once through the window manager, which asks the window to close.
# With $1 = remote, only the remote window.
close_windows() {
  local only=${1:-} asked=" " id pid _title
  for _ in $(seq 100); do
    kill -0 "$viewer_pid" 2>/dev/null || break
    while read -r id _ pid _ _title; do
      [[ $pid == "$viewer_pid" && $asked != *" $id "* ]] || continue
      [[ -z $only || $_title == "Demo host — "* ]] || continue
      wmctrl -i -c "$id"
      asked+="$id "
    done < <(wmctrl -lp)
    [[ -n $only && $asked != " " ]] && break
    sleep 0.1
  done
  [[ $asked != " " ]] || fail "the window manager lists no window of the viewer"
}

# Records the sink's monitor for $1 seconds into file $2 (in 20 ms fragments: PipeWire's default is 2 s).
record() { timeout "$1" parec -d null.monitor --raw --format=s16le --rate=48000 --channels=1 --latency-msec=20 >"$2" || true; }
# Whether the recording $1 is louder than -40 dB anywhere.
has_sound() {
  local peak
  peak=$(ffmpeg -nostats -hide_banner -f s16le -ar 48000 -ac 1 -i "$1" -af volumedetect -f null - 2>&1 |
    awk '/max_volume/{print int($5)}')
  [[ -n $peak ]] && (( peak > -40 ))
}

# Once sound comes out of the sink (within $2 seconds, default 20), records it for $1 seconds; fails
# unless the demo's beep (the first fifth of every second) sounds in each of them: no silence of 1.5 s
# anywhere.
check_beeps() {
  local seconds=$1 within=${2:-20} recording=$work/monitor.raw silences
  for _ in $(seq "$within"); do
    record 1 "$recording"
    has_sound "$recording" && break
  done
  has_sound "$recording" || fail "no sound comes out of the sound server within $within s"
  record "$seconds" "$recording"
  (( $(stat -c %s "$recording") >= (seconds - 1) * 96000 )) || fail "the sink's monitor recorded less than $((seconds - 1)) s"
  silences=$(ffmpeg -nostats -hide_banner -f s16le -ar 48000 -ac 1 -i "$recording" \
    -af silencedetect=noise=-40dB:duration=1.5 -f null - 2>&1 | grep -c 'silence_start' || true)
  (( silences == 0 )) || fail "the demo's beep is missing from the sound for 1.5 s or more ($silences times in $seconds s)"
}

# Run 1, and a second run while it runs.
start_run 1
first_started=("${started[@]}")
echo "first run: the first run shows the demo host's picture (saturation $saturation)"
if [[ -n $shot ]]; then
  ffmpeg -loglevel error -y -f x11grab -video_size 1600x1000 -i "$DISPLAY" -frames:v 1 "$shot"
fi
bash scripts/run >"$home/run2.log" 2>&1 &
second=$!
run_pids+=("$second")
for _ in $(seq 1200); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
kill -0 "$second" 2>/dev/null && fail "a second run while the first runs does not end by itself"
status=0
wait "$second" || status=$?
(( status == 0 )) || fail "a second run while the first runs ended with status $status"
grep -q '^started kelpo-demo' "$home/run2.log" && fail "a second run while the first runs started demo programs of its own"
find_started
[[ ${started[*]} == "${first_started[*]}" ]] || fail "after a second run, the running programs are ${started[*]}, not ${first_started[*]}"
[[ -n $(remote_window) ]] || fail "after a second run, the first run's remote window is gone"
echo "first run: a second run while it runs handed over to it"
kill -TERM "$viewer_pid"
wait_for_end signal
echo "first run: ending the viewer by a signal ended the run"

# Run 3: the picture again, sound, the remote window closed while sound plays and opened again.
start_run 3
echo "first run: the third run shows the demo host's picture (saturation $saturation)"
check_beeps 6
echo "first run: the demo's beep comes out of the sound server in every second"
close_windows remote
for _ in $(seq 100); do [[ -z $(remote_window) ]] && break; sleep 0.1; done
[[ -z $(remote_window) ]] || fail "the remote window did not close"
kill -0 "$viewer_pid" 2>/dev/null || fail "the viewer ended when its remote window closed while sound played"
"$viewer" "Demo host" >>"$home/run3.log" 2>&1 || fail "opening the demo host again failed"
wait_for_picture "$run_pid"
kill -0 "$viewer_pid" 2>/dev/null || fail "the viewer ended after its remote window opened again"
check_beeps 3
echo "first run: the remote window closed while sound played and opened again"
# The sound server killed while sound plays and started again on its socket 3 s later, as when a
# desktop's server crashes and is restarted: the open window's sound comes back by itself, with one
# line in the log when it goes and one when it is back.
kill -KILL $(cat "$work/sound/pid")  # every process of the server
sleep 3
bash tests/support/sound-server.sh "$work/sound" >/dev/null || fail "the sound server did not start again"
check_beeps 3 5
kill -0 "$viewer_pid" 2>/dev/null || fail "the viewer ended when the sound server was killed"
lost=$(grep -c '\] sound: no sound output' "$viewer_log" || true)
back=$(grep -c '\] sound: playing again$' "$viewer_log" || true)
(( lost == 1 && back == 1 )) || fail "the viewer logged $lost lines on losing the sound server and $back on its return, not one each"
echo "first run: the sound server killed and started again, the beep came back"
close_windows
wait_for_end window-manager
grep -q '"Demo host — [0-9]* fps[^"]*" will close:' "$viewer_log" || fail "the remote window was not closed"
echo "first run: closing the viewer's windows through the window manager ended the run"

grep -c '\] viewer quitting$' "$viewer_log" | grep -qx 2 || fail "the viewer did not log its quitting in each run"
warnings=$(grep -h -E 'QObject::(startTimer|killTimer)|from another thread|in a different thread|AddressSanitizer|LeakSanitizer|runtime error:' "$home"/run*.log || true)
[[ -z $warnings ]] || fail "the output holds thread warnings or sanitizer reports: $warnings"

# Runs 4 and 5, in a fresh home: a demo started on its own, as the README shows.
use_home "$work/home-demo"
# Whether process $1 runs (an orphan that ended may wait a while as a zombie for its new parent).
runs() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}
# Its work folder in ours: a killed script cannot remove it.
TMPDIR=$work bash scripts/demo "$build" >"$home/demo.log" 2>&1 &
demo_pid=$!
run_pids+=("$demo_pid")
for _ in $(seq 300); do
  grep -qx ready "$home/demo.log" && break
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo started on its own ended"
  sleep 0.1
done
grep -qx ready "$home/demo.log" || fail "the demo started on its own is not ready within 30 s"
demo_programs=($(sed -n 's/^started kelpo-demo-[a-z]* (pid \([0-9]*\))$/\1/p' "$home/demo.log"))
[[ ${#demo_programs[@]} -eq 2 ]] || fail "the demo started on its own named ${#demo_programs[@]} programs, not 2"

# Run 4: this home's viewer has never paired with that demo's host.
start_run 4
echo "first run: a run beside a demo started on its own pairs with its host and shows its picture (saturation $saturation)"
grep -q '^run: .*closing the viewer or Ctrl+C stops' "$home/run4.log" &&
  fail "a run that uses the running demo says that its end stops what it started"
grep -q '^run: the local demo already runs' "$home/run4.log" || fail "a run that uses the running demo does not say so"
kill -TERM "$viewer_pid"
for _ in $(seq 100); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$run_pid" 2>/dev/null && fail "run 4 goes on after its viewer was ended by a signal"
status=0
wait "$run_pid" || status=$?
(( status == 0 )) || fail "run 4 ended with status $status after its viewer was ended by a signal"
for pid in "${demo_programs[@]}"; do runs "$pid" || fail "run 4's end stopped a program of the demo it did not start"; done

# Run 5: the demo's script killed, its programs end by themselves, and the next run starts a demo.
kill -KILL "$demo_pid"
wait "$demo_pid" 2>/dev/null || true
for _ in $(seq 100); do
  runs "${demo_programs[0]}" || runs "${demo_programs[1]}" || break
  sleep 0.1
done
for pid in "${demo_programs[@]}"; do
  runs "$pid" && fail "$(cat "/proc/$pid/comm") (pid $pid) runs on 10 s after its demo's script was killed"
done
echo "first run: the relay and the host of a demo whose script was killed ended by themselves"
start_run 5
grep -q '^run: closing the viewer or Ctrl+C stops everything' "$home/run5.log" ||
  fail "a run that starts the demo does not say that its end stops it"
echo "first run: the next run started a demo of its own and shows the picture (saturation $saturation)"
kill -TERM "$viewer_pid"
wait_for_end signal
warnings=$(grep -h -E 'QObject::(startTimer|killTimer)|from another thread|in a different thread|AddressSanitizer|LeakSanitizer|runtime error:' "$home"/*.log || true)
[[ -z $warnings ]] || fail "the output holds thread warnings or sanitizer reports: $warnings"

# Runs 6 and 7, in a fresh home: a viewer started on its own (from the desktop, or left by a killed
# run), then runs beside it, which start a demo of their own and hand "Demo host" to that viewer.
use_home "$work/home-viewer"
"$viewer" >"$home/own-viewer.log" 2>&1 &
own_viewer=$!
run_pids+=("$own_viewer")
for _ in $(seq 300); do
  grep -q "\] viewer started (pid $own_viewer)$" "$viewer_log" 2>/dev/null && break
  kill -0 "$own_viewer" 2>/dev/null || fail "the viewer started on its own ended"
  sleep 0.1
done
grep -q "\] viewer started (pid $own_viewer)$" "$viewer_log" || fail "the viewer started on its own did not start within 30 s"
# A run beside it, in a process group of its own (job control), as a terminal starts it, so that
# Ctrl+C (SIGINT to that group) can be sent. Sets `run_pid`, `started` and `viewer_pid`.
start_run_beside() {
  set -m
  bash scripts/run >"$home/run$1.log" 2>&1 </dev/null &
  run_pid=$!
  set +m
  run_pids+=("$run_pid")
  wait_for_picture "$run_pid"
  for _ in $(seq 150); do
    kill -0 "$run_pid" 2>/dev/null || fail "run $1 ended after handing its host to the viewer that runs"
    sleep 0.1
  done
  grep -q '^run: a viewer already runs' "$home/run$1.log" || fail "run $1 does not say that it waits for the viewer that runs"
  find_started
  [[ $viewer_pid == "$own_viewer" ]] || fail "run $1 started a viewer of its own (pid $viewer_pid)"
  [[ ${#started[@]} -eq 3 ]] || fail "expected the viewer, relay and host running, found ${#started[@]} processes"
  check_picture
}
# Run 6: 15 s on, the viewer still shows the host's picture; Ctrl+C ends the run and its demo, not the
# viewer it did not start.
start_run_beside 6
echo "first run: a run beside a viewer started on its own runs on, and that viewer shows its host (saturation $saturation)"
demo_programs=()
for pid in "${started[@]}"; do [[ $pid == "$own_viewer" ]] || demo_programs+=("$pid"); done
kill -INT -- "-$run_pid"
for _ in $(seq 100); do
  runs "${demo_programs[0]}" || runs "${demo_programs[1]}" || kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
for pid in "${demo_programs[@]}"; do runs "$pid" && fail "$(cat "/proc/$pid/comm") (pid $pid) runs on 10 s after Ctrl+C"; done
kill -0 "$run_pid" 2>/dev/null && fail "run 6 goes on 10 s after Ctrl+C"
status=0
wait "$run_pid" || status=$?
(( status == 0 )) || fail "run 6 ended with status $status after Ctrl+C"
runs "$own_viewer" || fail "Ctrl+C in run 6 ended the viewer that it did not start"
echo "first run: Ctrl+C ended that run and its demo, and left the viewer running"
# Run 7: quitting the viewer, its windows closed through the window manager, ends the run and its demo.
start_run_beside 7
close_windows
wait_for_end window-manager
echo "first run: quitting the viewer that runs ended the next run beside it and its demo"
warnings=$(grep -h -E 'QObject::(startTimer|killTimer)|from another thread|in a different thread|AddressSanitizer|LeakSanitizer|runtime error:' "$home"/*.log || true)
[[ -z $warnings ]] || fail "the output holds thread warnings or sanitizer reports: $warnings"
