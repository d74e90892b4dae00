#!/usr/bin/env bash
# The library's performance in one table, in one command (not part of the tests):
#
#   scripts/bench.sh
#
# Installs what it needs when missing (libbenchmark-dev, valgrind, strace, jq),
# builds in Release into build-release (ASSET_BUNDLE_BENCH_BUILD to change it),
# then, inside a private mount namespace with a tmpfs over /var, runs:
#   - bench/library_paths_bench: each path of the library against its floor,
#     measured in the same run; 9 repetitions in random interleaving, the
#     minimum of each is compared;
#   - bench/registration_table_bench: memory per registration and the growth
#     of set-up and retry costs per registration from 1,000 to 100,000;
#   - bench/linux_platform_bench: kelipc_msg_send against a raw send, and
#     arming and cancelling a timeout among 1,000,000 armed against among 100
#     (3 repetitions: each sets up a million timeouts);
#   - strace on the two queries and their floors (system calls);
#   - valgrind --tool=callgrind on each exported call (instructions per
#     call, which repeat on a noisy machine where times do not).
# Nothing outside the namespace and a temporary directory is touched.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ASSET_BUNDLE_BENCH_BUILD:-$repo/build-release}"
bench="$build/bench"
repetitions=9

if [[ "${1:-}" != "--inside-namespace" ]]; then
    packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev valgrind strace jq
              util-linux)
    missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    if [[ ${#missing[@]} -gt 0 ]]; then
        echo "installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q && apt-get install -y -q "${missing[@]}"
    fi
    echo "== building Release in ${build#"$repo"/}"
    log="$(mktemp /tmp/asset-bundle-bench-build.XXXXXX)"
    if ! { cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
               -DASSET_BUNDLE_BENCHMARKS=ON -DASSET_BUNDLE_TESTS=OFF &&
           cmake --build "$build" --target library_paths_bench registration_table_bench \
               linux_platform_bench; } >"$log" 2>&1; then
        tail -n 40 "$log"
        exit 1
    fi
    rm -f "$log"
    if [[ $(id -u) -eq 0 ]]; then
        exec unshare -m --propagation private "$0" --inside-namespace
    fi
    exec unshare -rm --propagation private "$0" --inside-namespace
fi

mount -t tmpfs -o mode=0755 tmpfs /var
work="$(mktemp -d /tmp/asset-bundle-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

echo "== running (about three minutes)"
gbench() {
    local out=$1
    shift
    "$@" --benchmark_repetitions="$repetitions" --benchmark_format=json >"$out" 2>/dev/null
}
gbench "$work/paths.json" "$bench/library_paths_bench" --benchmark_min_time=0.2 \
    --benchmark_enable_random_interleaving=true
gbench "$work/table.json" "$bench/registration_table_bench"
gbench "$work/ipc.json" "$bench/linux_platform_bench" --benchmark_min_time=0.2 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_filter='^(BM_send_to_peer|BM_floor_raw_socket_send)/'
"$bench/linux_platform_bench" --benchmark_min_time=0.1 --benchmark_repetitions=3 \
    --benchmark_filter='^BM_(timeout_arm_cancel_(random|second)|floor_multimap_insert_erase)/' \
    --benchmark_format=json >"$work/timers.json" 2>/dev/null
strace -f -qq -o "$work/trace" "$bench/library_paths_bench" --syscalls

# name value: the minimum over the repetitions of a time (ns) or a counter.
jq -r '.benchmarks[] | select(.run_type == "iteration") |
       [.run_name, (.real_time * (if .time_unit == "ms" then 1e6 elif .time_unit == "us" then 1e3
                                  else 1 end)),
        (.per_registration // ""), (.bytes_per_registration // "")] | @tsv' \
    "$work/paths.json" "$work/table.json" "$work/ipc.json" "$work/timers.json" |
    awk -F'\t' '{ v = $4 != "" ? $4 : $3 != "" ? $3 * 1e9 : $2
                  if (!($1 in m) || v < m[$1]) m[$1] = v }
                END { for (k in m) print k, m[k] }' >"$work/min"
awk '/write\(-1, "begin / { match($0, /begin [a-z_]+/); name = substr($0, RSTART + 6, RLENGTH - 6)
                           counting = 1; n = 0; next }
     /write\(-1, "end /   { print "syscalls_" name, n; counting = 0; next }
     counting && !/^[0-9]+ +\+\+\+|---/ { n++ }' "$work/trace" >>"$work/min"

value() { awk -v k="$1" '$1 == k { print $2 }' "$work/min"; }
printf '\n%-58s %12s %12s %7s  %-10s %s\n' "measure" "value" "floor" "ratio" "goal" "met"
row() {  # label value floor goal_ratio(or -) unit
    local label=$1 v=$2 f=$3 goal=$4 unit=$5
    awk -v l="$label" -v v="$v" -v f="$f" -v g="$goal" -v u="$unit" 'BEGIN {
        r = v / f
        met = g == "-" ? "" : (r <= g ? "yes" : "NO")
        printf "%-58s %10.1f%-2s %10.1f%-2s %6.2fx  %-10s %s\n", l, v, u, f, u, r,
               (g == "-" ? "-" : "<= " g "x"), met }'
}
count_row() {  # label calls floor_calls
    awk -v l="$1" -v v="$2" -v f="$3" 'BEGIN {
        printf "%-58s %12d %12d %6.2fx  %-10s %s\n", l, v, f, v / f, "= floor", (v <= f ? "yes" : "NO") }'
}
row "query, found in internal storage: time" "$(value query_internal)" \
    "$(value floor_query_internal)" 1.2 ns
count_row "query, found in internal storage: system calls" "$(value syscalls_query_internal)" \
    "$(value syscalls_floor_query_internal)"
row "query, found only in /var: time" "$(value query_var)" "$(value floor_query_var)" 1.2 ns
count_row "query, found only in /var: system calls" "$(value syscalls_query_var)" \
    "$(value syscalls_floor_query_var)"
row "receive new content, unregistered bundle (table of 100)" \
    "$(value receive_new_content_unregistered)" \
    "$(value floor_receive_new_content_unregistered)" 2 ns
row "receive unregistered, unknown bundle (table of 100)" "$(value receive_unregistered_unknown)" \
    "$(value floor_receive_unregistered_unknown)" 2 ns
row "register an already registered bundle (table of 100)" "$(value register_again)" \
    "$(value floor_register_again)" 2 ns
awk -v v="$(value BM_memory_per_registration/iterations:1/repeats:1)" 'BEGIN {
    printf "%-58s %10.1fB  %10.1fB  %6.2fx  %-10s %s\n", "heap per registration (10,000; names 26, versions 5)",
           v, 61, v / 61, "<= 160 B", (v <= 160 ? "yes" : "NO") }'
row "set-up per registration: 100,000 against 1,000" "$(value BM_register_distinct/100000)" \
    "$(value BM_register_distinct/1000)" 2 ns
row "one retry per pending registration: 100,000 against 1,000" \
    "$(value BM_reregister_all/100000)" "$(value BM_reregister_all/1000)" 2 ns
for b in check_and_download register unregister new_content activation_complete unregistered; do
    row "gen_msg_$b against memcpy of its bytes" "$(value "build_$b")" "$(value "floor_build_$b")" \
        - ns
done
for size in 28 1024; do
    row "kelipc_msg_send ($size bytes, Linux platform) against send" \
        "$(value "BM_send_to_peer/$size")" "$(value "BM_floor_raw_socket_send/$size")" - ns
done
# O(log n): 10,000 times the timeouts may cost log2(10^6) / log2(100) = 3 times as much.
row "timeout arm+cancel, 10^6 armed against 100 (random)" \
    "$(value BM_timeout_arm_cancel_random/1000000)" "$(value BM_timeout_arm_cancel_random/100)" 3 ns
row "timeout arm+cancel, 10^6 armed against 100 (longest path)" \
    "$(value BM_timeout_arm_cancel_second/1000000)" "$(value BM_timeout_arm_cancel_second/100)" 3 ns
row "timeout arm+cancel among 10^6 against std::multimap" \
    "$(value BM_timeout_arm_cancel_random/1000000)" \
    "$(value BM_floor_multimap_insert_erase/1000000)" - ns

echo
echo "== instructions per call (valgrind --tool=callgrind, 1000 calls each)"
instructions() {
    local out="$work/callgrind.$1"
    valgrind -q --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
        --toggle-collect='*measured_calls*' "$bench/library_paths_bench" --calls "$1" 1000
    awk '/^(summary|totals):/ { n = $2 } END { printf "%.0f", n / 1000 }' "$out"
}
for call in asset_bundle_register asset_bundle_unregister asset_bundle_registered \
            asset_bundle_activation_complete asset_bundle_check_and_download \
            asset_bundle_get_active_content_dir asset_bundle_get_active_content_version; do
    printf '%-58s %12s\n' "$call" "$(instructions "$call")"
done
# The same three paths as above, against their floors: a ratio that does not
# move with the machine's load.
for path in receive_new_content_unregistered receive_unregistered_unknown; do
    row "$path (instructions)" "$(instructions "$path")" "$(instructions "floor_$path")" 2 ""
done
row "asset_bundle_register of a registered bundle (instructions)" \
    "$(instructions asset_bundle_register)" "$(instructions floor_register_again)" 2 ""
