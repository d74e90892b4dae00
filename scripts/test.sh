#!/usr/bin/env bash
# Builds the project twice, plainly and with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

run_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DASSET_BUNDLE_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
    echo "== tests in $dir"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_build build
run_build build-asan -DASSET_BUNDLE_SANITIZE=ON
