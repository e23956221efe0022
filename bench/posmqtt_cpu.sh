#!/usr/bin/env bash
# posmqtt under senders flat out: its CPU with 1 and with 4 senders broadcasting
# at full rate (possend on the demo card, whose encoders move all the time),
# the position messages that reach the broker per second and sender against
# the cap (--rate), and the broker's CPU beside it. One line per figure set:
#
#   senders=1 datagrams_per_s=118000 posmqtt_cpu_pct=2.1 per_sender_pct=2.1 messages_per_s_per_sender=9.7 cap=10 broker_cpu_pct=0.3
#
# Everything runs inside two network namespaces made for this run (joined by a
# veth pair born inside them, addresses from 198.18.0.0/15) and removed at the
# end, pass or fail; the broker listens on the logging namespace's address
# only and keeps nothing on disk. Every load stops by itself. Needs root.
#
# BENCH_BIN: a folder holding release builds of possend and posmqtt (default:
# build-bench/, built here when missing). POSMQTT_BENCH_SECONDS: the measuring
# window of each run (default 5). POSMQTT_BENCH_RATE: the cap (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

if [ "$(id -u)" -ne 0 ]; then
    echo "posmqtt_cpu: needs root, for the network namespaces and port 1001" >&2
    exit 1
fi

seconds=${POSMQTT_BENCH_SECONDS:-5}
rate=${POSMQTT_BENCH_RATE:-10}
bin=${BENCH_BIN:-}
if [ -z "$bin" ]; then
    bin=$top/build-bench
    if [ ! -f "$bin/CMakeCache.txt" ]; then
        cmake -S . -B "$bin" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    fi
    cmake --build "$bin" -j"$(nproc)" --target possend posmqtt >/dev/null
fi
for program in possend posmqtt; do
    [ -x "$bin/$program" ] || { echo "posmqtt_cpu: no $bin/$program" >&2; exit 1; }
done

run=pq$$
machine=$run-m
logging=$run-l
subnet=198.19.$(($$ % 250)).
work=$(mktemp -d /tmp/posmqtt-bench.XXXXXX)

cleanup() {
    set +e
    for ns in "$machine" "$logging"; do
        for p in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$p" 2>/dev/null; done
    done
    sleep 0.3
    for ns in "$machine" "$logging"; do
        for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    done
    wait 2>/dev/null
    ip netns del "$machine" 2>/dev/null
    ip netns del "$logging" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

ip netns add "$machine"
ip netns add "$logging"
for ns in "$machine" "$logging"; do
    ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
ip -n "$machine" link add eth0 type veth peer name eth0 netns "$logging"
for host in 1 3 4 5; do
    ip -n "$machine" addr add "${subnet}$host/24" dev eth0
done
ip -n "$logging" addr add "${subnet}2/24" dev eth0
for ns in "$machine" "$logging"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 up
done
for _ in $(seq 100); do
    ip -n "$machine" link show eth0 | grep -q LOWER_UP && ip -n "$logging" link show eth0 | grep -q LOWER_UP && break
    sleep 0.05
done

broker_ip=${subnet}2
printf 'interface = eth0\n' >"$work/logging.cfg"
printf 'listener 1883 %s\nallow_anonymous true\npersistence false\nuser root\n' "$broker_ip" >"$work/mosquitto.conf"

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
rx_packets() {
    ip netns exec "$logging" cat /proc/net/dev | sed 's/:/ /' | awk '$1 == "eth0" { print $3 }'
}
now_ns() { date +%s%N; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
# Waits (at most 10 s) until the file holds the text.
wait_for_text() {
    for _ in $(seq 500); do
        grep -aq -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.02
    done
    echo "posmqtt_cpu: '$2' did not appear in $1" >&2
    return 1
}
stop() {
    kill -TERM "$1" 2>/dev/null || true
    for _ in $(seq 250); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.02
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

ip netns exec "$logging" mosquitto -c "$work/mosquitto.conf" >"$work/broker.log" 2>&1 &
broker=$!
wait_for_text "$work/broker.log" " running"

for senders in 1 4; do
    d=$work/run$senders
    mkdir -p "$d"
    ip netns exec "$logging" env NETSTACK_CFG="$work/logging.cfg" timeout -s TERM $((seconds + 30)) \
        "$bin/posmqtt" --broker "$broker_ip" --rate "$rate" --client-id bench >"$d/posmqtt.log" 2>&1 &
    bridge_wrapper=$!
    wait_for_text "$d/posmqtt.log" "connected to the broker"
    bridge=$(pgrep -P "$bridge_wrapper" posmqtt)
    possends=()
    for host in 1 3 4 5; do
        [ ${#possends[@]} -lt "$senders" ] || break
        mkdir -p "$d/m$host"
        printf 'interface = eth0\nmy_ip = %s\n' "${subnet}$host" >"$d/m$host/netstack.cfg"
        (cd "$d/m$host" && exec ip netns exec "$machine" env COUNTER_CARD=demo NETSTACK_CFG="$d/m$host/netstack.cfg" \
            timeout -s TERM $((seconds + 30)) "$bin/possend" </dev/null >"$d/m$host/screen" 2>&1) &
        possends+=("$!")
    done
    for host in 1 3 4 5; do
        [ -f "$d/m$host/screen" ] && wait_for_text "$d/m$host/screen" "ms/loop"
    done
    sleep 1.5   # the demo encoders stand still for their first second
    ip netns exec "$logging" timeout -s TERM $((seconds + 2)) stdbuf -oL mosquitto_sub -h "$broker_ip" \
        -t 'dro/+/position' >"$d/messages" 2>&1 &
    sub=$!
    sleep 0.5   # subscribed; the retained messages it got at once are not counted
    m0=$(wc -l <"$d/messages"); p0=$(cpu_ticks "$bridge"); b0=$(cpu_ticks "$broker"); r0=$(rx_packets); t0=$(now_ns)
    sleep "$seconds"
    m1=$(wc -l <"$d/messages"); p1=$(cpu_ticks "$bridge"); b1=$(cpu_ticks "$broker"); r1=$(rx_packets); t1=$(now_ns)
    stop "$sub"
    for p in "${possends[@]}"; do stop "$p"; done
    stop "$bridge_wrapper"
    window=$(calc '%.6f' "($t1 - $t0) / 1e9")
    posmqtt_pct=$(calc '%.1f' "100 * ($p1 - $p0) / $ticks_per_second / $window")
    broker_pct=$(calc '%.1f' "100 * ($b1 - $b0) / $ticks_per_second / $window")
    datagrams=$(calc '%.0f' "($r1 - $r0) / $window")
    per_sender_pct=$(calc '%.1f' "$posmqtt_pct / $senders")
    messages=$(calc '%.1f' "($m1 - $m0) / $window / $senders")
    echo "senders=$senders datagrams_per_s=$datagrams posmqtt_cpu_pct=$posmqtt_pct per_sender_pct=$per_sender_pct messages_per_s_per_sender=$messages cap=$rate broker_cpu_pct=$broker_pct"
done
