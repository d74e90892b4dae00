#!/usr/bin/env bash
# Builds the library, its platform libraries and their tests for the
# device's CPU with Debian's cross toolchain, and runs the tests under
# qemu-user (CMake's cross-compiling emulator) with the toolchain's sysroot:
#
#   scripts/cross.sh arm64|armhf      in build-cross-ARCH/
#
# It installs what it needs first (scripts/install-deps.sh --cross=ARCH: the
# cross g++, qemu-user, GoogleTest's sources), adds no foreign architecture
# to dpkg, and builds GoogleTest from /usr/src/googletest with the cross
# compiler once per build directory. The build is of the library alone
# (ASSET_BUNDLE_LIBRARY_ONLY): the server's and tools' dependencies would
# need the target's packages. At the end it prints the libraries' footprint.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
arch="${1:-}"
case "$arch" in
arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
*) echo "usage: $0 arm64|armhf" >&2; exit 2 ;;
esac
bash "$repo/scripts/install-deps.sh" --cross="$arch"

build="$repo/build-cross-$arch"
toolchain="$repo/cmake/cross/$triplet.cmake"
jobs="$(nproc)"
log="$build/cross.log"
mkdir -p "$build"
: >"$log"
step() { echo "== $*"; }
quiet() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log"; echo "cross.sh: failed: $*" >&2; exit 1; }; }

gtest="$build/googletest"
if [[ ! -f "$gtest/prefix/lib/cmake/GTest/GTestConfig.cmake" ]]; then
    step "GoogleTest for $arch from /usr/src/googletest"
    quiet cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX="$gtest/prefix"
    quiet cmake --build "$gtest/build" -j "$jobs"
    quiet cmake --install "$gtest/build"
fi

step "the library, its platforms and their tests for $arch ($triplet)"
quiet cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DASSET_BUNDLE_LIBRARY_ONLY=ON -DASSET_BUNDLE_WERROR=ON \
    -DGTest_DIR="$gtest/prefix/lib/cmake/GTest"
quiet cmake --build "$build" -j "$jobs"

step "the tests under $qemu -L /usr/$triplet (cmake/cross/debian-cross.cmake)"
labels=()
if [[ "$(id -u)" != 0 ]]; then
    labels=(-LE private_var)
    echo "skipped: the tests labelled private_var: as $(id -un), a private /var needs a user" \
         "namespace, which a process under qemu-user (it runs threads of its own) cannot enter;" \
         "run as root to include them"
fi
ctest --test-dir "$build" -j "$jobs" --output-on-failure "${labels[@]}"

step "footprint on $arch"
bash "$repo/scripts/footprint.sh" "$build" "$triplet-"
