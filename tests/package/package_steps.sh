#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package in the test command: built by scripts/package (or packed
# from the build folder), checked by lintian. It is never installed on this
# machine: the tests install it into containers that boot the root file system
# the rootfs step makes (tests/package/in_container.cpp, container.h), and
# whatever it puts on a system lives in the container's memory only.
#
# The rootfs step makes that root file system: a minimal Debian of this
# machine's release from the apt sources this machine uses, with systemd, the
# package's runtime dependencies, mosquitto and the tools the tests use inside,
# so that the container needs no network to the outside. It is built once per
# build folder (WORK_DIR/rootfs) and kept; made again when missing or when
# what it holds changes. Where it cannot be made, the step says why and is
# skipped (status 77), and so are the tests that boot it.
#
# The pack step makes the package of a build folder configured as the package
# is built (scripts/configure-release), instead of building it again.
#
#   package_steps.sh build|lintian|rootfs SOURCE_DIR WORK_DIR
#   package_steps.sh pack SOURCE_DIR WORK_DIR BUILD_DIR
set -euo pipefail
step=$1
source_dir=$2
work=$3
package=posreadout

the_deb() {
    local debs=("$work"/build/"$package"_*.deb)
    if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        echo "no package built in $work/build (run the build step)" >&2
        exit 1
    fi
    echo "${debs[0]}"
}

case "$step" in
build)
    mkdir -p "$work"
    rm -f "$work"/build/*.deb
    PACKAGE_JOBS=${PACKAGE_JOBS:-4} "$source_dir/scripts/package" "$work/build"
    ;;
pack)
    build_dir=$4
    mkdir -p "$work/build"
    rm -f "$work"/build/*.deb "$build_dir"/*.deb
    (cd "$build_dir" && cpack -G DEB >/dev/null)
    debs=("$build_dir"/"$package"_*.deb)
    if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        echo "pack: expected one .deb in $build_dir, found: ${debs[*]}" >&2
        exit 1
    fi
    mv "${debs[0]}" "$work/build/"
    ;;
lintian)
    deb=$(the_deb)
    # Errors and warnings fail; the rest is shown.
    status=0
    report=$(lintian --fail-on error,warning --display-info --pedantic "$deb" 2>&1) || status=$?
    grep -v '^running with root privileges' <<< "$report" || true
    if [ $status -ne 0 ]; then
        echo "lintian found errors or warnings (status $status)" >&2
        exit 1
    fi
    echo "lintian: no errors, no warnings"
    ;;
rootfs)
    deb=$(the_deb)
    root=$work/rootfs
    skip() {
        echo "no container root file system: $*" | tee "$root.skipped" >&2
        exit 77
    }
    rm -f "$root.skipped"
    for tool in mmdebstrap systemd-nspawn; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup-machine installs it)"
    done
    # What the container holds: systemd as PID 1, the tools the tests use
    # inside (ip, curl, man, tshark), the broker, and every package the .deb
    # depends on (the first of each choice, without versions).
    depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep . | sort -u)
    packages=$(printf '%s\n' systemd systemd-sysv dbus iproute2 mosquitto curl man-db tshark $depends |
        sort -u | paste -sd, -)
    if [ -d "$root" ] && [ "$(cat "$root.packages" 2>/dev/null)" = "$packages" ]; then
        echo "container root file system kept from an earlier run: $root ($packages)"
        exit 0
    fi
    # This machine's release and the apt sources it uses.
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$suite" ] || skip "no VERSION_CODENAME in /etc/os-release"
    sources=()
    if grep -qs '^[[:space:]]*deb ' /etc/apt/sources.list; then
        sources+=(/etc/apt/sources.list)
    fi
    for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] && sources+=("$file")
    done
    [ ${#sources[@]} -gt 0 ] || skip "this machine has no apt sources"
    rm -rf "$root" "$root.new" "$root.packages"
    echo "making the container root file system in $root: $packages"
    if ! mmdebstrap --quiet --variant=minbase --include="$packages" "$suite" "$root.new" \
            "${sources[@]}" > "$work/rootfs.log" 2>&1; then
        tail -n 20 "$work/rootfs.log" >&2
        rm -rf "$root.new"
        skip "mmdebstrap could not make it from the apt sources (see $work/rootfs.log)"
    fi
    mv "$root.new" "$root"
    echo "$packages" > "$root.packages"
    echo "made $root ($(du -sh "$root" | cut -f1))"
    ;;
*)
    echo "usage: package_steps.sh build|lintian|rootfs SOURCE_DIR WORK_DIR" >&2
    exit 2
    ;;
esac
