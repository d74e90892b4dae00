#!/usr/bin/env bash
# Installs the Debian packages the project needs, when they are missing.
# Used by scripts/demo.sh, scripts/test.sh and .ci/run.
#
#   scripts/install-deps.sh              what building, the demo and the tests need
#   scripts/install-deps.sh --packaging  also what the packaging checks of
#                                        scripts/packaging-checks.sh need
#   scripts/install-deps.sh --fuzz       also what scripts/fuzz.sh and
#                                        scripts/valgrind-tests.sh need
#   scripts/install-deps.sh --bench-delivery
#                                        also what scripts/bench-delivery.sh
#                                        needs: casync (the peer it is measured
#                                        against), GNU time, iproute2, jq and
#                                        Google Benchmark (the bench/ build)
#   scripts/install-deps.sh --cross=ARCH also what scripts/cross.sh ARCH needs
#                                        (arm64, armhf): Debian's cross
#                                        toolchain, qemu-user and GoogleTest's
#                                        sources; --cross: both architectures
#   (the options may be combined)
#
# As root it runs apt-get; otherwise it names the missing packages and fails.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config binutils util-linux libgtest-dev libgmock-dev
          libsystemd-dev libglib2.0-dev scdoc
          nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libzstd-dev nginx openssl curl
          libfuse3-dev e2fsprogs xfsprogs)
for option in "$@"; do
    case "$option" in
    --packaging) packages+=(abigail-tools debhelper dpkg-dev fakeroot lintian systemd) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev valgrind) ;;
    --bench-delivery) packages+=(casync time iproute2 jq libbenchmark-dev) ;;
    # No foreign architecture is added to dpkg: the toolchain's own sysroot
    # (/usr/<triplet>) holds the C and C++ libraries the tests need.
    --cross=arm64) packages+=(g++-aarch64-linux-gnu qemu-user googletest) ;;
    --cross=armhf) packages+=(g++-arm-linux-gnueabihf qemu-user googletest) ;;
    --cross) packages+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user googletest) ;;
    *) echo "usage: $0 [--packaging] [--fuzz] [--bench-delivery] [--cross[=arm64|armhf]]" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ "$(id -u)" != 0 ]]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root: apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
