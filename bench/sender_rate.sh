#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 1: possend's datagram rate against a bare sender making the same call
# (bench/reference_sender.cpp), with the axes at rest, moving, and rewritten
# flat out by another core. As root; BENCH_ROUNDS (default 5) rounds of 3 s runs.
. "$(dirname "$0")/lib.sh"
bench_prepare possend reference_sender encoder_mover
bench_net_up

rounds=${BENCH_ROUNDS:-5}
seconds=3

say "system calls of possend's loop (strace)"
possend_send_call
like=$send_call other=$other_call

# plain, connected: the reference sender, sending as udp_write does with
# sendmsg and IP_PKTINFO, or with send() on a connected socket. rest: possend,
# encoders standing. moving: the mover rewrites the counts every microsecond
# (several times per pass). hammer: the mover rewrites them as fast as it can,
# so that possend's every read of the encoder file waits for the line from the
# mover's core.
rate_run() {
    case $1 in
    plain | connected)
        (exec ip netns exec "$machine" "$bin/reference_sender" eth0 $((seconds + 5)) "$1" \
            >"$work/m/reference.txt" 2>&1) &
        local ref=$!
        sleep 0.3
        rate=$(measure_rate "$seconds")
        stop "$ref"
        ;;
    rest | moving | hammer)
        start_sender "rate-$1-$r" /dev/null
        wait_for_text "$work/m/rate-$1-$r.screen" "ms/loop"
        local mover=
        if [ "$1" != rest ]; then
            (exec ip netns exec "$machine" "$bin/encoder_mover" "$encoders" $((seconds + 5)) \
                "$([ "$1" = moving ] && echo 1000 || echo 0)" >/dev/null) &
            mover=$!
        fi
        sleep 0.3
        rate=$(measure_rate "$seconds")
        stop "$sender" "$sender_wrapper"
        if [ -n "$mover" ]; then stop "$mover"; fi
        ;;
    esac
}

say "sender rate, $rounds rounds of reference ($like) / possend at rest, moving, mover unpaced / reference ($like) / reference ($other), ${seconds} s each"
plain_rates=() connected_rates=() rest_rates=() moving_rates=() hammer_rates=() connected_ratios=()
rest_ratios=() moving_ratios=() hammer_ratios=() rest_other=() moving_other=() hammer_other=()
for r in $(seq "$rounds"); do
    # The reference of possend's own call runs before and after possend's
    # runs, so that a change of the machine's load within the round falls on
    # both sides; the order of possend's runs turns from round to round.
    rate_run "$like"; like_before=$rate
    kinds=(rest moving hammer)
    for i in 0 1 2; do
        kind=${kinds[$(((i + r) % 3))]}
        rate_run "$kind"
        case $kind in
        rest) rest=$rate ;;
        moving) moving=$rate ;;
        hammer) hammer=$rate ;;
        esac
    done
    rate_run "$like"; like_after=$rate
    rate_run "$other"; other_rate=$rate
    like_rate=$(calc '%.0f' "($like_before + $like_after) / 2")
    if [ "$like" = connected ]; then connected=$like_rate plain=$other_rate; else plain=$like_rate connected=$other_rate; fi
    plain_rates+=("$plain"); connected_rates+=("$connected")
    rest_rates+=("$rest"); moving_rates+=("$moving"); hammer_rates+=("$hammer")
    connected_ratios+=("$(calc '%.3f' "$connected / $plain")")
    rest_ratios+=("$(calc '%.3f' "$rest / $like_rate")"); rest_other+=("$(calc '%.3f' "$rest / $other_rate")")
    moving_ratios+=("$(calc '%.3f' "$moving / $like_rate")"); moving_other+=("$(calc '%.3f' "$moving / $other_rate")")
    hammer_ratios+=("$(calc '%.3f' "$hammer / $like_rate")"); hammer_other+=("$(calc '%.3f' "$hammer / $other_rate")")
    say "    round $r: reference ($like) $like_before/s and $like_after/s, at rest $rest/s, moving $moving/s, mover unpaced $hammer/s, reference ($other) $other_rate/s"
done

goal="≥ 0.9 × the reference making possend's call"
m_connected_ratio=$(median "${connected_ratios[@]}")
bench_row "1. Reference sender, sendmsg with IP_PKTINFO" "$(thousands "$(median "${plain_rates[@]}")") datagrams/s" \
    "$(spread "${plain_rates[@]}")"
bench_row "1. Reference sender, connected socket, send()" \
    "$(thousands "$(median "${connected_rates[@]}")") datagrams/s = $m_connected_ratio × sendmsg" \
    "ratio $(spread "${connected_ratios[@]}")"
possend_row() {  # KIND MEASURE GOAL
    local -n rates=$1_rates ratios=$1_ratios others=$1_other
    local ratio met=—
    ratio=$(median "${ratios[@]}")
    [ -n "$3" ] && met=$(holds "$ratio >= 0.9")
    [ -n "$3" ] && ratio="**$ratio**"
    bench_row "$2" "$(thousands "$(median "${rates[@]}")") datagrams/s = $ratio × reference ($like); $(median "${others[@]}") × $other" \
        "ratio $(spread "${ratios[@]}")" "${3:-—}" "$met"
    [ "$met" = no ] && bench_note "$2: $(median "${ratios[@]}") × the reference, below the goal of 0.9; the pass without the send (figure 2) tells what the loop costs beside the send, and strace of the loop counted $syscall_summary."
    return 0
}
possend_row rest "1. possend, axes at rest" "$goal"
possend_row moving "1. possend, axes moving (counts rewritten every µs)" "$goal"
possend_row hammer "1. possend, counts rewritten flat out by another core" ""

bench_note "possend's loop made $syscall_summary under strace (about a second at full rate), so its own call is the $like one: the goal is set against that reference, and its ratio to the other ($other) is shown beside it. The reference on a connected socket sent $m_connected_ratio × as many datagrams as with sendmsg and IP_PKTINFO."
bench_method "1: $rounds rounds of ${seconds} s runs, counted by the kernel (transmitted plus dropped packets of the sender's eth0, /proc/net/dev in the namespace, after 0.3 s of warm-up). Each round runs the reference sender (bench/reference_sender.cpp: a socket set up as udp_open sets it up, and the send call possend makes, in a tight loop), then possend with the encoders at rest, possend with bench/encoder_mover.cpp rewriting all four counts of the encoder file every microsecond (several times per pass, so that every pass recomputes every position), possend with the mover rewriting them flat out from another core (every sample of the mapped file then waits for the cache line), in an order that turns from round to round; then the same reference again, and last the reference making the other call (sendmsg with IP_PKTINFO and MSG_DONTWAIT, or send() on a connected socket; which one possend makes is read from strace). Each of possend's runs is set against the mean of the two reference runs around it; the table shows the median of the rounds' ratios. possend runs on COUNTER_CARD=sim:FILE with kel.cfg of 1000 counts per inch and dead band 0 on every axis, stdin from /dev/null (both prompts pass at once), its screen to a file."
