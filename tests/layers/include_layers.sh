#!/bin/sh
# SPDX-License-Identifier: MIT
# Includes point down only. Lists every #include "folder/..." in the product
# folders that points up a layer or sideways to a neighbour:
#   base < platform < common < sender, logger, receiver < tools
# (the wire, common/, stands on platform/; sender/, logger/ and receiver/
# stand side by side and include none of each other). tests/, bench/ and
# fuzz/ may include anything. platform/netstack_private.h is platform's own.
# Within tools/ each tool's folder (tools/posweb/, ...) includes only itself
# and the files all tools share (tools/command_line.h, ...), which include no tool;
# of the tools only poscomp stands over sender/ (it runs the sender's card and
# trackers for a calibration).
# Exits 1 when it found any, naming each as FILE:LINE: INCLUDE.
# Usage: include_layers.sh SOURCE_DIR
set -eu
cd "${1:?usage: include_layers.sh SOURCE_DIR}"

rank() {
    case $1 in
    base) echo 0 ;;
    platform) echo 1 ;;
    common) echo 2 ;;
    sender | logger | receiver) echo 3 ;;
    tools) echo 4 ;;
    *) echo "" ;;
    esac
}

hits=$(mktemp)
trap 'rm -f "$hits"' EXIT
found=0
for from in base platform common sender logger receiver tools; do
    [ -d "$from" ] || { echo "include_layers.sh: no folder $from/"; exit 2; }
    from_rank=$(rank "$from")
    # FILE:LINE:#include "FOLDER/..."
    grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$from" \
        --include='*.h' --include='*.cpp' --include='*.hpp' --include='*.cc' >"$hits" || true
    while IFS= read -r hit; do
        included=$(printf '%s\n' "$hit" | sed -E 's/^[^:]*:[0-9]+:[^"]*"([^"]*)".*/\1/')
        to=${included%%/*}
        to_rank=$(rank "$to")
        [ -n "$to_rank" ] || continue
        bad=""
        # tools/posweb/x.cpp -> posweb; tools/command_line.cpp -> "" (shared by all tools)
        file=${hit%%:*}
        from_tool=""
        case $file in tools/*/*) from_tool=$(printf '%s\n' "$file" | cut -d/ -f2) ;; esac
        to_tool=""
        case $included in tools/*/*) to_tool=$(printf '%s\n' "$included" | cut -d/ -f2) ;; esac
        if [ "$to_rank" -gt "$from_rank" ]; then
            bad="points up ($from over $to)"
        elif [ "$to_rank" -eq "$from_rank" ] && [ "$to" != "$from" ]; then
            bad="points sideways ($from beside $to)"
        elif [ "$included" = platform/netstack_private.h ] && [ "$from" != platform ]; then
            bad="is the network stack's own header"
        elif [ -n "$to_tool" ] && [ -z "$from_tool" ] && [ "$from" = tools ]; then
            bad="points up (the tools' shared files over tools/$to_tool)"
        elif [ -n "$to_tool" ] && [ "$to_tool" != "$from_tool" ]; then
            bad="points sideways (tools/$from_tool beside tools/$to_tool)"
        elif [ "$from" = tools ] && [ "$to" = sender ] && [ "$from_tool" != poscomp ]; then
            bad="stands over sender/ (of the tools only poscomp does)"
        fi
        if [ -n "$bad" ]; then
            where=$(printf '%s\n' "$hit" | sed -E 's/^([^:]*:[0-9]+):.*/\1/')
            printf '%s: "%s" %s\n' "$where" "$included" "$bad"
            found=1
        fi
    done <"$hits"
done
exit $found
