#!/usr/bin/env bash
# A private PulseAudio sound server for tests: one null sink ("null", the default output; its recording
# is the source "null.monitor"), reached only through its own socket, with its own runtime, state and
# config folders, so it neither meets nor disturbs a user's sound server.
# Usage: tests/support/sound-server.sh DIR [IDLE]
#   Starts the server in the background with DIR (created, private) as its home and waits until it
#   answers. Prints one line, the environment a client needs, e.g.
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
    --load="module-null-sink sink_name=null" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$socket" \
    --log-target=file:"$dir/server.log" </dev/null >/dev/null 2>&1 &
echo $! >"$dir/pid"
for _ in $(seq 100); do
  if PULSE_SERVER=unix:$socket pactl info >/dev/null 2>&1; then
    echo "PULSE_SERVER=unix:$socket"
    exit 0
  fi
  kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
  sleep 0.1
done
echo "sound-server: PulseAudio did not start (see $dir/server.log)" >&2
exit 1
