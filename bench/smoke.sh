#!/bin/bash
# Smoke check of the benchmark path: the fast device behind a headless relay
# (one line, both address offsets set, traces off), and a few masters driven
# by the load generator through it for two seconds. It fails on any error the
# generator reports and when no request completed at all. It measures
# nothing: the figures come from bench/run.
#
# Usage: smoke.sh <qorvex binary> <device binary> <load generator binary>
#
# Every process it starts is stopped, and its temporary directory removed,
# on every way out (the EXIT trap).
set -u

readonly kStartDeadlineSeconds=15   # the relay starts its lines on its first 500 ms tick
readonly kMasters=4
readonly kSeconds=2

qorvex=$1
device=$2
loadgen=$3

work=$(mktemp -d)
pids=()

cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
    echo "bench_smoke: $*" >&2
    for log in "$work"/*.out "$work"/*.err "$work"/relay/*.TXT; do
        [ -s "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
    done
    exit 1
}

# Polls a condition until it holds or the deadline passes.
wait_for() {
    local deadline=$((SECONDS + kStartDeadlineSeconds))
    until "$@"; do
        [ $SECONDS -ge $deadline ] && return 1
        sleep 0.02
    done
}

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
device_port() { sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/device.out"; }
has_port() { [ -n "$(device_port)" ]; }

"$device" --port 0 >"$work/device.out" 2>"$work/device.err" &
pids+=($!)
wait_for has_port || fail "the device did not start"
dev_port=$(device_port)

relay_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])') ||
    fail "no free port"

# The relay reads QORVEX.INI beside its executable and writes its logs into
# its working directory, so it runs from a copy in a directory of its own.
mkdir "$work/relay"
cp "$qorvex" "$work/relay/qorvex"
cat >"$work/relay/QORVEX.INI" <<EOF
[Opciones]
m_IPPort=$relay_port
[Linea0]
m_ListenIPAddress=127.0.0.1
m_ClientIPAddress=127.0.0.1
m_ClientPort=$dev_port
m_Conexion=1
m_OffsetInputs=1000
m_OffsetCoils=2000
m_ModoDesarrollo=0
EOF
# The single-instance guard is per user and display: a display name of our
# own keeps this run apart from any other relay of the same user.
(cd "$work/relay" && exec env DISPLAY=":smoke$$" ./qorvex --headless >"$work/relay.out" 2>"$work/relay.err") &
pids+=($!)
wait_for accepts "$relay_port" || fail "the relay did not listen on port $relay_port"

"$loadgen" --port "$relay_port" --masters $kMasters --seconds $kSeconds >"$work/loadgen.out" 2>"$work/loadgen.err"
status=$?
result=$(tail -n 1 "$work/loadgen.out")
echo "$result"
[ $status -eq 0 ] || fail "errors or no completed request: $result"
exit 0
