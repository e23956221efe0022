# What the measuring parts of bench/ share; sourced, never run. A part is run
# as root, by bench/report or on its own:
#
#   . "$(dirname "$0")/lib.sh"
#   bench_prepare possend poslog      # root, packages, the release build of these targets
#   bench_net_up                      # two namespaces of this run, removed at its end
#   ... measure ...
#   bench_row "1. possend, axes at rest" "190 234 datagrams/s" "ratio 0.87–1.07" "≥ 0.9 × ..." yes
#
# Everything that sends or receives runs inside the two network namespaces
# made here (joined by a veth pair born inside them, addresses from
# 198.18.0.0/15, IPv6 off) and removed when the part ends, pass or fail;
# nothing touches the host's interfaces, and the counter card is always a
# simulated one (sim: on a file, or demo). Every program of a part runs under
# timeout (process_limit) as well as being ended by the part, so every load
# stops by itself.
#
# A part prints its figures on standard output as tab-separated lines, which
# bench/report turns into bench/RESULTS.md:
#   row     MEASURE  RESULT  RUNS  GOAL  MET     one row of the table (MET: yes, no or —)
#   note    TEXT                                 a finding of this run, from its own figures
#   method  TEXT                                 how the figure is measured
# Everything else (progress, the runs one by one) goes to standard error.
#
# The machine may be shared and busy: every figure is the median of several
# runs (BENCH_RUNS, default 3), and every comparison a ratio of runs made side
# by side.

set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${BENCH_BUILD_DIR:-$top/build-bench}
runs=${BENCH_RUNS:-3}
# No program of a part outlives this many seconds, whatever happens to the part.
process_limit=600
ticks_per_second=$(getconf CLK_TCK)

# ---- output --------------------------------------------------------------------

bench_row() { printf 'row\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "${4:-—}" "${5:-—}"; }
bench_note() { printf 'note\t%s\n' "$1"; }
bench_method() { printf 'method\t%s\n' "$1"; }
say() { echo "bench: $*" >&2; }

# ---- preparing -------------------------------------------------------------------

# Needs root; installs what is missing and builds the targets named (release,
# into build-bench/). scripts/bench does this once for all parts and sets
# BENCH_PREPARED.
bench_prepare() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "bench: needs root, for the network namespaces and port 1001 (try: sudo $0)" >&2
        exit 1
    fi
    [ -n "${BENCH_PREPARED:-}" ] && return 0
    # What building and the tests need (the broker, chromium and its driver
    # among them), and what only the bench uses.
    "$top/scripts/setup-machine" time libbenchmark-dev strace >&2
    "$top/scripts/setup-browser-tests" >&2
    [ $# -eq 0 ] && return 0
    say "building (release) $* in ${bin#"$top"/}/"
    local log
    log=$(mktemp /tmp/posbench-build.XXXXXX)
    if ! { cmake -S "$top" -B "$bin" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF &&
           cmake --build "$bin" -j"$(nproc)" --target "$@"; } >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        exit 1
    fi
    rm -f "$log"
}

# ---- the network: two namespaces of this run ---------------------------------

# Sets machine (the PC at the machine tool: possend, the reference sender),
# logging (the logging PC: poslog, socat, the probes), subnet, work (a folder
# of this run: work/m and work/l are the programs' folders, with their
# netstack.cfg; work/m/kel.cfg; the encoder file $encoders) and fd 7, a
# keyboard that never types.
bench_net_up() {
    local run=pb$$
    machine=$run-m
    logging=$run-l
    subnet=198.19.$(($$ % 250)).
    work=$(mktemp -d /tmp/posbench.XXXXXX)
    tmux_socket=$work/tmux.sock   # goes with the work folder at the end
    trap bench_net_down EXIT
    trap 'exit 130' INT TERM HUP

    # IPv6 is off on eth0: the link then carries nothing but what the bench
    # sends (no router solicitations or listener reports in its counters).
    "$top/scripts/netns-pair" up "$machine" "$logging" "$subnet"
    for _ in $(seq 100); do
        ip -n "$machine" link show eth0 | grep -q LOWER_UP && ip -n "$logging" link show eth0 | grep -q LOWER_UP && break
        sleep 0.05
    done

    mkdir -p "$work/m" "$work/l"
    # The sender's positions only: the figures count the datagrams on the link
    # (its tx counter) against what the receivers took, and a status a second
    # would count as one lost. The status's own cost is the pass-cost figure's.
    printf 'interface = eth0\nstatus_port = 0\n' >"$work/m/netstack.cfg"
    printf 'interface = eth0\n' >"$work/l/netstack.cfg"
    # Four axes, 1000 counts per inch, dead band 0: every count change shows, and
    # a moving axis is recomputed in every pass (the dearest pass there is).
    printf 'BENCH\n1000\n1000\n1000\n20.5254\n0\n0\n0\n0\n' >"$work/m/kel.cfg"
    encoders=$work/m/encoders
    bench_encoders_still
    mkfifo "$work/hold"
    exec 7<>"$work/hold"   # a keyboard that never types: possend waits at its first prompt
}

# Every process of this run lives in one of its namespaces (or is the tmux
# server of its own socket), so that the clean-up can end exactly those.
bench_net_down() {
    set +e
    exec 7>&-
    [ -n "${tmux_socket:-}" ] && tmux -S "$tmux_socket" kill-server 2>/dev/null
    local ns p
    for ns in "$machine" "$logging"; do
        for p in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$p" 2>/dev/null; done
    done
    sleep 0.3
    for ns in "$machine" "$logging"; do
        for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    done
    wait 2>/dev/null
    "$top/scripts/netns-pair" down "$machine" "$logging"
    rm -rf "$work"
}

bench_encoders_still() {
    printf '\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000' >"$encoders"
}

# ---- looking at processes and the kernel ------------------------------------------

now_ns() { date +%s%N; }

# Datagrams that left the namespace's eth0: sent plus dropped by the link.
tx_total() {
    ip netns exec "$1" cat /proc/net/dev | sed 's/:/ /' | awk '$1 == "eth0" { printf "%.0f\n", $11 + $13 }'
}
tx_dropped() {
    ip netns exec "$1" cat /proc/net/dev | sed 's/:/ /' | awk '$1 == "eth0" { printf "%.0f\n", $13 }'
}
# Datagrams that arrived at the namespace's eth0.
rx_total() {
    ip netns exec "$1" cat /proc/net/dev | sed 's/:/ /' | awk '$1 == "eth0" { printf "%.0f\n", $3 }'
}
# UDP datagrams dropped for a full receive buffer, in the namespace.
udp_rcvbuf_errors() {
    ip netns exec "$1" cat /proc/net/snmp | awk '
        $1 == "Udp:" && !have { for (i = 2; i <= NF; i++) col[$i] = i; have = 1; next }
        $1 == "Udp:" { printf "%.0f\n", $(col["RcvbufErrors"]) }'
}
# user + system CPU ticks of a process.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# Percent of one core: CPU ticks over nanoseconds of wall time.
core_percent() { calc '%.1f' "100 * $1 / $ticks_per_second / ($2 / 1e9)"; }
# Resident size of a process now, in KiB.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# Write system calls of a process so far.
write_calls() { awk '/^syscw/ { print $2 }' "/proc/$1/io"; }
# Voluntary context switches (each wake-up from a sleep is one).
wakeups() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$1/status"; }
# Peak resident size in KiB from a /usr/bin/time -v report.
peak_kib() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }

# The process that runs the program named $2 under process $1, at any depth
# (beneath the timeout and /usr/bin/time that a program runs under).
program_under() {
    local level p
    for _ in $(seq 250); do
        level=$1
        while [ -n "$level" ]; do
            for p in $level; do
                [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$2" ] && { echo "$p"; return 0; }
            done
            level=$(for p in $level; do pgrep -P "$p" || true; done)
        done
        sleep 0.02
    done
    say "process $1 started no $2"
    return 1
}

# Waits (at most 10 s) until the file holds the text.
wait_for_text() {
    for _ in $(seq 500); do
        grep -aq -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.02
    done
    say "'$2' did not appear in $1:"
    head -c 2000 "$1" >&2 || true
    return 1
}

# Waits (at most 10 s) until a socket in the namespace holds UDP port 1001.
wait_for_port() {
    for _ in $(seq 500); do
        ip netns exec "$1" cat /proc/net/udp | awk '$2 ~ /:03E9$/ { found = 1 } END { exit !found }' && return 0
        sleep 0.02
    done
    say "nothing took port 1001 in $1"
    return 1
}

# Waits until the file has stopped growing for half a second (at most 20 s).
wait_still() {
    local last=-1 size same=0
    for _ in $(seq 400); do
        size=$(stat -c %s "$1" 2>/dev/null || echo 0)
        if [ "$size" = "$last" ]; then
            same=$((same + 1))
            [ "$same" -ge 10 ] && return 0
        else
            same=0
        fi
        last=$size
        sleep 0.05
    done
}

# Ends a process with SIGTERM (SIGKILL after 5 s) and, when it is a child of
# this shell, reaps it (or the wrapper given as the second argument).
stop() {
    kill -TERM "$1" 2>/dev/null || true
    for _ in $(seq 250); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.02
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "${2:-$1}" 2>/dev/null || true
}

# ---- the programs ------------------------------------------------------------------

# Starts possend in the machine namespace under /usr/bin/time -v, stdin from
# $2 (/dev/null: both prompts pass at once; $work/hold: it waits at its first
# prompt), the counter card $3 (default: the encoders from the file) and the
# network stack's file $4 (default: work/m/netstack.cfg). Sets sender_wrapper
# (the process to wait for) and sender (possend); its screen goes to
# $work/m/NAME.screen, its peak memory to $work/m/NAME.mem.
start_sender() {
    local name=$1 input=$2 card=${3:-sim:$encoders} config=${4:-$work/m/netstack.cfg}
    : >"$work/m/$name.screen"
    (cd "$work/m" && exec ip netns exec "$machine" timeout -s TERM "$process_limit" env COUNTER_CARD="$card" \
        NETSTACK_CFG="$config" /usr/bin/time -v -o "$work/m/$name.mem" \
        "$bin/possend" <"$input" >"$work/m/$name.screen" 2>&1) &
    sender_wrapper=$!
    sender=$(program_under "$sender_wrapper" possend)
}

# Starts poslog in the logging namespace under /usr/bin/time -v, in the folder
# $1 (its fout and console.txt, its peak memory in $1/mem). Sets
# receiver_wrapper and receiver.
start_logger() {
    local d=$1
    mkdir -p "$d"
    (cd "$d" && exec ip netns exec "$logging" timeout -s TERM "$process_limit" env NETSTACK_CFG="$work/l/netstack.cfg" \
        /usr/bin/time -v -o "$d/mem" "$bin/poslog" </dev/null >"$d/console.txt" 2>&1) &
    receiver_wrapper=$!
    receiver=$(program_under "$receiver_wrapper" poslog)
}

# Starts a command in namespace $1, stdin from /dev/null, its output to the
# file $2. Sets started (the process to wait for; program_under finds the
# program's own process in it).
start_in() {
    local ns=$1 out=$2
    shift 2
    (exec ip netns exec "$ns" timeout -s TERM "$process_limit" "$@" </dev/null >"$out" 2>&1) &
    started=$!
}

# Datagrams per second out of the machine namespace over $1 seconds.
measure_rate() {
    local c0 t0 c1 t1
    c0=$(tx_total "$machine"); t0=$(now_ns)
    sleep "$1"
    c1=$(tx_total "$machine"); t1=$(now_ns)
    calc '%.0f' "($c1 - $c0) * 1e9 / ($t1 - $t0)"
}

# Which call possend sends with, by strace over one second of its loop (strace
# slows everything down; only the proportions count): send() on a connected
# socket shows as sendto, sendmsg with IP_PKTINFO as sendmsg. Sets send_call
# (connected or plain), other_call (the other one) and syscall_summary.
possend_send_call() {
    (cd "$work/m" && exec ip netns exec "$machine" timeout -s TERM "$process_limit" env COUNTER_CARD="sim:$encoders" \
        NETSTACK_CFG="$work/m/netstack.cfg" strace -f -c -o "$work/m/strace.txt" \
        "$bin/possend" </dev/null >"$work/m/strace.screen" 2>&1) &
    local strace_pid=$! traced sendto_calls sendmsg_calls other_calls write_calls
    traced=$(program_under "$strace_pid" possend)
    wait_for_text "$work/m/strace.screen" "ms/loop"
    sleep 1
    stop "$traced" "$strace_pid"
    read -r sendto_calls sendmsg_calls other_calls write_calls < <(awk '
        $NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" { calls[$NF] = $4 }
        END {
            others = 0
            for (c in calls) if (c != "sendmsg" && c != "sendto") others += calls[c]
            print calls["sendto"] + 0, calls["sendmsg"] + 0, others, calls["write"] + 0
        }' "$work/m/strace.txt")
    syscall_summary="$sendto_calls sendto (send), $sendmsg_calls sendmsg, $other_calls other calls (start-up and end included; write: $write_calls)"
    if [ "$sendto_calls" -gt "$sendmsg_calls" ]; then send_call=connected other_call=plain; else send_call=plain other_call=connected; fi
}

# ---- figures -----------------------------------------------------------------------

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
lowest() { printf '%s\n' "$@" | sort -g | head -n 1; }
highest() { printf '%s\n' "$@" | sort -g | tail -n 1; }
spread() { echo "$(lowest "$@")–$(highest "$@")"; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
# "yes" when the awk condition holds.
holds() { awk "BEGIN { exit !($1) }" && echo yes || echo no; }
thousands() { printf '%.0f' "$1" | sed ':a;s/\B[0-9]\{3\}\>/ &/;ta'; }

# The broker's side of a posmqtt window: subscribes to dro/+/position (or the
# filter $4; the topic alone on every line: a Sparkplug payload is binary) into $1/messages, waits 0.5 s (the retained
# messages it gets at once are not counted), then measures over $seconds s.
# $2 is posmqtt's pid, $3 the broker's. Sets w_from and w_to (the lines of the
# window in $1/messages), w_messages, w_bridge and w_broker (CPU ticks),
# w_arrived (packets received by the logging namespace's eth0) and w_ns.
mqtt_window() {
    local d=$1 bridge=$2 broker=$3 sub_wrapper sub m0 m1 p0 p1 b0 b1 c0 c1 t0 t1
    start_in "$logging" "$d/messages" stdbuf -oL mosquitto_sub -h "$broker_ip" -t "${4:-dro/+/position}" -F '%t'
    sub_wrapper=$started
    sub=$(program_under "$sub_wrapper" mosquitto_sub)
    sleep 0.5
    m0=$(wc -l <"$d/messages"); p0=$(cpu_ticks "$bridge"); b0=$(cpu_ticks "$broker"); c0=$(rx_total "$logging"); t0=$(now_ns)
    sleep "$seconds"
    m1=$(wc -l <"$d/messages"); p1=$(cpu_ticks "$bridge"); b1=$(cpu_ticks "$broker"); c1=$(rx_total "$logging"); t1=$(now_ns)
    stop "$sub" "$sub_wrapper"
    w_from=$((m0 + 1)) w_to=$m1 w_messages=$((m1 - m0)) w_bridge=$((p1 - p0)) w_broker=$((b1 - b0))
    w_arrived=$((c1 - c0)) w_ns=$((t1 - t0))
}

# The segment of a shop: a bridge in the machine namespace joins the logging
# PC's link and one link to each of $1 senders' namespaces (senders_ns, the
# addresses ${subnet}11 on), removed with the net when the part ends.
senders_segment() {
    local count=$1 i ns
    senders_ns=()
    senders_down() {
        local ns p
        for ns in "${senders_ns[@]}"; do
            for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
            ip netns del "$ns" 2>/dev/null
        done
    }
    trap 'senders_down; bench_net_down' EXIT
    ip -n "$machine" addr flush dev eth0
    ip -n "$machine" link add br0 type bridge
    ip -n "$machine" link set eth0 master br0
    ip -n "$machine" link set br0 up
    for ((i = 1; i <= count; i++)); do
        ns=$machine-s$i
        ip netns add "$ns"
        senders_ns+=("$ns")
        ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
        ip -n "$machine" link add "s$i" type veth peer name eth0 netns "$ns"
        ip -n "$machine" link set "s$i" master br0
        # The senders do not hear each other: a broadcast goes to the logging PC only.
        ip -n "$machine" link set "s$i" type bridge_slave isolated on
        ip -n "$machine" link set "s$i" up
        ip -n "$ns" addr add "${subnet}$((10 + i))/24" dev eth0
        ip -n "$ns" link set lo up
        ip -n "$ns" link set eth0 up
    done
}
