#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 3b: a console that is not read (a terminal window that hangs, a
# stalled ssh link). possend's send rate on a terminal read and then not read,
# with max_rate = 1000 and at its full rate, and its screen output while read;
# poslog on such a terminal at 20 000 datagrams a second: what reaches fout.
# As root.
. "$(dirname "$0")/lib.sh"
bench_prepare possend poslog
bench_net_up

unread_seconds=${BENCH_UNREAD_SECONDS:-20}

# A terminal whose reader the bench can stop: script(1) runs the command on a
# pseudo-terminal and copies the screen into the FIFO $d/screen, read by a cat
# into $d/screen.txt. With the cat ended the FIFO (held open here) fills,
# script waits in its write and takes nothing more from the terminal: the
# terminal fills and takes no more either. Keys go in through the FIFO $d/keys,
# held open here: the input never ends. Sets term_wrapper, screen_fd, keys_fd.
on_terminal() {
    local ns=$1 d=$2
    shift 2
    mkdir -p "$d"
    rm -f "$d/keys" "$d/screen"
    mkfifo "$d/keys" "$d/screen"
    exec {keys_fd}<>"$d/keys" {screen_fd}<>"$d/screen"
    : >"$d/screen.txt"
    (cd "$d" && exec ip netns exec "$ns" timeout -s TERM "$process_limit" \
        script -q -f -c "$*" /dev/null <"$d/keys" >"$d/screen" 2>/dev/null) &
    term_wrapper=$!
    read_screen "$d"
}
read_screen() { cat <&"$screen_fd" >>"$1/screen.txt" & screen_reader=$!; }
stop_reading_screen() { kill "$screen_reader" 2>/dev/null; wait "$screen_reader" 2>/dev/null || true; }
close_terminal() { exec {keys_fd}>&- {screen_fd}>&-; }

# possend on a terminal: its rate read for 3 s (and the screen's bytes a
# second meanwhile), then not read for $2 s after a second to fill. Sets
# read_rate, screen_rate, unread_rate.
sender_unread() {
    local name=$1 seconds=$2 config=$3 d=$work/m/$1 b0 b1 t0 t1
    mkdir -p "$d"
    cp "$work/m/kel.cfg" "$d/kel.cfg"
    on_terminal "$machine" "$d" env COUNTER_CARD="sim:$encoders" NETSTACK_CFG="$config" "$bin/possend"
    printf k >&"$keys_fd"
    wait_for_text "$d/screen.txt" "Opening UDP Socket"
    printf k >&"$keys_fd"
    wait_for_text "$d/screen.txt" "ms/loop"
    local sender_pid
    sender_pid=$(program_under "$term_wrapper" possend)
    b0=$(stat -c %s "$d/screen.txt"); t0=$(now_ns)
    read_rate=$(measure_rate 3)
    b1=$(stat -c %s "$d/screen.txt"); t1=$(now_ns)
    screen_rate=$(calc '%.0f' "($b1 - $b0) * 1e9 / ($t1 - $t0)")
    stop_reading_screen
    sleep 1
    unread_rate=$(measure_rate "$seconds")
    read_screen "$d"
    printf q >&"$keys_fd"
    stop "$sender_pid" "$term_wrapper"
    stop_reading_screen
    close_terminal
    say "    $name: $read_rate/s read ($screen_rate screen bytes/s), $unread_rate/s not read for $seconds s"
}

sed '/^max_rate/d' "$work/m/netstack.cfg" >"$work/m/netstack-1000.cfg"
printf 'max_rate = 1000\n' >>"$work/m/netstack-1000.cfg"
sed '/^max_rate/d' "$work/m/netstack.cfg" >"$work/m/netstack-20000.cfg"
printf 'max_rate = 20000\n' >>"$work/m/netstack-20000.cfg"

say "a console that is not read: possend with max_rate = 1000 and at full rate, poslog at 20 000/s; $runs runs"
capped_read=() capped_unread=() capped_screen=() full_read=() full_unread=() full_ratio=()
log_lost=() log_sent=() log_not_shown=()
for r in $(seq "$runs"); do
    sender_unread "capped-$r" 4 "$work/m/netstack-1000.cfg"
    capped_read+=("$read_rate") capped_unread+=("$unread_rate") capped_screen+=("$screen_rate")
    sender_unread "full-$r" "$unread_seconds" "$work/m/netstack.cfg"
    full_read+=("$read_rate") full_unread+=("$unread_rate")
    full_ratio+=("$(calc '%.3f' "$unread_rate / $read_rate")")

    # poslog on a terminal not read while possend sends at 20 000/s for 4 s.
    d=$work/l/unread-$r
    on_terminal "$logging" "$d" env NETSTACK_CFG="$work/l/netstack.cfg" "$bin/poslog"
    wait_for_text "$d/screen.txt" "Opening UDP Socket"
    logger_pid=$(program_under "$term_wrapper" poslog)
    wait_for_port "$logging"
    stop_reading_screen
    s0=$(tx_total "$machine")
    start_sender "unread-$r" /dev/null "sim:$encoders" "$work/m/netstack-20000.cfg"
    wait_for_text "$work/m/unread-$r.screen" "ms/loop"
    sleep 4
    stop "$sender" "$sender_wrapper"
    s1=$(tx_total "$machine")
    wait_still "$d/fout"
    records=$(($(stat -c %s "$d/fout") / 16))
    read_screen "$d"
    wait_for_text "$d/screen.txt" "not shown" || true
    printf q >&"$keys_fd"
    wait "$term_wrapper" 2>/dev/null || true
    stop_reading_screen
    close_terminal
    sent=$((s1 - s0))
    not_shown=$({ grep -ao '[0-9]* lines\? not shown' "$d/screen.txt" || true; } | awk '{ n += $1 } END { print n + 0 }')
    log_sent+=("$sent") log_lost+=("$((sent - records))") log_not_shown+=("$not_shown")
    say "    poslog not read: sent $sent, recorded $records, $not_shown lines not shown"
done

m_capped=$(median "${capped_unread[@]}") m_screen=$(median "${capped_screen[@]}")
m_ratio=$(median "${full_ratio[@]}")
lost_total=0
for n in "${log_lost[@]}"; do lost_total=$((lost_total + n)); done
bench_row "3b. possend, max_rate = 1000, terminal not read for 4 s: send rate" \
    "**$(thousands "$m_capped")/s** (read: $(thousands "$(median "${capped_read[@]}")")/s); screen output while read $(thousands "$m_screen") bytes/s" \
    "$(spread "${capped_unread[@]}")/s; screen $(spread "${capped_screen[@]}") B/s" "1000 ± 5 %, screen < 4 KB/s" \
    "$(holds "$m_capped >= 950 && $m_capped <= 1050 && $m_screen < 4096")"
bench_row "3b. possend at full rate, terminal not read for $unread_seconds s: rate not read / read" \
    "**$m_ratio** ($(thousands "$(median "${full_unread[@]}")")/s against $(thousands "$(median "${full_read[@]}")")/s)" \
    "$(spread "${full_ratio[@]}")" "≥ 0.9" "$(holds "$m_ratio >= 0.9")"
bench_row "3b. poslog on a terminal not read for 4 s at 20 000/s: loss" \
    "**$lost_total** of $(thousands "$(median "${log_sent[@]}")") sent lost; $(thousands "$(median "${log_not_shown[@]}")") lines not shown" \
    "lost ${log_lost[*]}" "no loss" "$(holds "$lost_total == 0")"
bench_method "3b: script(1) runs the program on a pseudo-terminal and copies its screen into a FIFO that a cat reads; ending the cat leaves the FIFO full and script blocked in its write, so the terminal is not read and fills. possend: 3 s read (rate from the machine namespace's tx counter, screen bytes from what the cat got), then the terminal is left unread, 1 s to fill, then the rate over 4 s (max_rate = 1000) or $unread_seconds s (full rate; BENCH_UNREAD_SECONDS). poslog: its terminal unread from before the sender starts; possend at max_rate = 20000 for 4 s; then the terminal is read again, the lines not shown counted, and the sent datagrams set against fout's records."
