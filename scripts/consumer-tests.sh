#!/usr/bin/env bash
# Builds and runs the consumer tests of tests/consumers/ against installed
# files, in a temporary directory outside the source tree:
#
#   scripts/consumer-tests.sh PREFIX       a prefix filled by `cmake --install`
#   scripts/consumer-tests.sh --root ROOT  a root the Debian packages were
#                                          unpacked into (prefix /usr inside it)
#
# For a prefix it also runs the installed programs without LD_LIBRARY_PATH,
# from the prefix and from a moved copy of it (the RPATH is relative).
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

root=""
if [[ "${1:-}" == "--root" ]]; then
    root="$(cd "$2" && pwd)"
    prefix="$root/usr"
else
    prefix="$(cd "${1:?usage: consumer-tests.sh PREFIX | --root ROOT}" && pwd)"
fi

work="$(mktemp -d /tmp/asset-bundle-consumers.XXXXXX)"
trap 'rm -rf "$work"' EXIT
cp -r "$repo/tests/consumers" "$work/src"

fail() { echo "consumer tests: $*" >&2; exit 1; }
library="$(find "$prefix" -name libasset_bundle.so.0 -print -quit)"
[[ -n "$library" ]] || fail "no libasset_bundle.so.0 under $prefix"
libdir="$(dirname "$library")"
pcdir="$libdir/pkgconfig"

# 1. C with pkg-config, the README's build line.
export PKG_CONFIG_LIBDIR="$pcdir"
if [[ -n "$root" ]]; then export PKG_CONFIG_SYSROOT_DIR="$root"; fi
libs="$(pkg-config --libs asset_bundle_linux_platform)"
libs="${libs% }"
[[ "$libs" == *"-lasset_bundle -lasset_bundle_linux_platform" ]] ||
    fail "pkg-config --libs asset_bundle_linux_platform gave '$libs'"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/c_consumer" "$work/src/c_pkgconfig/consumer.c" \
    $(pkg-config --cflags --libs asset_bundle_linux_platform)
runtime="$work/run"
mkdir -p "$runtime"
ASSET_BUNDLE_RUNTIME_DIR="$runtime" LD_LIBRARY_PATH="$libdir" "$work/c_consumer"

# 2 and 3. C++ with find_package, and an application's unit test with the
# test platform; the package must come from the files under test.
for project in cxx_find_package app_unit_test; do
    cmake -S "$work/src/$project" -B "$work/build-$project" -G Ninja \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/$project.log" 2>&1 ||
        { cat "$work/$project.log"; fail "$project: configure failed"; }
    found="$(sed -n 's/^asset_bundle_DIR:PATH=//p' "$work/build-$project/CMakeCache.txt")"
    [[ "$found" == "$prefix"/* ]] || fail "$project found the package in '$found', not under $prefix"
    cmake --build "$work/build-$project" >>"$work/$project.log" 2>&1 ||
        { cat "$work/$project.log"; fail "$project: build failed"; }
done
ASSET_BUNDLE_RUNTIME_DIR="$runtime" "$work/build-cxx_find_package/cxx_consumer"
"$work/build-app_unit_test/weather_app_test" --gtest_brief=1

# 4. The installed programs start: from the prefix and from a moved copy.
run_programs() {
    local at=$1
    shift
    "$@" "$at/bin/asset-bundle" --version >/dev/null || fail "$at/bin/asset-bundle does not start"
    "$@" "$at/sbin/asset_bundle_api_server" --help >/dev/null ||
        fail "$at/sbin/asset_bundle_api_server does not start"
}
# A distribution's files carry no RPATH; an installed prefix's programs an
# $ORIGIN-relative one.
runpath_of() { readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p'; }
for program in "$prefix/bin/asset-bundle" "$prefix/sbin/asset_bundle_api_server"; do
    found="$(runpath_of "$program")"
    if [[ -n "$root" && -n "$found" ]]; then fail "$program has the RPATH '$found'"; fi
    if [[ -z "$root" && "$found" != '$ORIGIN/'* ]]; then
        fail "$program has the RPATH '$found', not one relative to \$ORIGIN"
    fi
done
if [[ -n "$root" ]]; then
    run_programs "$prefix" env LD_LIBRARY_PATH="$libdir"
else
    run_programs "$prefix" env -u LD_LIBRARY_PATH
    cp -a "$prefix" "$work/moved"
    run_programs "$work/moved" env -u LD_LIBRARY_PATH
fi
echo "consumer tests passed against $prefix"
