#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 13: posmqtt as a Sparkplug B edge node: 16 senders, each in a network
# namespace of its own on one segment, each sending a moving position
# SPARKPLUG_SENDER_RATE (default 20000) times a second (bench/paced_sender);
# posmqtt's CPU with the plain topics alone, with --sparkplug beside them and
# with --sparkplug --no-plain, and the DDATA messages a second of each device
# at the broker against the cap (--rate 10), the fewest of any device. As
# root; SPARKPLUG_SECONDS (default 5) the window.
. "$(dirname "$0")/lib.sh"
bench_prepare posmqtt paced_sender
bench_net_up

seconds=${SPARKPLUG_SECONDS:-5}
per_sender=${SPARKPLUG_SENDER_RATE:-20000}
count=16
rate=10
broker_ip=${subnet}2
senders_segment "$count"

printf 'listener 1883 %s\nallow_anonymous true\npersistence false\nuser root\n' "$broker_ip" >"$work/l/mosquitto.conf"
start_in "$logging" "$work/l/broker.log" mosquitto -c "$work/l/mosquitto.conf"
broker=$(program_under "$started" mosquitto)
wait_for_text "$work/l/broker.log" " running"

# One run of posmqtt with the arguments $2... (mode $1); sets run_cpu,
# run_messages (a second and sender/device) and run_fewest.
sparkplug_run() {
    local mode=$1 d=$work/l/run-$1-$r topic bridge bridge_wrapper pids=() p ns window
    shift
    mkdir -p "$d"
    topic='dro/+/position'
    [ "$mode" = plain ] || topic='spBv1.0/bench/DDATA/#'
    start_in "$logging" "$d/posmqtt.log" env NETSTACK_CFG="$work/l/netstack.cfg" \
        "$bin/posmqtt" --broker "$broker_ip" --rate "$rate" --client-id bench "$@"
    bridge_wrapper=$started
    bridge=$(program_under "$bridge_wrapper" posmqtt)
    wait_for_text "$d/posmqtt.log" "connected to the broker"
    for ns in "${senders_ns[@]}"; do
        (exec ip netns exec "$ns" timeout -s TERM "$process_limit" "$bin/paced_sender" eth0 "$per_sender" \
            $((seconds + 4)) >/dev/null 2>&1) &
        pids+=($!)
    done
    sleep 2   # every sender live for a second and published
    mqtt_window "$d" "$bridge" "$broker" "$topic"
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    wait "${pids[@]}" 2>/dev/null || true
    stop "$bridge" "$bridge_wrapper"
    run_cpu=$(core_percent "$w_bridge" "$w_ns")
    run_arriving=$(calc '%.0f' "$w_arrived * 1e9 / $w_ns")
    window=$(calc '%.3f' "$w_ns / 1e9")
    run_messages=$(calc '%.2f' "$w_messages / $window / $count")
    run_fewest=$(sed -n "${w_from},${w_to}p" "$d/messages" | awk -v w="$window" -v n="$count" '
        { c[$1]++ } END { min = -1; k = 0; for (t in c) { k++; if (min < 0 || c[t] < min) min = c[t] }
                          if (k < n) min = 0; printf "%.2f\n", min / w }')
    run_most=$(sed -n "${w_from},${w_to}p" "$d/messages" | awk -v w="$window" '
        { c[$1]++ } END { max = 0; for (t in c) if (c[t] > max) max = c[t]; printf "%.2f\n", max / w }')
    say "    $mode, run $r: $run_arriving datagrams/s arriving; posmqtt $run_cpu %," \
        "$run_messages messages/s a sender (the fewest $run_fewest, the most $run_most)"
}

say "posmqtt with $count senders at $per_sender datagrams/s each: plain, plain + Sparkplug, Sparkplug alone; $runs runs of ${seconds} s"
plain=() both=() alone=() arriving=() fewest=() most=() ddata=()
for r in $(seq "$runs"); do
    sparkplug_run plain
    plain+=("$run_cpu") arriving+=("$run_arriving")
    sparkplug_run both --sparkplug bench --edge-node bench
    both+=("$run_cpu") fewest+=("$run_fewest") most+=("$run_most") ddata+=("$run_messages")
    sparkplug_run alone --sparkplug bench --edge-node bench --no-plain
    alone+=("$run_cpu") fewest+=("$run_fewest") most+=("$run_most") ddata+=("$run_messages")
done

m_plain=$(median "${plain[@]}") m_both=$(median "${both[@]}")
bench_row "13. posmqtt CPU, $count senders at $(thousands "$per_sender") datagrams/s each ($(thousands "$(median "${arriving[@]}")") arriving): plain topics / + --sparkplug / --sparkplug --no-plain" \
    "$m_plain % / **$m_both %** / $(median "${alone[@]}") % of a core" \
    "$(spread "${plain[@]}") / $(spread "${both[@]}") / $(spread "${alone[@]}") %" \
    "with --sparkplug ≤ 1.2 × plain alone" "$(holds "$m_both <= 1.2 * $m_plain")"
bench_row "13. DDATA a second and device (--rate $rate)" \
    "**$(median "${ddata[@]}")** (the fewest $(lowest "${fewest[@]}"), the most $(highest "${most[@]}"))" \
    "$(spread "${ddata[@]}")" "the cap, $rate a second (± 5 %)" \
    "$(holds "$(lowest "${fewest[@]}") >= 0.95 * $rate && $(highest "${most[@]}") <= 1.05 * $rate")"
bench_method "13: as 12, with $count senders at $per_sender datagrams a second each; posmqtt \`--rate $rate\`, alone, with \`--sparkplug bench\` (a second connection beside the plain topics') and with \`--sparkplug bench --no-plain\`, in turn in each run; CPU from /proc/PID/stat over ${seconds} s; DDATA a device are mosquitto_sub's messages on spBv1.0/bench/DDATA/# over the window by topic."
