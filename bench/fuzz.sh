#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 7: a run of every libFuzzer target from its seeds (fuzz/run_fuzzers,
# built with clang into build-fuzz/), BENCH_FUZZ_SECONDS (default 60) each.
# Touches no network; as root only when clang has to be installed.
. "$(dirname "$0")/lib.sh"

seconds=${BENCH_FUZZ_SECONDS:-60}
say "fuzzing each target for $seconds s"
status=0
out=$(FUZZ_BUILD_DIR="$top/build-fuzz" "$top/fuzz/run_fuzzers" "$seconds" 2>&1) || status=$?
rows=0
while IFS= read -r line; do
    if [[ $line =~ ^(fuzz_[a-z_]+):\ ([0-9?]+)\ executions(\ in\ ([0-9.]+)\ s)?,\ ([0-9]+)\ findings ]]; then
        target=${BASH_REMATCH[1]} executions=${BASH_REMATCH[2]} took=${BASH_REMATCH[4]:-?}
        found=${BASH_REMATCH[5]}
        [[ $executions =~ ^[0-9]+$ ]] && executions=$(thousands "$executions")
        bench_row "7. Fuzzing $target" "$executions executions in $took s, **$found findings**" \
            "one run from the seeds" "no finding" "$([ "$found" -eq 0 ] && echo yes || echo no)"
        rows=$((rows + 1))
    fi
done <<<"$out"
if [ "$rows" -eq 0 ] || [ "$status" -ne 0 ]; then
    bench_row "7. Fuzzing" "fuzz/run_fuzzers ended with status $status" "—" "no finding" no
    echo "$out" | tail -n 20 >&2
fi
bench_method "7: fuzz/run_fuzzers builds the libFuzzer targets with clang (-fsanitize=fuzzer,address,undefined; the product libraries with fuzzer-no-link, address and undefined) into build-fuzz/ and runs each for ${seconds} s from its seeds in fuzz/corpus/ (grown corpora and any finding under build-fuzz/fuzz-work/)."
