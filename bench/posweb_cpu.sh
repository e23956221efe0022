#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 9: posweb's CPU with possend flat out on the demo card (encoders that
# move by themselves) and no browser, then with 50 and 500 WebSocket clients
# at --rate 30 (bench/posweb_clients.js), and its memory per client. As root;
# POSWEB_SECONDS (default 5) the measuring window of each figure.
. "$(dirname "$0")/lib.sh"
bench_prepare possend posweb
bench_net_up

seconds=${POSWEB_SECONDS:-5}
address=${subnet}2:8080

# Sets window_cpu, posweb's CPU over $seconds s in percent of a core, and
# window_rate, the sender's datagrams a second meanwhile.
posweb_window() {
    local p0 p1 s0 s1 t0 t1
    p0=$(cpu_ticks "$web"); s0=$(tx_total "$machine"); t0=$(now_ns)
    sleep "$seconds"
    p1=$(cpu_ticks "$web"); s1=$(tx_total "$machine"); t1=$(now_ns)
    window_cpu=$(core_percent $((p1 - p0)) $((t1 - t0)))
    window_rate=$(calc '%.0f' "($s1 - $s0) * 1e9 / ($t1 - $t0)")
}

# posweb's window with N clients of /ws, which read for longer than the
# window; it starts 1 s after every one has its first view. Sets window_cpu,
# per_client (posweb's RSS growth over $rss0, in KiB a client) and
# clients_out (their summary line).
clients_window() {
    local clients
    clients_out=$work/l/clients-$1-$r.out
    start_in "$logging" "$clients_out" node --experimental-websocket --no-warnings \
        "$top/bench/posweb_clients.js" "ws://$address/ws" "$1" $((seconds + 2))
    clients=$started
    wait_for_text "$clients_out" "ready"
    sleep 1
    posweb_window
    per_client=$((($(rss_kib "$web") - rss0) / $1))
    wait "$clients" || true
}

say "posweb beside possend at full rate (demo card), $runs runs: no browser, 50 and 500 WebSocket clients at --rate 30, ${seconds} s each"
idle_cpu=() idle_rate=() idle_rss=() cpu50=() per_client50=() cpu500=() per_client500=() views50=() fewest50=()
for r in $(seq "$runs"); do
    start_sender "web-$r" /dev/null demo
    wait_for_text "$work/m/web-$r.screen" "ms/loop"
    start_in "$logging" "$work/l/web-$r.out" env NETSTACK_CFG="$work/l/netstack.cfg" \
        "$bin/posweb" --listen "$address" --rate 30 --max-clients 1000 --max-per-client 1000
    web_wrapper=$started
    web=$(program_under "$web_wrapper" posweb)
    wait_for_text "$work/l/web-$r.out" "listening on"
    sleep 1   # the demo encoders stand still for their first second

    posweb_window
    idle_cpu+=("$window_cpu") idle_rate+=("$window_rate")
    rss0=$(rss_kib "$web")
    idle_rss+=("$rss0")

    clients_window 50
    cpu50+=("$window_cpu") per_client50+=("$per_client")
    # "clients N open N messages_per_client_per_s MIN AVG MAX bytes_per_s B"
    views50+=("$(awk '/^clients/ { print $7 }' "$clients_out")")
    fewest50+=("$(awk '/^clients/ { print $6 }' "$clients_out")")

    clients_window 500
    cpu500+=("$window_cpu") per_client500+=("$per_client")

    stop "$web" "$web_wrapper"
    stop "$sender" "$sender_wrapper"
    say "    run $r: sender ${idle_rate[-1]} datagrams/s; posweb ${idle_cpu[-1]} % without clients (RSS $rss0 KiB)," \
        "${cpu50[-1]} % with 50 (${per_client50[-1]} KiB a client, ${views50[-1]} views a second each), ${cpu500[-1]} % with 500 (${per_client500[-1]} KiB a client)"
done

m_idle=$(median "${idle_cpu[@]}") m_50=$(median "${cpu50[@]}")
bench_row "9. posweb CPU, sender at full rate ($(thousands "$(median "${idle_rate[@]}")") datagrams/s), no browser" \
    "**$m_idle %** of a core" "$(spread "${idle_cpu[@]}") %" "≤ 10 % of a core" "$(holds "$m_idle <= 10")"
bench_row "9. posweb CPU, the same with 50 WebSocket clients at --rate 30" \
    "**$m_50 %** of a core; $(median "${views50[@]}") views a second to a client on average (the fewest $(lowest "${fewest50[@]}"))" \
    "$(spread "${cpu50[@]}") %" "≤ 20 % of a core" "$(holds "$m_50 <= 20")"
bench_row "9. posweb CPU, 500 WebSocket clients at --rate 30" "$(median "${cpu500[@]}") % of a core" \
    "$(spread "${cpu500[@]}") %"
bench_row "9. posweb memory per WebSocket client (RSS growth)" \
    "$(median "${per_client50[@]}") KiB (50 clients), $(median "${per_client500[@]}") KiB (500 clients); RSS $(median "${idle_rss[@]}") KiB without clients" \
    "$(spread "${per_client50[@]}") / $(spread "${per_client500[@]}") KiB"
if [ "$(holds "$m_idle <= 10")" = no ]; then
    bench_note "posweb without a browser took $m_idle % of a core at $(thousands "$(median "${idle_rate[@]}")") datagrams a second, above the goal of 10 %; bench/NOTES.md tells where that time goes (the kernel's receive of every datagram)."
fi
bench_method "9: possend on COUNTER_CARD=demo (every axis moving after its first second) at full rate; posweb in the logging namespace, \`--listen ${address} --rate 30 --max-clients 1000 --max-per-client 1000\` (every client comes from one address). CPU is posweb's utime + stime from /proc/PID/stat over ${seconds} s: first with no client, then with 50 and with 500 WebSocket clients of /ws (bench/posweb_clients.js under node, in the logging namespace; the window starts 1 s after every client has its first view). Memory per client is the growth of posweb's VmRSS with the clients connected over its VmRSS without, divided by their number. The views a second are the messages the 50 clients received over their reading time, a second and client on average, and those of the client that got the fewest."
