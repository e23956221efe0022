#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 6: the idle logger's CPU and wake-ups, nothing arriving (a sender
# waits at its first prompt beside it). As root.
. "$(dirname "$0")/lib.sh"
bench_prepare possend poslog
bench_net_up

seconds=5

say "idle poslog (nothing arriving), $runs runs of ${seconds} s"
idle_cpu=() idle_exact=() idle_wakeups=()
for r in $(seq "$runs"); do
    start_logger "$work/l/idle-$r"
    start_sender "idle-$r" "$work/hold"
    wait_for_text "$work/m/idle-$r.screen" "Hit any key"
    wait_for_port "$logging"
    sleep 0.5
    p0=$(cpu_ticks "$receiver"); w0=$(wakeups "$receiver"); x0=$(awk '{ print $1 }' "/proc/$receiver/schedstat"); t0=$(now_ns)
    sleep "$seconds"
    p1=$(cpu_ticks "$receiver"); w1=$(wakeups "$receiver"); x1=$(awk '{ print $1 }' "/proc/$receiver/schedstat"); t1=$(now_ns)
    idle_cpu+=("$(calc '%.2f' "100 * ($p1 - $p0) / $ticks_per_second / (($t1 - $t0) / 1e9)")")
    idle_exact+=("$(calc '%.3f' "100 * ($x1 - $x0) / ($t1 - $t0)")")
    idle_wakeups+=("$(calc '%.0f' "($w1 - $w0) / (($t1 - $t0) / 1e9)")")
    stop "$sender" "$sender_wrapper"
    stop "$receiver" "$receiver_wrapper"
    say "    run $r: poslog CPU ${idle_cpu[-1]} % (utime+stime), ${idle_exact[-1]} % (schedstat), ${idle_wakeups[-1]} wake-ups/s"
done

m_cpu=$(median "${idle_cpu[@]}") m_exact=$(median "${idle_exact[@]}") m_wakeups=$(median "${idle_wakeups[@]}")
bench_row "6. Idle poslog CPU (nothing arriving, ${seconds} s)" \
    "**$m_cpu %** of a core (utime+stime; $m_exact % by the scheduler's nanosecond count); $m_wakeups wake-ups/s" \
    "$(spread "${idle_cpu[@]}") %" "< 1 %" "$(holds "$m_cpu < 1")"
if awk "BEGIN { exit !($m_wakeups >= 1) }"; then
    bench_note "The idle logger woke $m_wakeups times a second, at about $(calc '%.0f' "$m_exact * 1e4 / $m_wakeups") µs of CPU each."
fi
bench_method "6: poslog with nothing arriving, ${seconds} s after 0.5 s of settling. utime + stime from /proc/PID/stat count in clock ticks ($ticks_per_second a second, so one tick in ${seconds} s is $(calc '%.1f' "100 / $ticks_per_second / $seconds") %); the first field of /proc/PID/schedstat is the CPU time in nanoseconds. Wake-ups are voluntary context switches from /proc/PID/status."
