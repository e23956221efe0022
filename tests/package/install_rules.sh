#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The install rules: `cmake --install BUILD --prefix P` into a throwaway staging
# folder (DESTDIR), so that nothing lands on this machine; the files staged must
# be exactly those listed in EXPECTED (one path a line, as under DESTDIR).
#
#   install_rules.sh BUILD_DIR PREFIX EXPECTED
set -euo pipefail
build_dir=$1
prefix=$2
expected=$3
stage=$(mktemp -d /tmp/posreadout-install-XXXXXX)
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage cmake --install "$build_dir" --prefix "$prefix" >/dev/null
trap 'rm -rf "$stage" "$stage.found"' EXIT
(cd "$stage" && find . \( -type f -o -type l \) | sed 's|^\.||' | sort) > "$stage.found"
if ! diff -u <(sort "$expected") "$stage.found"; then
    echo "the files installed (+) are not those expected (-)" >&2
    exit 1
fi
echo "installed $(wc -l < "$stage.found") files, as expected"
