#!/usr/bin/env bash
# A private sound server for tests, of the kind KELPO_SOUND_SERVER names: "pulseaudio" (the default), or
# "pipewire" (PipeWire with its session manager WirePlumber and its PulseAudio server pipewire-pulse, as
# a desktop runs them, on a session bus of their own). Either has one null sink ("null", the default
# output; its recording is the source "null.monitor"), is reached only through its own socket and has
# its own runtime, state and config folders, so it neither meets nor disturbs a user's sound server.
#
# PulseAudio: an idle null sink renders two seconds ahead at a time and, unlike a sound card's sink,
# cannot take that back when a client asks for a short latency, so the first client would wait up to
# two seconds. A loopback from the sink's monitor into a second null sink ("keep") keeps it running at
# about 20 ms, as a desktop's sink runs, and the script returns only once it does. PipeWire's null sink
# runs on its graph's clock and starts at once.
# Usage: tests/support/sound-server.sh DIR [OWNER]
#   Starts the server in the background with DIR (created, private) as its home and waits until it
#   answers (PulseAudio: at a short latency; PipeWire: with its session manager). Run again with the
#   same DIR once the server has been killed, it starts again on the same socket. Prints one line, the
#   environment a client needs, e.g.
#     PULSE_SERVER=unix:DIR/native
#   DIR/pid holds the server's processes on one line, the one serving the socket first; killing them
#   all (kill -KILL $(cat DIR/pid)) is a crash of the server. They end with SIGTERM, or, with OWNER,
#   within a second or two of process OWNER's end (so a test that crashes leaves none).
set -euo pipefail
dir=${1:?usage: sound-server.sh DIR [OWNER]}
owner=${2:-}
kind=${KELPO_SOUND_SERVER:-pulseaudio}
mkdir -p -m 700 "$dir" "$dir/run" "$dir/home"
dir=$(realpath "$dir")
socket=$dir/native
log=$dir/server.log
private=(env -i PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home"
  XDG_STATE_HOME="$dir/home")
pactl() { PULSE_SERVER=unix:$socket command pactl "$@"; }

# Whether process $1 is one of this server's (a pid of an instance that ended may have been reused).
ours() { tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$dir/run"; }
pids=()
# Ends what has started when the server does not come up.
give_up() {
  local pid
  for pid in "${pids[@]}"; do ours "$pid" && kill -KILL "$pid" 2>/dev/null || true; done
  echo "sound-server: $kind did not start: $1 (see $log)" >&2
  exit 1
}
alive() {
  local pid
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || give_up "$(cat "/proc/$pid/comm" 2>/dev/null || echo "pid $pid") ended"; done
}
# Waits up to $2 tenths of a second until command $1 succeeds while every process started lives.
wait_until() {
  local _
  for _ in $(seq "$2"); do
    "$1" && return 0
    alive
    sleep 0.1
  done
  return 1
}

case $kind in
pulseaudio)
  # Shared memory as a desktop's server has it (libpulse's memfd blocks; they go with the server).
  "${private[@]}" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --load="module-null-sink sink_name=null" --load="module-null-sink sink_name=keep" \
    --load="module-loopback source=null.monitor sink=keep latency_msec=60" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$socket" \
    --log-target=file:"$log" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  answers() { pactl info >/dev/null 2>&1; }
  short_latency() {
    local usec
    usec=$(pactl list sinks 2>/dev/null | awk '/^\tName: /{name=$2} /^\tLatency: /{if (name=="null") print $2}')
    (( ${usec:-999999999} < 50000 ))
  }
  wait_until answers 100 || give_up "no answer on $socket"
  wait_until short_latency 50 || give_up "the null sink does not run at a short latency"
  ;;
pipewire)
  bus=$dir/bus
  rm -f "$bus"
  "${private[@]}" dbus-daemon --session --nofork --address="unix:path=$bus" </dev/null >>"$log" 2>&1 &
  pids+=($!)
  bus_up() { [[ -S $bus ]]; }
  wait_until bus_up 100 || give_up "no session bus"
  private+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$bus")
  # Debian's configuration, with the socket and the null sink added (drop-in files are merged into it).
  mkdir -p "$dir/home/pipewire/pipewire-pulse.conf.d"
  cat >"$dir/home/pipewire/pipewire-pulse.conf.d/test.conf" <<EOF
pulse.properties = { server.address = [ "unix:$socket" ] }
pulse.cmd = [ { cmd = "load-module" args = "module-null-sink sink_name=null" } ]
EOF
  rm -f "$dir/run/pipewire-0" "$dir/run/pipewire-0.lock"
  "${private[@]}" pipewire </dev/null >>"$log" 2>&1 &
  pids+=($!)
  core_up() { [[ -S $dir/run/pipewire-0 ]] && "${private[@]}" pw-cli info 0 >/dev/null 2>&1; }
  wait_until core_up 100 || give_up "no PipeWire socket"
  "${private[@]}" pipewire-pulse </dev/null >>"$log" 2>&1 &
  pids=($! "${pids[@]}")
  "${private[@]}" wireplumber </dev/null >>"$log" 2>&1 &
  pids+=($!)
  # The session manager names the default sink once it runs; before that streams are not linked.
  default_null() { [[ $(pactl get-default-sink 2>/dev/null) == null ]] || { pactl set-default-sink null >/dev/null 2>&1; false; }; }
  wait_until default_null 100 || give_up "the null sink is not the default output"
  ;;
*)
  echo "sound-server: KELPO_SOUND_SERVER is \"$kind\", not pulseaudio or pipewire" >&2
  exit 1
  ;;
esac

echo "${pids[*]}" >"$dir/pid"
if [[ -n $owner ]]; then
  # tail checks every second whether OWNER runs.
  (
    tail --pid="$owner" -f /dev/null 2>/dev/null || true
    for pid in "${pids[@]}"; do ours "$pid" && kill -TERM "$pid" 2>/dev/null || true; done
  ) </dev/null >/dev/null 2>&1 &
fi
echo "PULSE_SERVER=unix:$socket"
