#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 12: posmqtt at a shop's scale: 64 senders, each in a network
# namespace of its own on one segment (a bridge), each sending a moving
# position SENDERS_RATE (default 3000) times a second (bench/paced_sender);
# posmqtt's CPU, the datagrams arriving, and the position messages a second of
# each sender at the broker against the cap (--rate 10), the fewest of any
# sender among them. As root; SENDERS_SECONDS (default 5) the window.
. "$(dirname "$0")/lib.sh"
bench_prepare posmqtt paced_sender
bench_net_up

seconds=${SENDERS_SECONDS:-5}
per_sender=${SENDERS_RATE:-3000}
count=${SENDERS_COUNT:-64}
rate=10
broker_ip=${subnet}2

senders_segment "$count"

printf 'listener 1883 %s\nallow_anonymous true\npersistence false\nuser root\n' "$broker_ip" >"$work/l/mosquitto.conf"
start_in "$logging" "$work/l/broker.log" mosquitto -c "$work/l/mosquitto.conf"
broker=$(program_under "$started" mosquitto)
wait_for_text "$work/l/broker.log" " running"

say "posmqtt with $count senders in namespaces of their own at $per_sender datagrams/s each, $runs runs of ${seconds} s, --rate $rate"
cpus=() arriving=() messages=() fewest=() brokers=()
for r in $(seq "$runs"); do
    d=$work/l/run-$r
    mkdir -p "$d"
    start_in "$logging" "$d/posmqtt.log" env NETSTACK_CFG="$work/l/netstack.cfg" \
        "$bin/posmqtt" --broker "$broker_ip" --rate "$rate" --max-senders "$count" --client-id bench ${POSMQTT_ARGS:-}
    bridge_wrapper=$started
    bridge=$(program_under "$bridge_wrapper" posmqtt)
    wait_for_text "$d/posmqtt.log" "connected to the broker"
    pids=()
    for ns in "${senders_ns[@]}"; do
        (exec ip netns exec "$ns" timeout -s TERM "$process_limit" "$bin/paced_sender" eth0 "$per_sender" \
            $((seconds + 4)) >/dev/null 2>&1) &
        pids+=($!)
    done
    sleep 2   # every sender live for a second and published
    mqtt_window "$d" "$bridge" "$broker"
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    wait "${pids[@]}" 2>/dev/null || true
    stop "$bridge" "$bridge_wrapper"
    cpus+=("$(core_percent "$w_bridge" "$w_ns")")
    brokers+=("$(core_percent "$w_broker" "$w_ns")")
    arriving+=("$(calc '%.0f' "$w_arrived * 1e9 / $w_ns")")
    window=$(calc '%.3f' "$w_ns / 1e9")
    messages+=("$(calc '%.2f' "$w_messages / $window / $count")")
    # The fewest messages of one sender over the window, a second.
    fewest+=("$(sed -n "${w_from},${w_to}p" "$d/messages" | awk -v w="$window" -v n="$count" '
        { c[$1]++ } END { min = -1; k = 0; for (t in c) { k++; if (min < 0 || c[t] < min) min = c[t] }
                          if (k < n) min = 0; printf "%.2f\n", min / w }')")
    say "    run $r: ${arriving[-1]} datagrams/s arriving; posmqtt ${cpus[-1]} %, ${messages[-1]} messages/s a sender" \
        "(the fewest ${fewest[-1]}), broker ${brokers[-1]} %"
done

m_cpu=$(median "${cpus[@]}")
bench_row "12. posmqtt CPU, $count senders in their own namespaces at $(thousands "$per_sender") datagrams/s each ($(thousands "$(median "${arriving[@]}")") arriving)" \
    "**$m_cpu %** of a core; $(median "${messages[@]}") position messages/s a sender (the fewest $(lowest "${fewest[@]}"), cap $rate); broker $(median "${brokers[@]}") %" \
    "$(spread "${cpus[@]}") %" "≤ 25 % of a core, every sender at its cap" \
    "$(holds "$m_cpu <= 25 && $(lowest "${fewest[@]}") >= $rate * 0.9")"
bench_method "12: $count namespaces, each with a veth link to one bridge in the machine namespace, which also holds the link to the logging namespace; in each, bench/paced_sender sends $per_sender datagrams a second (bursts every millisecond, X moving in every one) from port 1001 to 255.255.255.255:1001. posmqtt in the logging namespace, \`--rate $rate --max-senders $count\`, with Debian's mosquitto there; CPU from /proc/PID/stat over ${seconds} s, starting 2.5 s after the senders started; the messages a sender are mosquitto_sub's lines over the window by topic."
