#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 12: posdump on a log of 10 million records (about a minute at full
# rate) with its times file: the time --summary takes, and the time --plot
# takes to draw a PNG with gnuplot; and the peak memory of each, against a log
# with a gap before every record. Files only, no network. As root (for
# bench_prepare).
. "$(dirname "$0")/lib.sh"
bench_prepare posdump log_maker

records=${BENCH_LOG_RECORDS:-10000000}
work=$(mktemp -d /tmp/posbench-dump.XXXXXX)
trap 'rm -rf "$work"' EXIT

say "writing a log of $records records"
"$bin/log_maker" "$work" "$records"

# Seconds one run of posdump with these arguments takes, its output discarded.
seconds_of() {
    local t0 t1
    t0=$(date +%s%N)
    timeout -s KILL "$process_limit" "$bin/posdump" "$@" >/dev/null
    t1=$(date +%s%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }' 
}

# The first read brings the files into the page cache; the runs after it read them from there.
"$bin/posdump" --summary "$work/fout" >"$work/summary.txt"
summary=() plot=()
for r in $(seq "$runs"); do
    summary+=("$(seconds_of --summary "$work/fout")")
    plot+=("$(seconds_of --plot "$work/plot.png" "$work/fout")")
    say "run $r: summary ${summary[-1]} s, plot ${plot[-1]} s"
done
s=$(median "${summary[@]}")
p=$(median "${plot[@]}")
met() { awk -v v="$1" -v goal="$2" 'BEGIN { print (v < goal ? "yes" : "no") }'; }
bench_row "12a. posdump --summary, 10 million records" "$s s" "${summary[*]}" "< 2 s" "$(met "$s" 2)"
bench_row "12b. posdump --plot (PNG), 10 million records" "$p s" "${plot[*]}" "< 10 s" "$(met "$p" 10)"
bench_note "posdump on $records records: $(grep -c '^  ' "$work/summary.txt") gaps shown, picture $(stat -c %s "$work/plot.png") bytes"

# Memory, whatever the log: the same number of records 1 s apart (every
# record after a gap) against the log above, peak resident set of each run.
say "writing a log of $records records 1 s apart"
mkdir -p "$work/gaps"
"$bin/log_maker" "$work/gaps" "$records" 1000000
peak_of() {  # peak KiB of posdump with these arguments
    /usr/bin/time -v -o "$work/time.txt" timeout -s KILL "$process_limit" "$bin/posdump" "$@" >/dev/null
    peak_kib "$work/time.txt"
}
for kind in summary plot; do
    args=(--summary)
    [ "$kind" = plot ] && args=(--plot "$work/plot.png")
    few=$(peak_of "${args[@]}" "$work/fout")
    many=$(peak_of "${args[@]}" "$work/gaps/fout")
    say "$kind: peak $few KiB (few gaps), $many KiB (a gap before every record)"
    bench_row "12$([ "$kind" = summary ] && echo c || echo d). posdump --$kind, peak memory, $records records 1 s apart" \
        "$((many / 1024)) MiB (few gaps: $((few / 1024)) MiB)" "one run" "bounded: < 64 MiB" "$(met "$many" 65536)"
done
bench_method "posdump_large.sh: bench/log_maker writes fout and fout.time (10 million records 6 µs apart, a gap of 0.8 s every 10 s); posdump --summary and --plot FILE.png are timed from start to end, the files in the page cache after a first read; median of BENCH_RUNS runs. 12c and 12d: the peak resident set (/usr/bin/time -v) of one run each on that log and on one of as many records 1 s apart (log_maker's STEP_US 1000000: a gap before every record)."
