#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figure 5: the peak resident memory of possend and poslog, idle and under
# the full load. As root.
. "$(dirname "$0")/lib.sh"
bench_prepare possend poslog encoder_mover
bench_net_up

seconds=3   # of load

say "peak memory, $runs runs: possend idle and moving at full rate, poslog idle and under that load"
sender_idle=() sender_loaded=() logger_idle=() logger_loaded=()
for r in $(seq "$runs"); do
    # Idle: possend at its first prompt, poslog with nothing arriving.
    start_logger "$work/l/idle-$r"
    start_sender "idle-$r" "$work/hold"
    wait_for_text "$work/m/idle-$r.screen" "Hit any key"
    wait_for_port "$logging"
    stop "$sender" "$sender_wrapper"
    stop "$receiver" "$receiver_wrapper"
    sender_idle+=("$(peak_kib "$work/m/idle-$r.mem")")
    logger_idle+=("$(peak_kib "$work/l/idle-$r/mem")")

    # Loaded: the encoders moving every microsecond, poslog with its console to a file.
    start_logger "$work/l/load-$r"
    wait_for_port "$logging"
    start_sender "load-$r" /dev/null
    wait_for_text "$work/m/load-$r.screen" "ms/loop"
    (exec ip netns exec "$machine" "$bin/encoder_mover" "$encoders" $((seconds + 5)) 1000 >/dev/null) &
    mover=$!
    sleep "$seconds"
    stop "$sender" "$sender_wrapper"
    stop "$mover"
    wait_still "$work/l/load-$r/fout"
    stop "$receiver" "$receiver_wrapper"
    sender_loaded+=("$(peak_kib "$work/m/load-$r.mem")")
    logger_loaded+=("$(peak_kib "$work/l/load-$r/mem")")
    say "    run $r: possend ${sender_idle[-1]} / ${sender_loaded[-1]} KiB, poslog ${logger_idle[-1]} / ${logger_loaded[-1]} KiB"
done

bench_row "5. Peak RSS possend, idle (at its first prompt) / loaded (full rate, moving)" \
    "$(median "${sender_idle[@]}") KiB / $(median "${sender_loaded[@]}") KiB" \
    "$(spread "${sender_idle[@]}") / $(spread "${sender_loaded[@]}")"
bench_row "5. Peak RSS poslog, idle / loaded (full rate, console to a file)" \
    "$(median "${logger_idle[@]}") KiB / $(median "${logger_loaded[@]}") KiB" \
    "$(spread "${logger_idle[@]}") / $(spread "${logger_loaded[@]}")"
bench_method "5: \"Maximum resident set size\" of /usr/bin/time -v around each program. Idle: possend waiting at its first prompt (stdin a pipe nobody writes to) and poslog with nothing arriving, until both are ready (the report shown, port 1001 taken). Loaded: possend at full rate for ${seconds} s with bench/encoder_mover.cpp rewriting the counts every microsecond, poslog recording all of it with its console to a file."
