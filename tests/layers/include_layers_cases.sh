#!/bin/sh
# SPDX-License-Identifier: MIT
# include_layers.sh on a small tree of its own, one include a case: each
# forbidden include is named, each permitted one passes.
# Usage: include_layers_cases.sh SCRIPT
set -eu
script=${1:?usage: include_layers_cases.sh SCRIPT}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failed=0

# case FILE INCLUDE EXPECTED: EXPECTED is "ok" or a part of the message.
check() {
    file=$1 included=$2 expected=$3
    rm -rf "$tree"/*
    for folder in base platform common sender logger receiver tools tools/posweb tools/posmqtt tools/poscomp; do
        mkdir -p "$tree/$folder"
    done
    printf '#include "%s"\n' "$included" >"$tree/$file"
    status=0
    said=$(sh "$script" "$tree") || status=$?
    if [ "$expected" = ok ]; then
        [ $status -eq 0 ] || { echo "FAIL $file -> $included: refused: $said"; failed=1; }
    elif [ $status -ne 1 ] || ! printf '%s\n' "$said" | grep -qF "$expected"; then
        echo "FAIL $file -> $included: wanted \"$expected\", got status $status: $said"
        failed=1
    fi
}

check tools/posweb/main.cpp tools/posweb/net.h ok
check tools/posweb/main.cpp tools/command_line.h ok
check tools/posweb/main.cpp receiver/position_feed.h ok
check tools/poscomp/calibration.cpp sender/compensation.h ok
check tools/posweb/main.cpp tools/posmqtt/options.h "points sideways (tools/posweb beside tools/posmqtt)"
check tools/posmqtt/main.cpp tools/posweb/web_view.h "points sideways (tools/posmqtt beside tools/posweb)"
check tools/command_line.cpp tools/posweb/net.h "points up (the tools' shared files over tools/posweb)"
check tools/posweb/main.cpp sender/setup_file.h "stands over sender/ (of the tools only poscomp does)"
check tools/command_line.cpp sender/setup_file.h "stands over sender/"
check receiver/position_feed.cpp tools/command_line.h "points up (receiver over tools)"
check logger/position_log.cpp sender/broadcast.h "points sideways (logger beside sender)"
check common/position_endpoint.cpp platform/netstack_private.h "is the network stack's own header"

[ $failed -eq 0 ] && echo "every case as expected"
exit $failed
