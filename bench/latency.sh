#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 4: the latency from an encoder change to the datagram that shows it
# (bench/latency_probe.cpp), with a spinning and a sleeping receiver, and how
# often one send call itself takes long (bench/reference_sender.cpp). As root.
. "$(dirname "$0")/lib.sh"
bench_prepare possend latency_probe reference_sender
bench_net_up

changes=1000
seconds=3   # one run of timed sends

say "system calls of possend's loop (strace), for its send call"
possend_send_call
like=$send_call

say "latency from an encoder change to the wire, $runs x $changes changes, spinning and sleeping receiver"
start_sender latency /dev/null
wait_for_text "$work/m/latency.screen" "ms/loop"
spin_p50=() spin_p99=() spin_max=() spin_link_p50=() spin_link_p99=() wait_p50=() wait_p99=() wait_max=()
missed=0
# What kept possend from its loop meanwhile: its waits on the run queue, its
# preemptions, and the CPU of the kernel's softirq threads (all of them).
softirq_ticks() {
    local total=0 t p
    for p in $(pgrep -x 'ksoftirqd/[0-9]+' || true); do
        t=$(cpu_ticks "$p" 2>/dev/null || echo 0)
        total=$((total + t))
    done
    echo "$total"
}
run_delay_ns() { awk '{ print $2 }' "/proc/$1/schedstat"; }
preemptions() { awk '/^nonvoluntary_ctxt_switches/ { print $2 }' "/proc/$1/status"; }
q0=$(run_delay_ns "$sender"); n0=$(preemptions "$sender"); k0=$(softirq_ticks); t0=$(now_ns)
for r in $(seq "$runs"); do
    for mode in spin wait; do
        line=$(timeout 120 "$bin/latency_probe" "$logging" eth0 "$encoders" "$changes" "$mode" || true)
        say "    $mode run $r: $line"
        read -r -a f <<<"$line"
        if [ "${f[0]:-}" != changes ] || [ ${#f[@]} -lt 16 ]; then
            say "the latency probe failed"
            exit 1
        fi
        missed=$((missed + f[3]))
        if [ "$mode" = spin ]; then
            spin_p50+=("${f[5]}"); spin_p99+=("${f[9]}"); spin_max+=("${f[11]}")
            spin_link_p50+=("${f[13]}"); spin_link_p99+=("${f[15]}")
        else
            wait_p50+=("${f[5]}"); wait_p99+=("${f[9]}"); wait_max+=("${f[11]}")
        fi
    done
done
q1=$(run_delay_ns "$sender"); n1=$(preemptions "$sender"); k1=$(softirq_ticks); t1=$(now_ns)
stop "$sender" "$sender_wrapper"
took=$(calc '%.3f' "($t1 - $t0) / 1e9")
queue_ms=$(calc '%.1f' "($q1 - $q0) / 1e6 / $took")
preempted=$(calc '%.0f' "($n1 - $n0) / $took")
softirq_cpu=$(calc '%.1f' "100 * ($k1 - $k0) / $ticks_per_second / $took")
say "    possend meanwhile: preempted $preempted times/s, ${queue_ms} ms/s waiting on the run queue; softirq threads ${softirq_cpu} % of a core"

# How often one send call itself takes long: the reference sender, every send timed.
slow_per_second=() slow_share=()
for r in $(seq "$runs"); do
    line=$(timeout 30 ip netns exec "$machine" "$bin/reference_sender" eth0 "$seconds" "$like-timed")
    read -r -a f <<<"$line"
    slow_per_second+=("$(calc '%.0f' "${f[5]} / $seconds")")
    slow_share+=("$(calc '%.1f' "${f[7]} / 10 / $seconds")")
    say "    timed sends, run $r: $line"
done

m_spin_p99=$(median "${spin_p99[@]}")
m_slow_share=$(median "${slow_share[@]}")
bench_row "4. Latency, encoder change to datagram, spinning receiver" \
    "p50 **$(median "${spin_p50[@]}") µs**, p99 **$m_spin_p99 µs**" \
    "p99 $(spread "${spin_p99[@]}") µs; max $(highest "${spin_max[@]}") µs" "p99 < 1000 µs" "$(holds "$m_spin_p99 < 1000")"
bench_row "4. … of it until the datagram entered the link (kernel receive timestamp)" \
    "p50 $(median "${spin_link_p50[@]}") µs, p99 $(median "${spin_link_p99[@]}") µs" "p99 $(spread "${spin_link_p99[@]}") µs"
bench_row "4. Send calls taking over 500 µs (reference sender, $like, every send timed)" \
    "$(median "${slow_per_second[@]}") a second, $m_slow_share % of the time" "$(spread "${slow_per_second[@]}") a second"
bench_row "4. Latency, receiver sleeping in poll()" \
    "p50 $(median "${wait_p50[@]}") µs, p99 $(median "${wait_p99[@]}") µs" \
    "p99 $(spread "${wait_p99[@]}") µs; max $(highest "${wait_max[@]}") µs"

if awk "BEGIN { exit !($m_slow_share > 1) }"; then
    stall="more than the 1 % that a p99 allows, so the p99 lands inside these stalls"
else
    stall="under the 1 % that a p99 allows, so they show in the longest changes only"
fi
bench_note "Latency p99 $m_spin_p99 µs (spinning receiver), of which $(median "${spin_link_p99[@]}") µs pass before the datagram enters the link: the wait is on the sender's side. Send calls over 500 µs (the reference making possend's call, $like) took $m_slow_share % of its time, $stall. During the latency runs possend was preempted $preempted times a second ($queue_ms ms a second on the run queue) and the softirq threads used $softirq_cpu % of a core.$([ "$missed" -gt 0 ] && echo " The probe missed $missed changes (not seen within a second).")"
bench_method "4: bench/latency_probe.cpp enters the logging namespace (setns) for its socket, writes a new X count into the encoder file with pwrite, takes CLOCK_MONOTONIC, and receives until a datagram carries a different X; $changes changes per run, random 100–500 µs apart. \"spinning\" receives without sleeping (the sender's and the link's latency); \"sleeping\" waits in poll() as a logger does (adds the receiver's wake-up). The link part is the datagram's SO_TIMESTAMPNS receive time less the time of the change. The slow sends are counted by the reference sender making possend's call ($like), timing every one of its sends for ${seconds} s, with possend stopped."
