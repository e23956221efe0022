#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 10: from an encoder change to the page's text changing, in a real
# browser (Debian's chromium, driven by bench/posweb_latency.js through
# tests/browser's playwright-core), with posweb at --rate 30 and possend flat
# out on a simulated card. As root; POSWEB_LATENCY_SAMPLES (default 300) the
# changes of each run.
. "$(dirname "$0")/lib.sh"
bench_prepare possend posweb
bench_net_up

samples=${POSWEB_LATENCY_SAMPLES:-300}
address=${subnet}2:8080

say "encoder change to page text in chromium, posweb at --rate 30, $runs runs of $samples changes"
p50=() p90=() p99=() longest=()
for r in $(seq "$runs"); do
    bench_encoders_still
    start_sender "latency-$r" /dev/null
    wait_for_text "$work/m/latency-$r.screen" "ms/loop"
    start_in "$logging" "$work/l/web-$r.out" env NETSTACK_CFG="$work/l/netstack.cfg" \
        "$bin/posweb" --listen "$address" --rate 30
    web_wrapper=$started
    web=$(program_under "$web_wrapper" posweb)
    wait_for_text "$work/l/web-$r.out" "listening on"
    # "samples N p50_ms A p90_ms B p99_ms C max_ms D"; the browser keeps its
    # profile in the run's folder.
    line=$(ip netns exec "$logging" timeout -s TERM "$process_limit" env HOME="$work/l" \
        node "$top/bench/posweb_latency.js" "http://$address/" "$encoders" "$samples" </dev/null) || {
        say "the browser's run failed"
        exit 1
    }
    stop "$web" "$web_wrapper"
    stop "$sender" "$sender_wrapper"
    read -r -a f <<<"$line"
    if [ "${f[0]:-}" != samples ] || [ ${#f[@]} -lt 10 ]; then
        say "the browser's run printed: $line"
        exit 1
    fi
    p50+=("${f[3]}") p90+=("${f[5]}") p99+=("${f[7]}") longest+=("${f[9]}")
    say "    run $r: $line"
done

m_p99=$(median "${p99[@]}")
bench_row "10. posweb, encoder change to page text in chromium, --rate 30" \
    "p50 $(median "${p50[@]}") ms, p90 $(median "${p90[@]}") ms, p99 **$m_p99 ms**" \
    "p99 $(spread "${p99[@]}") ms; max $(highest "${longest[@]}") ms" "p99 ≤ 100 ms" "$(holds "$m_p99 <= 100")"
bench_method "10: possend on COUNTER_CARD=sim:FILE at full rate, posweb \`--listen ${address} --rate 30\` and chromium (headless, 1920 x 1080, from bench/posweb_latency.js under node) in the logging namespace. Each of the $samples changes of a run writes a new X count into the encoder file, takes the time, and waits until a MutationObserver in the page has seen the X digits show the new value (both times on this machine's clock); the next change follows 40–120 ms later, at no fixed phase to the pushes. Percentiles are of each run's changes, medians over the runs."
