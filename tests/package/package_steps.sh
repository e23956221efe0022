#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package in the test command: built by scripts/package, checked by
# lintian, installed into this machine with dpkg and purged again. ctest runs
# the steps as fixtures (build and install set up, purge cleans up, pass or
# fail), so whatever the install step put on the machine goes again.
# Still on this machine, not in the services' container: the tests of
# package_test and package_services_test read the installed files at their
# paths and start the installed programs from here (with tshark and curl,
# which the container lacks). Moving them into the container changes every
# path they use; until then a machine with posreadout installed by hand fails
# the install step and is left as it is.
#
# The rootfs step makes the root file system that the service tests boot in a
# container (package_container_test): a minimal Debian of this machine's
# release from the apt sources this machine uses, with systemd, the package's
# runtime dependencies and mosquitto, so that the container needs no network
# to the outside. It is built once per build folder (WORK_DIR/rootfs) and kept;
# made again when missing or when the package's dependencies change. Where it
# cannot be made, the step says why and is skipped (status 77), and so are the
# tests that boot it.
#
# The pack step makes the package of a build folder configured as the package
# is built (scripts/configure-release), instead of building it again.
#
#   package_steps.sh build|lintian|install|purge|rootfs SOURCE_DIR WORK_DIR
#   package_steps.sh pack SOURCE_DIR WORK_DIR BUILD_DIR
set -euo pipefail
step=$1
source_dir=$2
work=$3
package=posreadout
# Says that a test run installed the package, and which (the pid of its ctest):
# a run that crashed before its purge leaves it, and the next run knows that the
# package is a test's leftover and not the machine's own.
marker=/var/tmp/posreadout-package-test.installed

the_deb() {
    local debs=("$work"/build/"$package"_*.deb)
    if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        echo "no package built in $work/build (run the build step)" >&2
        exit 1
    fi
    echo "${debs[0]}"
}

# installed, config-files, ... or not-installed
package_state() {
    dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || echo not-installed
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
install)
    deb=$(the_deb)
    if [ "$(package_state)" != not-installed ]; then
        owner=$(cat "$marker" 2>/dev/null || true)
        if [ -z "$owner" ]; then
            echo "$package is installed on this machine, not by a test: the package test" \
                 "installs and purges it, so it leaves it alone and fails" >&2
            exit 1
        fi
        if [ "$owner" != "$PPID" ] && [ -d "/proc/$owner" ]; then
            echo "another test run (ctest $owner) has the package installed" >&2
            exit 1
        fi
        echo "purging the package that test run $owner left behind"
        dpkg --purge "$package"
    fi
    echo "$PPID" > "$marker"
    dpkg -i "$deb"
    dpkg -L "$package" > "$work/installed-files"
    echo "installed $(basename "$deb")"
    ;;
purge)
    if [ ! -f "$marker" ]; then
        echo "nothing installed by a test"
        exit 0
    fi
    dpkg --purge "$package"
    rm -f "$marker"
    left=0
    if [ "$(package_state)" != not-installed ]; then
        echo "dpkg still knows $package: $(package_state)" >&2
        left=1
    fi
    # Every file of the package is gone, and the folders that are its own.
    while IFS= read -r path; do
        if [ -e "$path" ] && [ ! -d "$path" ]; then
            echo "left behind: $path" >&2
            left=1
        fi
    done < "$work/installed-files"
    for dir in /etc/$package /usr/share/doc/$package; do
        if [ -e "$dir" ]; then
            echo "left behind: $dir" >&2
            left=1
        fi
    done
    [ $left -eq 0 ] && echo "purged: nothing of $package is left"
    exit $left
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
    # inside, the broker, and every package the .deb depends on (the first of
    # each choice, without versions).
    depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep . | sort -u)
    packages=$(printf '%s\n' systemd systemd-sysv dbus iproute2 mosquitto $depends | sort -u | paste -sd, -)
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
    echo "usage: package_steps.sh build|lintian|install|purge|rootfs SOURCE_DIR WORK_DIR" >&2
    exit 2
    ;;
esac
