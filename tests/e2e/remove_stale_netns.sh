#!/bin/sh
# SPDX-License-Identifier: MIT
# Removes the network namespaces that a test run left behind when it crashed
# before its own clean-up. Test namespaces are named pr<pid>-<n><role>; those
# whose process still runs belong to a live run and stay.
for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case "$ns" in
        pr[0-9]*-*) ;;
        *) continue ;;
    esac
    pid=${ns#pr}
    pid=${pid%%-*}
    case "$pid" in
        ''|*[!0-9]*) continue ;;
    esac
    if [ ! -d "/proc/$pid" ]; then
        ip netns del "$ns" 2>/dev/null && echo "removed stale namespace $ns"
    fi
done
exit 0
