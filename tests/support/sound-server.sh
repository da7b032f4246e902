#!/usr/bin/env bash
# A private PulseAudio sound server for tests: one null sink ("null", the default output; its recording
# is the source "null.monitor"), reached only through its own socket, with its own runtime, state and
# config folders, so it neither meets nor disturbs a user's sound server.
#
# An idle null sink renders two seconds ahead at a time and, unlike a sound card's sink, cannot take
# that back when a client asks for a short latency, so the first client would wait up to two seconds.
# A loopback from the sink's monitor into a second null sink ("keep") keeps it running at about 20 ms,
# as a desktop's sink runs, and the script returns only once it does.
# Usage: tests/support/sound-server.sh DIR [IDLE]
#   Starts the server in the background with DIR (created, private) as its home and waits until it
#   answers at a short latency. Run again with the same DIR once the server has been killed, it starts
#   again on the same socket. Prints one line, the environment a client needs, e.g.
#     PULSE_SERVER=unix:DIR/native
#   The server's pid is in DIR/pid; it ends with SIGTERM, or by itself when DIR/native goes away, or,
#   with IDLE, IDLE seconds after its last client has gone (so a test that crashes leaves none).
set -euo pipefail
dir=${1:?usage: sound-server.sh DIR [IDLE]}
idle=${2:--1}
mkdir -p -m 700 "$dir" "$dir/run" "$dir/home"
dir=$(realpath "$dir")
socket=$dir/native
env -i PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home" \
  XDG_STATE_HOME="$dir/home" \
  pulseaudio -n --daemonize=no --exit-idle-time="$idle" --use-pid-file=no --disable-shm=yes \
    --load="module-null-sink sink_name=null" --load="module-null-sink sink_name=keep" \
    --load="module-loopback source=null.monitor sink=keep latency_msec=60" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$socket" \
    --log-target=file:"$dir/server.log" </dev/null >/dev/null 2>&1 &
echo $! >"$dir/pid"
latency() {
  PULSE_SERVER=unix:$socket pactl list sinks 2>/dev/null |
    awk '/^\tName: /{name=$2} /^\tLatency: /{if (name=="null") print $2}'
}
for _ in $(seq 100); do
  if PULSE_SERVER=unix:$socket pactl info >/dev/null 2>&1; then
    for _ in $(seq 100); do
      usec=$(latency)
      if (( ${usec:-999999999} < 50000 )); then
        echo "PULSE_SERVER=unix:$socket"
        exit 0
      fi
      sleep 0.05
    done
    break
  fi
  kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
  sleep 0.1
done
echo "sound-server: PulseAudio did not start (see $dir/server.log)" >&2
exit 1
