#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 11: posmqtt under senders flat out: its CPU with 1 and with 4 senders
# broadcasting at full rate (possend on the demo card, whose encoders move all
# the time), the position messages that reach the broker a second and sender
# against the cap (--rate), and the broker's CPU beside it. As root;
# POSMQTT_SECONDS (default 5) the measuring window, POSMQTT_RATE (default 10)
# the cap.
#
# The broker (Debian's mosquitto, a configuration of this run) listens on the
# logging namespace's address only and keeps nothing on disk.
. "$(dirname "$0")/lib.sh"
bench_prepare possend posmqtt bare_receiver
bench_net_up

seconds=${POSMQTT_SECONDS:-5}
rate=${POSMQTT_RATE:-10}
broker_ip=${subnet}2
hosts=(1 3 4 5)   # the senders' addresses in the machine namespace
for host in "${hosts[@]:1}"; do
    ip -n "$machine" addr add "${subnet}$host/24" dev eth0
done
for host in "${hosts[@]}"; do
    printf 'interface = eth0\nmy_ip = %s\n' "${subnet}$host" >"$work/m/sender-$host.cfg"
done
printf 'listener 1883 %s\nallow_anonymous true\npersistence false\nuser root\n' "$broker_ip" >"$work/l/mosquitto.conf"

start_in "$logging" "$work/l/broker.log" mosquitto -c "$work/l/mosquitto.conf"
broker=$(program_under "$started" mosquitto)
wait_for_text "$work/l/broker.log" " running"

# One run with $1 senders; sets the run_* figures.
mqtt_run() {
    local senders=$1 d=$work/l/run-$1-$r bridge bridge_wrapper host i
    mkdir -p "$d"
    start_in "$logging" "$d/posmqtt.log" env NETSTACK_CFG="$work/l/netstack.cfg" \
        "$bin/posmqtt" --broker "$broker_ip" --rate "$rate" --client-id bench ${POSMQTT_ARGS:-}
    bridge_wrapper=$started
    bridge=$(program_under "$bridge_wrapper" posmqtt)
    wait_for_text "$d/posmqtt.log" "connected to the broker"
    local possends=() wrappers=()
    for ((i = 0; i < senders; i++)); do
        host=${hosts[$i]}
        start_sender "mqtt-$senders-$r-$host" /dev/null demo "$work/m/sender-$host.cfg"
        possends+=("$sender") wrappers+=("$sender_wrapper")
        wait_for_text "$work/m/mqtt-$senders-$r-$host.screen" "ms/loop"
    done
    sleep 1.5   # the demo encoders stand still for their first second
    # The bare receiver beside posmqtt on the same port, over the same window.
    local bare_wrapper bare b0 b1 t0 t1
    start_in "$logging" "$d/bare.out" "$bin/bare_receiver" eth0 $((seconds + 3))
    bare_wrapper=$started
    wait_for_text "$d/bare.out" "ready"
    bare=$(program_under "$bare_wrapper" bare_receiver)
    b0=$(cpu_ticks "$bare"); t0=$(now_ns)
    mqtt_window "$d" "$bridge" "$broker"
    b1=$(cpu_ticks "$bare"); t1=$(now_ns)
    run_bare=$(core_percent $((b1 - b0)) $((t1 - t0)))
    wait "$bare_wrapper" || true
    for ((i = 0; i < senders; i++)); do stop "${possends[$i]}" "${wrappers[$i]}"; done
    stop "$bridge" "$bridge_wrapper"
    run_cpu=$(core_percent "$w_bridge" "$w_ns")
    run_per_sender=$(calc '%.1f' "$run_cpu / $senders")
    run_broker=$(core_percent "$w_broker" "$w_ns")
    run_datagrams=$(calc '%.0f' "$w_arrived * 1e9 / $w_ns")
    run_messages=$(calc '%.2f' "$w_messages * 1e9 / $w_ns / $senders")
    run_ratio=$(calc '%.2f' "$run_cpu / ($run_bare > 0 ? $run_bare : 0.1)")
    say "    $senders sender(s), run $r: $run_datagrams datagrams/s arriving, posmqtt $run_cpu % ($run_per_sender % a sender)," \
        "$run_messages messages/s a sender at the broker (cap $rate), broker $run_broker %;" \
        "bare receiver $run_bare % (ratio $run_ratio)"
}

say "posmqtt with 1 and 4 senders at full rate (demo card), $runs runs of ${seconds} s each, --rate $rate"
for n in 1 4; do
    declare -a "cpu_$n=()" "per_sender_$n=()" "broker_$n=()" "datagrams_$n=()" "messages_$n=()" "bare_$n=()" "ratio_$n=()"
done
for r in $(seq "$runs"); do
    for n in 1 4; do
        mqtt_run "$n"
        declare -n cpu=cpu_$n per_sender=per_sender_$n broker_cpu=broker_$n datagrams=datagrams_$n messages=messages_$n
        declare -n bare_cpu=bare_$n ratio=ratio_$n
        cpu+=("$run_cpu") per_sender+=("$run_per_sender") broker_cpu+=("$run_broker")
        datagrams+=("$run_datagrams") messages+=("$run_messages") bare_cpu+=("$run_bare") ratio+=("$run_ratio")
        unset -n cpu per_sender broker_cpu datagrams messages bare_cpu ratio
    done
done

cpu_goal="≤ 10 % of a core per sender"
message_goal="the cap, $rate a second (± 5 %)"
m_1=$(median "${cpu_1[@]}") m_4=$(median "${per_sender_4[@]}")
bench_row "11. posmqtt CPU, 1 sender at full rate ($(thousands "$(median "${datagrams_1[@]}")") datagrams/s)" \
    "**$m_1 %** of a core" "$(spread "${cpu_1[@]}") %" "$cpu_goal" "$(holds "$m_1 <= 10")"
bench_row "11. posmqtt CPU, 4 senders at full rate ($(thousands "$(median "${datagrams_4[@]}")") datagrams/s in all)" \
    "$(median "${cpu_4[@]}") % of a core = **$m_4 %** per sender" "$(spread "${per_sender_4[@]}") % per sender" \
    "$cpu_goal" "$(holds "$m_4 <= 10")"
for n in 1 4; do
    declare -n messages=messages_$n
    m_messages=$(median "${messages[@]}")
    bench_row "11. Position messages reaching the broker, $n sender$([ "$n" -gt 1 ] && echo s) (--rate $rate)" \
        "**$m_messages** a second and sender" "$(spread "${messages[@]}")" "$message_goal" \
        "$(holds "$m_messages >= 0.95 * $rate && $m_messages <= 1.05 * $rate")"
    unset -n messages
done
bench_row "11. Broker CPU (mosquitto) beside it, 1 / 4 senders" \
    "$(median "${broker_1[@]}") % / $(median "${broker_4[@]}") % of a core" \
    "$(spread "${broker_1[@]}") / $(spread "${broker_4[@]}") %"
for n in 1 4; do
    declare -n ratio=ratio_$n bare_cpu=bare_$n
    m_ratio=$(median "${ratio[@]}")
    bench_row "11. posmqtt with $n sender(s) against the bare receiver beside it (poll, recvmmsg by 1024 every 16 ms)" \
        "**$m_ratio ×** (bare receiver $(median "${bare_cpu[@]}") % of a core)" "$(spread "${ratio[@]}") ×" \
        "≤ 1.25 ×" "$(holds "$m_ratio <= 1.25")"
    unset -n ratio bare_cpu
done
bench_method "11: the broker (mosquitto, listener on the logging namespace's address, no persistence), posmqtt (\`--broker ${broker_ip} --rate ${rate}\`) and a subscriber (mosquitto_sub on dro/+/position) in the logging namespace; 1 or 4 possend on COUNTER_CARD=demo at full rate in the machine namespace, each from its own address (my_ip). The window of ${seconds} s starts 1.5 s after the senders (the demo encoders stand still for their first second) and 0.5 s after the subscription (its retained messages not counted). CPU is utime + stime from /proc/PID/stat of posmqtt and of the broker; messages are the subscriber's lines over the window, a second and sender; datagrams are those received by the logging namespace's eth0."
