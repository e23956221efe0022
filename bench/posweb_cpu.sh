#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 9: posweb's CPU with possend flat out on the demo card (encoders that
# move by themselves) and no browser, then with 50 and 500 WebSocket clients
# at --rate 30 (bench/posweb_clients.js), and its memory per client. As root;
# POSWEB_SECONDS (default 5) the measuring window of each figure.
. "$(dirname "$0")/lib.sh"
bench_prepare possend posweb bare_receiver bare_writer
bench_net_up

seconds=${POSWEB_SECONDS:-5}
address=${subnet}2:8080

# Sets window_cpu, the CPU of process $1 (default posweb) over $seconds s in
# percent of a core, window_rate, the sender's datagrams a second meanwhile,
# and, with a second process $2, its CPU over the same window in bare_cpu.
posweb_window() {
    local who=${1:-$web} beside=${2:-} p0 p1 b0=0 b1=0 s0 s1 t0 t1
    p0=$(cpu_ticks "$who"); s0=$(tx_total "$machine"); t0=$(now_ns)
    [ -n "$beside" ] && b0=$(cpu_ticks "$beside")
    sleep "$seconds"
    p1=$(cpu_ticks "$who"); s1=$(tx_total "$machine"); t1=$(now_ns)
    [ -n "$beside" ] && b1=$(cpu_ticks "$beside")
    window_cpu=$(core_percent $((p1 - p0)) $((t1 - t0)))
    bare_cpu=$(core_percent $((b1 - b0)) $((t1 - t0)))
    window_rate=$(calc '%.0f' "($s1 - $s0) * 1e9 / ($t1 - $t0)")
}

# The bare receiver beside posweb on the same port, over the same window:
# sets window_cpu (posweb's) and bare_cpu.
receiver_window() {
    local bare_wrapper bare
    start_in "$logging" "$work/l/bare-$r.out" "$bin/bare_receiver" eth0 $((seconds + 3))
    bare_wrapper=$started
    wait_for_text "$work/l/bare-$r.out" "ready"
    bare=$(program_under "$bare_wrapper" bare_receiver)
    sleep 0.5
    posweb_window "$web" "$bare"
    wait "$bare_wrapper" || true
}

# The bare writer with $1 clients of its own (the same node clients), on
# port 8081: sets writer_cpu.
writer_window() {
    local wrapper writer clients out=$work/l/writer-$1-$r.out
    start_in "$logging" "$work/l/bare-writer-$r.out" "$bin/bare_writer" "${subnet}2" 8081 "$1" $((seconds + 6))
    wrapper=$started
    wait_for_text "$work/l/bare-writer-$r.out" "listening"
    writer=$(program_under "$wrapper" bare_writer)
    start_in "$logging" "$out" node --experimental-websocket --no-warnings \
        "$top/bench/posweb_clients.js" "ws://${subnet}2:8081/ws" "$1" $((seconds + 2))
    clients=$started
    wait_for_text "$out" "ready"
    sleep 1
    posweb_window "$writer"
    writer_cpu=$window_cpu
    wait "$clients" || true
    wait "$wrapper" || true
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
bare=() writer=() receiver_ratio=() writer_ratio=() both_ratio=()
for r in $(seq "$runs"); do
    start_sender "web-$r" /dev/null demo
    wait_for_text "$work/m/web-$r.screen" "ms/loop"
    start_in "$logging" "$work/l/web-$r.out" env NETSTACK_CFG="$work/l/netstack.cfg" \
        "$bin/posweb" --listen "$address" --rate 30 --max-clients 1000 --max-per-client 1000
    web_wrapper=$started
    web=$(program_under "$web_wrapper" posweb)
    wait_for_text "$work/l/web-$r.out" "listening on"
    sleep 1   # the demo encoders stand still for their first second

    receiver_window
    idle_cpu+=("$window_cpu") idle_rate+=("$window_rate") bare+=("$bare_cpu")
    receiver_ratio+=("$(calc '%.2f' "$window_cpu / ($bare_cpu > 0 ? $bare_cpu : 0.1)")")
    rss0=$(rss_kib "$web")
    idle_rss+=("$rss0")

    clients_window 50
    cpu50+=("$window_cpu") per_client50+=("$per_client")
    # "clients N open N messages_per_client_per_s MIN AVG MAX bytes_per_s B"
    views50+=("$(awk '/^clients/ { print $7 }' "$clients_out")")
    fewest50+=("$(awk '/^clients/ { print $6 }' "$clients_out")")

    clients_window 500
    cpu500+=("$window_cpu") per_client500+=("$per_client")
    writer_window 500
    writer+=("$writer_cpu")
    writer_ratio+=("$(calc '%.2f' "${cpu500[-1]} / ($writer_cpu > 0 ? $writer_cpu : 0.1)")")
    both_ratio+=("$(calc '%.2f' "${cpu500[-1]} / ($writer_cpu + ${bare[-1]})")")

    stop "$web" "$web_wrapper"
    stop "$sender" "$sender_wrapper"
    say "    run $r: sender ${idle_rate[-1]} datagrams/s; posweb ${idle_cpu[-1]} % without clients (RSS $rss0 KiB)," \
        "${cpu50[-1]} % with 50 (${per_client50[-1]} KiB a client, ${views50[-1]} views a second each), ${cpu500[-1]} % with 500 (${per_client500[-1]} KiB a client);" \
        "bare receiver ${bare[-1]} % (ratio ${receiver_ratio[-1]}), bare writer with 500 ${writer[-1]} % (ratio ${writer_ratio[-1]})"
done

m_idle=$(median "${idle_cpu[@]}") m_50=$(median "${cpu50[@]}")
bench_row "9. posweb CPU, sender at full rate ($(thousands "$(median "${idle_rate[@]}")") datagrams/s), no browser" \
    "**$m_idle %** of a core" "$(spread "${idle_cpu[@]}") %" "≤ 10 % of a core" "$(holds "$m_idle <= 10")"
bench_row "9. posweb CPU, the same with 50 WebSocket clients at --rate 30" \
    "**$m_50 %** of a core; $(median "${views50[@]}") views a second to a client on average (the fewest $(lowest "${fewest50[@]}"))" \
    "$(spread "${cpu50[@]}") %" "≤ 20 % of a core" "$(holds "$m_50 <= 20")"
bench_row "9. posweb CPU, 500 WebSocket clients at --rate 30" "$(median "${cpu500[@]}") % of a core" \
    "$(spread "${cpu500[@]}") %"
m_ratio=$(median "${receiver_ratio[@]}") m_wratio=$(median "${writer_ratio[@]}")
bench_row "9. posweb without a browser against the bare receiver beside it (poll, recvmmsg by 1024 every 16 ms)" \
    "**$m_ratio ×** (bare receiver $(median "${bare[@]}") % of a core)" "$(spread "${receiver_ratio[@]}") ×" \
    "≤ 1.25 ×" "$(holds "$m_ratio <= 1.25")"
bench_row "9. posweb with 500 WebSocket clients against the bare writer (the same frames to 500 clients, epoll)" \
    "**$m_wratio ×** (bare writer $(median "${writer[@]}") % of a core)" "$(spread "${writer_ratio[@]}") ×" \
    "≤ 1.5 ×" "$(holds "$m_wratio <= 1.5")"
m_both=$(median "${both_ratio[@]}")
bench_row "9. posweb with 500 WebSocket clients against the bare receiver and the bare writer together (what it does: both)" \
    "**$m_both ×**" "$(spread "${both_ratio[@]}") ×" "≤ 1.5 ×" "$(holds "$m_both <= 1.5")"
bench_row "9. posweb memory per WebSocket client (RSS growth)" \
    "$(median "${per_client50[@]}") KiB (50 clients), $(median "${per_client500[@]}") KiB (500 clients); RSS $(median "${idle_rss[@]}") KiB without clients" \
    "$(spread "${per_client50[@]}") / $(spread "${per_client500[@]}") KiB"
if [ "$(holds "$m_idle <= 10")" = no ]; then
    bench_note "posweb without a browser took $m_idle % of a core at $(thousands "$(median "${idle_rate[@]}")") datagrams a second, above the goal of 10 %; bench/NOTES.md tells where that time goes (the kernel's receive of every datagram)."
fi
bench_method "9: possend on COUNTER_CARD=demo (every axis moving after its first second) at full rate; posweb in the logging namespace, \`--listen ${address} --rate 30 --max-clients 1000 --max-per-client 1000\` (every client comes from one address). CPU is posweb's utime + stime from /proc/PID/stat over ${seconds} s: first with no client, then with 50 and with 500 WebSocket clients of /ws (bench/posweb_clients.js under node, in the logging namespace; the window starts 1 s after every client has its first view). Memory per client is the growth of posweb's VmRSS with the clients connected over its VmRSS without, divided by their number. The views a second are the messages the 50 clients received over their reading time, a second and client on average, and those of the client that got the fewest."
