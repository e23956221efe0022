#!/usr/bin/env bash
# From an encoder change to the page's text changing, in a real browser, with
# posweb at --rate 30 and possend flat out on a simulated card: prints the
# median, p90, p99 and the longest (bench/posweb_latency.js measures).
#
#   bench/posweb_latency.sh [SAMPLES]      default 300 changes
#
# Needs root: everything runs in two network namespaces of its own, joined by
# a veth pair, removed at the end. Builds possend and posweb in release mode
# into build-bench-posweb/ (or uses POSWEB_BENCH_BIN); needs tests/browser's
# playwright-core (scripts/setup-machine installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
samples=${1:-300}
case "$samples" in ''|*[!0-9]*|0) echo "usage: $0 [SAMPLES]" >&2; exit 2 ;; esac
if [ "$(id -u)" -ne 0 ]; then echo "posweb_latency: needs root (network namespaces)" >&2; exit 1; fi

bin=${POSWEB_BENCH_BIN:-}
if [ -z "$bin" ]; then
    cmake -S . -B build-bench-posweb -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build build-bench-posweb -j"$(nproc)" --target possend posweb >/dev/null
    bin=$top/build-bench-posweb
fi

run=pwl$$
machine=$run-m
logging=$run-l
work=$(mktemp -d /tmp/posweb-latency.XXXXXX)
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
printf 'LATENCY\n1000\n1000\n1000\n1000\n0\n0\n0\n0\n' >"$work/kel.cfg"
head -c 16 /dev/zero >"$work/encoders"

# The sender flat out on the simulated card; /dev/null passes its two prompts.
(cd "$work" && exec ip netns exec "$machine" env COUNTER_CARD="sim:$work/encoders" \
    NETSTACK_CFG="$work/netstack.cfg" "$bin/possend" </dev/null >"$work/sender.screen" 2>&1) &
pids+=($!)
ip netns exec "$logging" env NETSTACK_CFG="$work/netstack.cfg" \
    "$bin/posweb" --listen 198.18.9.2:8080 --rate 30 </dev/null >"$work/web.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$work/web.out" 2>/dev/null && break; sleep 0.05; done

line=$(cd "$work" && HOME=$work timeout 600 ip netns exec "$logging" node "$top/bench/posweb_latency.js" \
    http://198.18.9.2:8080/ "$work/encoders" "$samples")
echo "posweb, encoder change to page text at --rate 30 (chromium): $line"
