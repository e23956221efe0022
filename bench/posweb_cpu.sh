#!/usr/bin/env bash
# posweb's cost: the CPU it takes with possend flat out on the demo card
# (encoders that move by themselves) and no browser, then with 50 WebSocket
# clients at --rate 30, and its memory per client (50 and 500 clients).
# Prints its figures; the lead's reporter puts them in the table.
#
#   bench/posweb_cpu.sh [SECONDS]      each measurement SECONDS long (default 10)
#
# Needs root: everything runs in two network namespaces of its own, joined by
# a veth pair, removed at the end; nothing reaches this machine's interfaces.
# Builds possend and posweb in release mode into build-bench-posweb/ (or uses
# POSWEB_BENCH_BIN, a folder holding both).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
seconds=${1:-10}
case "$seconds" in ''|*[!0-9]*|0) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac
[ "$seconds" -le 60 ] || seconds=60
if [ "$(id -u)" -ne 0 ]; then echo "posweb_cpu: needs root (network namespaces)" >&2; exit 1; fi

bin=${POSWEB_BENCH_BIN:-}
if [ -z "$bin" ]; then
    cmake -S . -B build-bench-posweb -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build build-bench-posweb -j"$(nproc)" --target possend posweb >/dev/null
    bin=$top/build-bench-posweb
fi

run=pwc$$
machine=$run-m
logging=$run-l
work=$(mktemp -d /tmp/posweb-cpu.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    ip netns del "$machine" 2>/dev/null || true
    ip netns del "$logging" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

ip netns add "$machine"
ip netns add "$logging"
ip -n "$machine" link add eth0 type veth peer name eth0 netns "$logging"
ip -n "$machine" addr add 198.18.9.1/24 dev eth0
ip -n "$logging" addr add 198.18.9.2/24 dev eth0
for ns in "$machine" "$logging"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 up
done
printf 'interface = eth0\n' >"$work/netstack.cfg"

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
now_ns() { date +%s%N; }
# Percent of one core that process $1 took over $seconds seconds.
cpu_percent() {
    local c0 t0 c1 t1
    c0=$(cpu_ticks "$1"); t0=$(now_ns)
    sleep "$seconds"
    c1=$(cpu_ticks "$1"); t1=$(now_ns)
    awk -v c="$((c1 - c0))" -v t="$((t1 - t0))" -v hz="$ticks" 'BEGIN { printf "%.1f", c / hz * 1e9 / t * 100 }'
}
tx_total() {
    ip netns exec "$machine" cat /proc/net/dev | sed 's/:/ /' | awk '$1 == "eth0" { printf "%.0f\n", $11 + $13 }'
}

# The sender flat out on the demo card; /dev/null passes its two prompts.
(cd "$work" && exec ip netns exec "$machine" env COUNTER_CARD=demo NETSTACK_CFG="$work/netstack.cfg" \
    "$bin/possend" </dev/null >"$work/sender.screen" 2>&1) &
pids+=($!)

start_web() {
    ip netns exec "$logging" env NETSTACK_CFG="$work/netstack.cfg" \
        "$bin/posweb" --listen 198.18.9.2:8080 --rate 30 --max-clients 1000 </dev/null >"$work/web.out" 2>&1 &
    web=$!
    pids+=("$web")
    for _ in $(seq 100); do grep -q "listening on" "$work/web.out" 2>/dev/null && return 0; sleep 0.05; done
    echo "posweb_cpu: posweb did not start:" >&2; cat "$work/web.out" >&2; exit 1
}
start_web
sleep 1   # the rate window of the sender settles

t0=$(now_ns); s0=$(tx_total)
idle_cpu=$(cpu_percent "$web")
s1=$(tx_total); t1=$(now_ns)
rate=$(( (s1 - s0) * 1000000000 / (t1 - t0) ))
rss0=$(rss_kib "$web")
echo "posweb, sender at full rate ($rate datagrams/s), no browser: $idle_cpu % of a core, RSS $rss0 KiB"

# Clients read for longer than the measurement; "ready" once each has a view.
clients() {
    local n=$1
    : >"$work/clients-$n.out"
    ip netns exec "$logging" node --experimental-websocket --no-warnings "$top/bench/posweb_clients.js" \
        ws://198.18.9.2:8080/ws "$n" "$((seconds + 2))" >"$work/clients-$n.out" 2>&1 &
    client=$!
    pids+=("$client")
    for _ in $(seq 400); do grep -q "ready" "$work/clients-$n.out" && return 0; sleep 0.05; done
    echo "posweb_cpu: the $n clients did not all get a view:" >&2; cat "$work/clients-$n.out" >&2; exit 1
}

clients 50
sleep 1
cpu50=$(cpu_percent "$web")
rss50=$(rss_kib "$web")
wait "$client" || true
echo "posweb, 50 WebSocket clients at --rate 30: $cpu50 % of a core, RSS $rss50 KiB" \
     "($(( (rss50 - rss0) / 50 )) KiB a client); $(tail -n 1 "$work/clients-50.out")"

clients 500
sleep 1
cpu500=$(cpu_percent "$web")
rss500=$(rss_kib "$web")
wait "$client" || true
echo "posweb, 500 WebSocket clients at --rate 30: $cpu500 % of a core, RSS $rss500 KiB" \
     "($(( (rss500 - rss0) / 500 )) KiB a client); $(tail -n 1 "$work/clients-500.out")"
