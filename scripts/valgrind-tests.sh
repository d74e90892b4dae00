#!/usr/bin/env bash
# Runs the library's tests (the programs under tests/library, tests/protocol
# and tests/storage of a plain build, default build/) under valgrind's
# memcheck, each test case in a process of its own as ctest runs them.
# Fails on any memory error and on any definitely lost block. The memory
# tests' own operator new (tests/library/failing_operator_new.cpp) stays in
# place (nouserintercepts): it passes every block on to malloc and free,
# which memcheck watches.
#
#   bash scripts/valgrind-tests.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --fuzz
build=${1:-build}
logs=$(mktemp -d /tmp/valgrind-tests.XXXXXX)
trap 'rm -rf "$logs"' EXIT

for program in "$build"/tests/{library,protocol,storage}/*_test; do
    [ -x "$program" ] || continue
    "$program" --gtest_list_tests |
        awk -v program="$program" '/^[^ ]/ { suite = $1 } /^  / { print program, suite $1 }'
done >"$logs/cases"
if [ ! -s "$logs/cases" ]; then
    echo "no test programs under $build/tests: build $build first" >&2
    exit 1
fi
echo "== valgrind memcheck over $(wc -l <"$logs/cases") test cases of the library"

run_case() {
    local program=$1 name=$2 log
    log=$LOGS/$(basename "$program").${name//\//_}.log
    if ! valgrind -q --error-exitcode=1 --errors-for-leak-kinds=definite --leak-check=full \
        --suppressions="$SUPPRESSIONS" --soname-synonyms=somalloc=nouserintercepts \
        "$program" --gtest_filter="$name" >"$log" 2>&1; then
        echo "FAILED under valgrind: $program --gtest_filter=$name"
        cat "$log"
        return 1
    fi
}
export -f run_case
export LOGS=$logs SUPPRESSIONS=$PWD/scripts/valgrind.supp
xargs -P "$(nproc)" -L 1 bash -c 'run_case "$@"' _ <"$logs/cases"
echo "== valgrind: no error, no definite leak"
