#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 3: the logger under the sender's full load, against socat, and on a
# terminal (tmux): datagrams lost, CPU, datagrams per receive call. As root.
. "$(dirname "$0")/lib.sh"
bench_prepare possend poslog
bench_net_up

seconds=5
# The paced run: possend held to 20 000 datagrams a second by max_rate.
paced_per_second=20000
sed '/^max_rate/d' "$work/m/netstack.cfg" >"$work/m/netstack-paced.cfg"
printf 'max_rate = %s\n' "$paced_per_second" >>"$work/m/netstack-paced.cfg"

# One run of a receiver (file: poslog with its console to a file; socat; tmux:
# poslog on a terminal) while possend sends at full rate for $seconds s. Sets
# the load_* figures of the run.
logger_run() {
    local kind=$1 d=$work/l/$1-$r receiver wrapper server= s0 s1 e0 e1 d0 d1 t0 t1 p0 p1 v0=0 v1=0 y0 y1 rx0 rx1
    mkdir -p "$d"
    local sender_config=$work/m/netstack.cfg
    case $kind in
    file | paced)
        [ "$kind" = paced ] && sender_config=$work/m/netstack-paced.cfg
        start_logger "$d"
        receiver=$receiver wrapper=$receiver_wrapper
        ;;
    socat)
        (cd "$d" && exec ip netns exec "$logging" timeout -s TERM "$process_limit" socat -u UDP4-RECV:1001,reuseaddr \
            "OPEN:$d/fout,creat,trunc") &
        wrapper=$!
        receiver=$(program_under "$wrapper" socat)
        ;;
    tmux)
        # On the terminal, timeout stays in the terminal's process group.
        tmux -S "$tmux_socket" new-session -d -s "log$r" -x 80 -y 25 \
            "cd '$d' && exec ip netns exec '$logging' timeout --foreground -s TERM $process_limit env NETSTACK_CFG='$work/l/netstack.cfg' '$bin/poslog'"
        receiver=$(program_under "$(tmux -S "$tmux_socket" display-message -p -t "log$r" '#{pane_pid}')" poslog)
        server=$(tmux -S "$tmux_socket" display-message -p '#{pid}')
        wrapper=
        ;;
    esac
    wait_for_port "$logging"
    sleep 0.3   # poslog: the receive area follows the bind at once
    s0=$(tx_total "$machine"); d0=$(tx_dropped "$machine"); e0=$(udp_rcvbuf_errors "$logging")
    start_sender "load-$kind-$r" /dev/null "sim:$encoders" "$sender_config"
    wait_for_text "$work/m/load-$kind-$r.screen" "ms/loop"
    p0=$(cpu_ticks "$receiver"); [ -n "$server" ] && v0=$(cpu_ticks "$server")
    y0=$(write_calls "$receiver")
    rx0=$(tx_total "$machine"); t0=$(now_ns)
    sleep "$seconds"
    p1=$(cpu_ticks "$receiver"); [ -n "$server" ] && v1=$(cpu_ticks "$server")
    y1=$(write_calls "$receiver")
    rx1=$(tx_total "$machine"); t1=$(now_ns)
    stop "$sender" "$sender_wrapper"
    s1=$(tx_total "$machine"); d1=$(tx_dropped "$machine")
    wait_still "$d/fout"
    e1=$(udp_rcvbuf_errors "$logging")
    if [ -n "$wrapper" ]; then
        stop "$receiver" "$wrapper"
    else
        stop "$receiver"
        tmux -S "$tmux_socket" kill-server 2>/dev/null || true
    fi
    local size
    size=$(stat -c %s "$d/fout" 2>/dev/null || echo 0)
    load_sent=$((s1 - s0))
    load_lost=$((load_sent - size / 16))
    load_loss=$(calc '%.3f' "100 * $load_lost / $load_sent")
    load_rate=$(calc '%.0f' "($rx1 - $rx0) * 1e9 / ($t1 - $t0)")
    load_cpu=$(calc '%.1f' "100 * ($p1 - $p0) / $ticks_per_second / (($t1 - $t0) / 1e9)")
    load_server_cpu=$(calc '%.1f' "100 * ($v1 - $v0) / $ticks_per_second / (($t1 - $t0) / 1e9)")
    # poslog writes twice per pass (fout, then its console's thread the lines).
    load_batch=
    [ "$kind" = socat ] || load_batch=$(calc '%.1f' "($rx1 - $rx0) / (($y1 - $y0) / 2 + 0.001)")
    load_link_drops=$((d1 - d0))
    load_buffer_drops=$((e1 - e0))
    say "    $kind run $r: sent $load_sent at $load_rate/s, recorded $((size / 16)), loss $load_loss %," \
        "receiver CPU $load_cpu %${server:+, tmux server CPU $load_server_cpu %}," \
        "dropped by the link $load_link_drops, for a full receive buffer $load_buffer_drops${load_batch:+, $load_batch datagrams per receive call}"
}

say "logger under the sender's full load, $runs runs each of poslog (console to a file), socat, poslog on tmux," \
    "and poslog at $paced_per_second datagrams a second"
for kind in file socat tmux paced; do
    declare -a "${kind}_loss=()" "${kind}_lost=()" "${kind}_sent=()" "${kind}_rate=()" "${kind}_cpu=()" \
        "${kind}_server=()" "${kind}_batch=()" "${kind}_buffer=()" "${kind}_link=()"
done
for r in $(seq "$runs"); do
    for kind in file socat tmux paced; do
        logger_run "$kind"
        declare -n loss=${kind}_loss lost=${kind}_lost sent=${kind}_sent rate=${kind}_rate cpu=${kind}_cpu \
            server=${kind}_server batch=${kind}_batch buffer=${kind}_buffer link=${kind}_link
        loss+=("$load_loss"); lost+=("$load_lost"); sent+=("$load_sent"); rate+=("$load_rate")
        cpu+=("$load_cpu"); server+=("$load_server_cpu"); buffer+=("$load_buffer_drops"); link+=("$load_link_drops")
        [ -n "$load_batch" ] && batch+=("$load_batch")
        unset -n loss lost sent rate cpu server batch buffer link
    done
done

lost_total=0 paced_lost_total=0
for n in "${file_lost[@]}"; do lost_total=$((lost_total + n)); done
for n in "${paced_lost[@]}"; do paced_lost_total=$((paced_lost_total + n)); done
m_paced_cpu=$(median "${paced_cpu[@]}") m_paced_rate=$(median "${paced_rate[@]}")
m_file_loss=$(median "${file_loss[@]}") m_socat_loss=$(median "${socat_loss[@]}") m_tmux_loss=$(median "${tmux_loss[@]}")
m_file_cpu=$(median "${file_cpu[@]}") m_socat_cpu=$(median "${socat_cpu[@]}") m_tmux_cpu=$(median "${tmux_cpu[@]}")
m_file_rate=$(median "${file_rate[@]}") m_tmux_rate=$(median "${tmux_rate[@]}") m_tmux_server=$(median "${tmux_server[@]}")
ok_loss=$([ "$lost_total" -eq 0 ] && echo yes || echo no)

bench_row "3. poslog, console to a file: loss" \
    "**$m_file_loss %** of $(thousands "$(median "${file_sent[@]}")") sent in ${seconds} s ($(thousands "$m_file_rate")/s); poslog CPU $m_file_cpu %" \
    "lost ${file_lost[*]} datagrams" "no loss" "$ok_loss"
bench_row "3. socat, same load: loss" \
    "**$m_socat_loss %** of $(thousands "$(median "${socat_sent[@]}")") sent ($(thousands "$(median "${socat_rate[@]}")")/s); socat CPU $m_socat_cpu %" \
    "loss $(spread "${socat_loss[@]}") %" "poslog ≤ socat" "$(holds "$m_file_loss <= $m_socat_loss")"
bench_row "3. poslog on a terminal (tmux): loss" \
    "**$m_tmux_loss %** of $(thousands "$(median "${tmux_sent[@]}")") sent ($(thousands "$m_tmux_rate")/s); poslog CPU $m_tmux_cpu %, tmux server CPU $m_tmux_server %" \
    "loss $(spread "${tmux_loss[@]}") %" "— (the terminal may limit)"

bench_row "3. poslog at $(thousands "$paced_per_second") datagrams a second, console to a file: CPU" \
    "**$m_paced_cpu %** of a core at $(thousands "$m_paced_rate")/s, $(median "${paced_batch[@]}") datagrams per receive call; lost $paced_lost_total" \
    "CPU $(spread "${paced_cpu[@]}") %, lost ${paced_lost[*]}" "≤ 10 %, no loss" \
    "$(holds "$m_paced_cpu <= 10 && $paced_lost_total == 0")"

if [ "$ok_loss" = no ]; then
    bench_note "poslog (console to a file) lost datagrams (${file_lost[*]} in the runs); per run, dropped by the link (tx_dropped of the sender's eth0): ${file_link[*]}; dropped for a full receive buffer (Udp RcvbufErrors in the logging namespace): ${file_buffer[*]}; poslog's CPU during the load: ${file_cpu[*]} % of a core. Drops for a full receive buffer while poslog is below 100 % of a core mean it waits (in poll or in write) while datagrams pile up; at 100 % it is bound by its own work per datagram."
fi
bench_note "Headroom of the logger: with its console to a file poslog used $m_file_cpu % of a core at $(thousands "$m_file_rate") datagrams a second, taking $(median "${file_batch[@]}") datagrams per receive call on the median; on tmux $m_tmux_cpu % at $(thousands "$m_tmux_rate") a second, $(median "${tmux_batch[@]}") per call. socat used $m_socat_cpu % of a core, one receive and one 16-byte write per datagram, and its receive buffer (the system default, $(ip netns exec "$logging" cat /proc/sys/net/core/rmem_default) bytes) overflowed by $(thousands "$(median "${socat_buffer[@]}")") datagrams a run."
bench_note "On a terminal (tmux) poslog lost $m_tmux_loss %; poslog used $m_tmux_cpu % of a core and the tmux server $m_tmux_server % (runs: poslog ${tmux_cpu[*]} %, tmux ${tmux_server[*]} %), with ${tmux_buffer[*]} datagrams dropped for a full receive buffer."
bench_method "3, paced: as the run with the console to a file, with max_rate = $paced_per_second in possend's netstack.cfg: a busy socket's datagrams gather for a few milliseconds in the receive area and are taken, written and shown in one go. Datagrams per receive call are those over half of poslog's write calls (fout once a pass, the console once a pass)."
bench_method "3: the receiver starts first in the logging namespace; possend runs at full rate for ${seconds} s; all it sent (counter growth from before its start to after its end) is set against the records in fout (size / 16). socat: \`socat -u UDP4-RECV:1001,reuseaddr OPEN:fout,creat,trunc\` (16 bytes per datagram). tmux: a detached 80 x 25 session (its own server socket) running poslog in the logging namespace. CPU is utime + stime from /proc/PID/stat over the ${seconds} s of load; datagrams per receive call are those sent over half of poslog's write calls (it writes the console and fout once per call). After the sender ends, the receiver is given until fout stops growing for 0.5 s, then ended with SIGTERM (poslog writes every record taken)."
