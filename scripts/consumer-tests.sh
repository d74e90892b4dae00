#!/usr/bin/env bash
# Builds and runs the consumer tests of tests/consumers/ against installed
# files, in a temporary directory outside the source tree:
#
#   scripts/consumer-tests.sh PREFIX [--library-only]
#                                          a prefix filled by `cmake --install`
#                                          (--library-only: of a build with
#                                          ASSET_BUNDLE_LIBRARY_ONLY, no programs)
#   scripts/consumer-tests.sh --root ROOT  a root the Debian packages were
#                                          unpacked into (prefix /usr inside it)
#
# An application links with one name (pkg-config asset_bundle,
# asset_bundle::asset_bundle) and its unit tests with the test platform's
# name, never with both platforms. For a prefix it also runs the installed
# programs without LD_LIBRARY_PATH, from the prefix and from a moved copy of
# it (the RPATH is relative).
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

root=""
library_only=""
if [[ "${1:-}" == "--root" ]]; then
    root="$(cd "$2" && pwd)"
    prefix="$root/usr"
else
    prefix="$(cd "${1:?usage: consumer-tests.sh PREFIX [--library-only] | --root ROOT}" && pwd)"
    [[ "${2:-}" == "--library-only" ]] && library_only=yes
fi

work="$(mktemp -d /tmp/asset-bundle-consumers.XXXXXX)"
trap 'rm -rf "$work"' EXIT
cp -r "$repo/tests/consumers" "$work/src"

fail() { echo "consumer tests: $*" >&2; exit 1; }
library="$(find "$prefix" -name libasset_bundle.so.0 -print -quit)"
[[ -n "$library" ]] || fail "no libasset_bundle.so.0 under $prefix"
libdir="$(dirname "$library")"
pcdir="$libdir/pkgconfig"
runtime="$work/run"
mkdir -p "$runtime"

# PROGRAM PLATFORM OTHER: it needs the PLATFORM's library and not the OTHER's.
expect_platform() {
    local needed
    needed="$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
    grep -qx "libasset_bundle_$2_platform.so.0" <<<"$needed" ||
        fail "$(basename "$1") does not link the $2 platform: $(echo $needed)"
    if grep -q "libasset_bundle_$3_platform" <<<"$needed"; then
        fail "$(basename "$1") links the $3 platform as well as the $2 one"
    fi
}
# A unit test in its own storage layout: passes, or (not as root) skips.
run_unit_test() {
    local status=0
    "$@" || status=$?
    if [[ $status == 77 && "$(id -u)" != 0 ]]; then
        echo "($(basename "$1") skipped: no private namespace for this user here)"
    elif [[ $status != 0 ]]; then
        fail "$(basename "$1") exited with $status"
    fi
}

# 1. pkg-config. One name links the Linux platform after the library; the
# older name says the same; the test platform's name replaces it in tests.
export PKG_CONFIG_LIBDIR="$pcdir"
if [[ -n "$root" ]]; then export PKG_CONFIG_SYSROOT_DIR="$root"; fi
libs_of() { local libs; libs="$(pkg-config --libs "$1")"; echo "${libs% }"; }
for check in "asset_bundle:-lasset_bundle -lasset_bundle_linux_platform" \
             "asset_bundle_linux_platform:-lasset_bundle -lasset_bundle_linux_platform" \
             "asset_bundle_test_platform:-lasset_bundle -lasset_bundle_test_platform" \
             "asset_bundle_core:-lasset_bundle"; do
    name="${check%%:*}"
    [[ "$(libs_of "$name")" == *"${check#*:}" ]] ||
        fail "pkg-config --libs $name gave '$(libs_of "$name")', not ...'${check#*:}'"
done
[[ "$(libs_of asset_bundle_core)" != *platform* ]] || fail "asset_bundle_core names a platform"
cflags=(-std=c99 -Wall -Wextra -Werror)
# shellcheck disable=SC2046
cc "${cflags[@]}" -o "$work/c_consumer" "$work/src/c_pkgconfig/consumer.c" \
    $(pkg-config --cflags --libs asset_bundle)
expect_platform "$work/c_consumer" linux test
ASSET_BUNDLE_RUNTIME_DIR="$runtime" LD_LIBRARY_PATH="$libdir" "$work/c_consumer"

# An application's unit test in C, in a storage layout of its own.
unit_test="$work/src/c_unit_test"
# shellcheck disable=SC2046
cc "${cflags[@]}" -o "$work/maps_app_test" "$unit_test/maps_app_test.c" "$unit_test/maps_app.c" \
    $(pkg-config --cflags --libs asset_bundle_test_platform)
expect_platform "$work/maps_app_test" test linux
run_unit_test env LD_LIBRARY_PATH="$libdir" "$work/maps_app_test"
# Both platforms in one test program: the test platform refuses to run.
# shellcheck disable=SC2046
cc "${cflags[@]}" -o "$work/both_platforms" "$unit_test/maps_app_test.c" "$unit_test/maps_app.c" \
    $(pkg-config --cflags --libs asset_bundle asset_bundle_test_platform)
if (LD_LIBRARY_PATH="$libdir" "$work/both_platforms") >"$work/both_platforms.log" 2>&1 ||
    ! grep -q "the Linux platform .* is linked into this program too" "$work/both_platforms.log"; then
    cat "$work/both_platforms.log"
    fail "a test program with both platforms ran"
fi

# 2. CMake: a C++ program with find_package and one name; an application
# whose own library links asset_bundle::core, its program the Linux platform
# and its unit test the test platform. The package must come from the files
# under test.
configure() {
    cmake -S "$work/src/$1" -B "$work/build-$1" -G Ninja \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/$1.log" 2>&1
}
for project in cxx_find_package app_unit_test; do
    configure "$project" || { cat "$work/$project.log"; fail "$project: configure failed"; }
    found="$(sed -n 's/^asset_bundle_DIR:PATH=//p' "$work/build-$project/CMakeCache.txt")"
    [[ "$found" == "$prefix"/* ]] || fail "$project found the package in '$found', not under $prefix"
    cmake --build "$work/build-$project" >>"$work/$project.log" 2>&1 ||
        { cat "$work/$project.log"; fail "$project: build failed"; }
done
expect_platform "$work/build-cxx_find_package/cxx_consumer" linux test
ASSET_BUNDLE_RUNTIME_DIR="$runtime" "$work/build-cxx_find_package/cxx_consumer"
expect_platform "$work/build-app_unit_test/weather_app_main" linux test
expect_platform "$work/build-app_unit_test/weather_app_test" test linux
ASSET_BUNDLE_RUNTIME_DIR="$runtime" "$work/build-app_unit_test/weather_app_main"
"$work/build-app_unit_test/weather_app_test" --gtest_brief=1
# A unit test that would get both platforms does not configure.
if configure both_platforms || ! grep -q ASSET_BUNDLE_PLATFORM "$work/both_platforms.log"; then
    cat "$work/both_platforms.log"
    fail "a CMake project linking both platforms configured"
fi
echo "consumer tests: one name links the Linux platform; unit tests get the test platform only"
if [[ -n "$library_only" ]]; then
    echo "consumer tests passed against $prefix (the library alone)"
    exit 0
fi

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
