#!/usr/bin/env bash
# Brings the whole system up on loopback and shows it working:
#   the local broker, the radio-network API stand-in, the device-service stand-in with a
#   sample white list, and the daemon in automatic mode in .run/demo/daemon; then one meter
#   exchange and a management answer. Everything keeps running afterwards.
#
#   scripts/run.sh         install, build, start everything, show an exchange
#   scripts/run.sh stop    stop the daemon, the stand-ins and the broker
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
demo=$repo/.run/demo
api_key=demo-key
broker_url=amqp://guest:guest@127.0.0.1:${ZIZU_BROKER_PORT:-5672}/

stop_process() {
    local pid_file=$demo/$1.pid
    if [ -s "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null; then
        kill "$(cat "$pid_file")" 2>/dev/null || true
        echo "stopped $1"
    fi
    rm -f "$pid_file"
}

stop_all() {
    stop_process daemon
    stop_process network_standin
    stop_process device_service
    "$repo/scripts/broker.sh" stop
}

if [ "${1:-}" = stop ]; then
    stop_all
    exit 0
fi

"$repo/scripts/install-deps.sh"
BUILD_DIR=$build "$repo/scripts/build.sh" -DZIZU_BENCH=OFF
"$repo/scripts/broker.sh" start

mkdir -p "$demo/daemon"
# Restarting the demo replaces whatever an earlier run left behind.
stop_process daemon
stop_process network_standin
stop_process device_service

# Sample white list: the last four digits give the ports 51234, 55678 and 50042.
printf '%s\n' 4001234 4005678 4000042 > "$demo/x_ids.txt"

start_background() { # name, command...
    local name=$1; shift
    nohup "$@" >"$demo/$name.log" 2>&1 </dev/null &
    echo $! >"$demo/$name.pid"
}

wait_for_line() { # name, pattern
    local i
    for i in $(seq 1 100); do
        grep -q "$2" "$demo/$1.log" 2>/dev/null && return 0
        kill -0 "$(cat "$demo/$1.pid")" 2>/dev/null || break
        sleep 0.2
    done
    echo "$1 did not start; its log:" >&2
    cat "$demo/$1.log" >&2
    exit 1
}

start_background device_service "$build/tools/device_service/zizu_device_service" \
    --ids-file "$demo/x_ids.txt"
wait_for_line device_service "listening on"

start_background network_standin "$build/tools/network_standin/zizu_network_standin" \
    --url "$broker_url"
wait_for_line network_standin "ready"

cat > "$demo/daemon/zizu_ulvo_sender.ini" <<INI
[zizu_ulvo_settings]
connection_path=$broker_url
api_key=$api_key
autolink=true
autolink_period=60
log_errors=true
INI

(cd "$demo/daemon" && start_background daemon "$build/src/zizu_ulvo_sender")
for i in $(seq 1 150); do
    (exec 3<>/dev/tcp/127.0.0.1/51234) 2>/dev/null && break
    sleep 0.2
done

echo
echo "=== a meter client on port 51234 sends 01 02 03 04 05; the stand-in echoes it as an uplink"
"$build/tools/meter_client/zizu_meter_client" --port 51234 --send 0102030405 --wait 15000

echo
echo "=== management: version"
"$build/tools/zizu_manage/zizu_manage" version

cat <<TXT

Everything is running:
  daemon             $build/src/zizu_ulvo_sender, working directory $demo/daemon, log $demo/daemon.log
  meter ports        51234, 55678, 50042 (edit $demo/x_ids.txt; the daemon re-reads the list every 60 s)
  network stand-in   log $demo/network_standin.log
  device service     http://127.0.0.1:8002, log $demo/device_service.log
  broker             127.0.0.1:${ZIZU_BROKER_PORT:-5672}, files in $repo/.run/broker
Try:   $build/tools/meter_client/zizu_meter_client --port 55678 --send d3aabb
       $build/tools/zizu_manage/zizu_manage zizu_meters
Stop:  bash scripts/run.sh stop
TXT
