#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The install rules: `cmake --install BUILD --prefix PREFIX` into a throwaway
# staging folder (DESTDIR), so that nothing lands on this machine; for each
# prefix the files staged must be exactly those listed in its EXPECTED (one
# path a line, as under DESTDIR): with any prefix but /usr, every one under
# the prefix, the configuration in PREFIX/etc.
#
#   install_rules.sh BUILD_DIR PREFIX EXPECTED [PREFIX EXPECTED ...]
set -euo pipefail
build_dir=$1
shift
stage=$(mktemp -d /tmp/posreadout-install-XXXXXX)
trap 'rm -rf "$stage" "$stage.found"' EXIT
failed=0
while [ $# -ge 2 ]; do
    prefix=$1 expected=$2
    shift 2
    rm -rf "$stage" && mkdir "$stage"
    DESTDIR=$stage cmake --install "$build_dir" --prefix "$prefix" >/dev/null
    (cd "$stage" && find . \( -type f -o -type l \) | sed 's|^\.||' | sort) > "$stage.found"
    if ! diff -u <(sort "$expected") "$stage.found"; then
        echo "--prefix $prefix: the files installed (+) are not those expected (-)" >&2
        failed=1
        continue
    fi
    echo "--prefix $prefix: installed $(wc -l < "$stage.found") files, as expected"
done
exit $failed
