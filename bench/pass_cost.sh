#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 2: one readout pass without the send against one send of the
# datagram (bench/pass_benchmark.cpp, Google Benchmark). As root: the send
# runs in a namespace of this run.
. "$(dirname "$0")/lib.sh"
bench_prepare pass_benchmark
bench_net_up

repetitions=$((runs > 5 ? runs : 5))
say "one pass without the send (Google Benchmark), against one send, $repetitions repetitions"
ip netns exec "$machine" env NETSTACK_CFG="$work/m/netstack.cfg" "$bin/pass_benchmark" \
    --benchmark_repetitions=$repetitions --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.5 --benchmark_report_aggregates_only=true --benchmark_format=csv \
    --benchmark_color=false </dev/null >"$work/gbench.csv" 2>"$work/gbench.err"
gbench() {  # median real time in ns of one benchmark
    awk -F, -v want="\"$1_median\"" '$1 == want {
        t = $3; u = $5
        if (u == "us") t *= 1e3; else if (u == "ms") t *= 1e6; else if (u == "s") t *= 1e9
        printf "%.1f\n", t }' "$work/gbench.csv"
}
rest_ns=$(gbench pass/rest)
moving_ns=$(gbench pass/moving)
compensated_ns=$(gbench pass/moving_compensated)
send_ns=$(gbench send)
whole_ns=$(gbench pass_and_send/moving)
status_ns=$(gbench pass_and_send_with_status/moving)
status_step_ns=$(gbench pass_with_status/moving)
if [ -z "$rest_ns" ] || [ -z "$moving_ns" ] || [ -z "$send_ns" ]; then
    say "the pass benchmark gave no figures:"
    cat "$work/gbench.err" "$work/gbench.csv" >&2
    exit 1
fi
rest_pct=$(calc '%.2f' "100 * $rest_ns / $send_ns")
moving_pct=$(calc '%.2f' "100 * $moving_ns / $send_ns")
compensated_pct=$(calc '%.2f' "100 * $compensated_ns / $send_ns")

bench_row "2. One pass without the send, at rest" "$rest_ns ns = **$rest_pct %** of one send ($send_ns ns)" \
    "$repetitions interleaved repetitions" "< 5 %" "$(holds "$rest_pct < 5")"
bench_row "2. One pass without the send, moving" "$moving_ns ns = **$moving_pct %** of one send" \
    "$repetitions interleaved repetitions" "< 5 %" "$(holds "$moving_pct < 5")"
bench_row "2. One pass without the send, moving, every axis on a 1000-point comp.cfg table" \
    "$compensated_ns ns = **$compensated_pct %** of one send ($(calc '%.1f' "$compensated_ns - $moving_ns") ns for the compensation)" \
    "$repetitions interleaved repetitions" "< 5 %" "$(holds "$compensated_pct < 5")"
bench_row "2. Whole pass with the send, moving" "$whole_ns ns" "$repetitions interleaved repetitions"
status_pct=$(calc '%.2f' "100 * ($status_ns - $whole_ns) / $whole_ns")
step_pct=$(calc '%.2f' "100 * ($status_step_ns - $moving_ns) / $whole_ns")
bench_row "2. Whole pass with the send and the status datagram, moving" \
    "$status_ns ns ($status_pct % against the whole pass without it: the send's own spread)" \
    "$repetitions interleaved repetitions"
bench_row "2. The status datagram's step of the pass (a status a second), moving" \
    "$(calc '%.1f' "$status_step_ns - $moving_ns") ns = **$step_pct %** of the whole pass" \
    "$repetitions interleaved repetitions" "within 1 %" "$(holds "$step_pct < 1")"

bench_note "The send is the pass: without it the pass costs $moving_pct % of it (moving), so possend can reach at most $(calc '%.3f' "$send_ns / ($send_ns + $moving_ns)") × the rate of a sender that does nothing but send."
bench_method "2: bench/pass_benchmark.cpp (Google Benchmark, repetitions interleaved at random): read_axes over a SimCard with ArrayEncoders plus the console's key check; \"moving\" changes all four counts before every pass; \"compensated\" does the same with every axis at -30 ppm and on a table of 1000 unevenly spaced points over more than its travel (the remembered segment's look-up). The send is one udp_write of the 16 bytes through our stack in the machine namespace. The figure is the median real time. (Debian's libbenchmark says it was built as DEBUG; the timing loop, \`for (auto _ : state)\`, is inline in its header, so the code measured is our release build.) On veth a send includes the kernel's delivery of the datagram into the peer namespace, which runs in the sender's system call."
