#!/usr/bin/env bash
# Compiles the server with clang's thread safety analysis (-Wthread-safety,
# as errors), without running anything: what a mutex guards is declared
# (GUARDED_BY, REQUIRES, base/mutex.h) and the compiler checks every access.
# CI runs it; it takes about a minute on 2 cores (docs/server.md).
#
#   scripts/thread-safety-build.sh [BUILD_DIR]   (default build-thread-safety)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --fuzz  # clang
dir=${1:-build-thread-safety}
jobs=${JOBS:-$(nproc)}
# -O0 and no debug information: only the analysis matters here.
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DASSET_BUNDLE_TESTS=OFF -DASSET_BUNDLE_WERROR=ON \
    -DCMAKE_CXX_FLAGS="-Wthread-safety" >/dev/null
cmake --build "$dir" -j "$jobs" --target asset_bundle_api_server
echo "== the server compiles under the thread safety analysis"
