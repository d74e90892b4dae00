#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer, ASan + UBSan) in build-fuzz and
# runs every target for SECONDS seconds, all targets at once, each in WORKERS
# processes (default 1) that share the target's corpus. Fails on any finding
# (crash, sanitizer report, leak, broken expectation, an input slower than
# 10 s); the input is kept under build-fuzz/findings/TARGET/. Ends with one
# line per target: executions, executions per second, and the coverage of
# its corpus afterwards.
#
#   scripts/fuzz.sh 30        # the short form that CI runs
#   scripts/fuzz.sh 1800 3    # the long run
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --fuzz
seconds=${1:?usage: scripts/fuzz.sh SECONDS [WORKERS]}
workers=${2:-1}
jobs=${JOBS:-$(nproc)}
dir=build-fuzz
targets=(receive protocol manifest repository_metadata)
# Longest input per target: a receive script of 512 bytes already runs tens
# of operations (and can pad a message past the 1024-byte payload), and
# shorter scripts run faster.
declare -A max_len=([receive]=512 [protocol]=2048 [manifest]=2048 [state_file]=2048
                    [repository_metadata]=4096 [server_packets]=2048
                    [source_tree]=1024 [status_requests]=2048)

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DASSET_BUNDLE_FUZZ=ON -DASSET_BUNDLE_TESTS=OFF \
    -DASSET_BUNDLE_WERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target fuzzers
rm -rf "$dir/seeds" "$dir/logs"
mkdir -p "$dir/logs"
"$dir/fuzz/fuzz_make_seeds" "$dir/seeds"
# The server's targets, when its static library is part of the build.
[ -x "$dir/fuzz/state_file_fuzz" ] && targets+=(state_file server_packets source_tree status_requests)

echo "== fuzzing ${targets[*]} for $seconds s, $workers process(es) each"
pids=()
for target in "${targets[@]}"; do
    mkdir -p "$dir/corpus/$target" "$dir/findings/$target"
    for ((w = 1; w <= workers; w++)); do
        "$dir/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 \
            -print_final_stats=1 -artifact_prefix="$dir/findings/$target/" \
            "$dir/corpus/$target" "$dir/seeds/$target" >"$dir/logs/$target.$w.log" 2>&1 &
        pids+=("$!:$target.$w")
    done
done

failed=0
for entry in "${pids[@]}"; do
    if ! wait "${entry%%:*}"; then
        log="$dir/logs/${entry#*:}.log"
        echo "FINDING in ${entry#*:} (input under $dir/findings/${entry#*:}); the end of $log:"
        grep -v -E '^#[0-9]+' "$log" | tail -40
        failed=1
    fi
done

printf '%-20s %12s %8s %16s %10s %s\n' target executions exec/s "edges covered" features corpus
for target in "${targets[@]}"; do
    executions=$(cat "$dir"/logs/"$target".*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
                 awk '{ s += $1 } END { print s + 0 }')
    # The coverage of the whole corpus, and the instrumented edges of the
    # target and the library.
    read -r cov ft corpus < <("$dir/fuzz/${target}_fuzz" -runs=0 -max_len="${max_len[$target]}" "$dir/corpus/$target" 2>&1 |
        sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\) corp: \([^ ]*\).*/\1 \2 \3/p' | tail -1)
    edges=$(sed -n 's/.*Loaded [0-9]* modules *(\([0-9]*\) inline 8-bit counters).*/\1/p' \
            "$dir/logs/$target.1.log" | head -1)
    printf '%-20s %12s %8s %16s %10s %s\n' "$target" "$executions" "$((executions / seconds))" \
        "$cov / $edges" "$ft" "$corpus"
done
exit "$failed"
